/*
 * Checks how credentials and a mode saved on disk are carried into the process environment. Tests
 * build a store in a temporary home through the save and write functions, run the install step,
 * and compare both its report and the real variables. A usable value already in the environment
 * wins over the saved one, and a store that can't be read must leave the environment as it was.
 * The environment is shared by the whole process, so the fixture points the config home at its own
 * directory and clears the variables involved before each test.
 */
#include "config/credential_env.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_support::EnvScope;

class CredentialEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TARVIK_CONFIG_HOME", home().string()).set("HOME", dir_.path().string());
    // A value inherited from the developer's shell would win over the saved one and change the
    // reports, so the variables under test have to start unset.
    env_.unset("USERPROFILE").unset("TARVIK_SECRET_KEY");
    for (const char* v : {"TARVIK_API_KEY", "TARVIK_AUTH_TOKEN", "TARVIK_MODE", "ARDENT_API_KEY"}) env_.unset(v);
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path creds() const { return home() / "credentials.json"; }
  void save(const char* provider, const char* var, const char* key) {
    ASSERT_TRUE(save_managed_provider_credential(provider, var, key, "api_key"));
  }
  // Reads the root, changes one key and writes it back, so providers saved earlier survive. It
  // also works before anything is saved, since loading without a file succeeds.
  void set_root_key(const char* key, const json& value) {
    json root = load_credentials_root_json().value();
    root[key] = value;
    ASSERT_TRUE(write_credentials_root_json(root));
  }

  support::TempDir dir_ = support::TempDir::create("credential-env-test").value();
  // Declared after dir_ and therefore destroyed before it, while the directory its variables point
  // to still exists.
  EnvScope env_;
};

// An absent store is a success with an empty report. The install step must not create the file
// either, as the last check shows.
TEST_F(CredentialEnvTest, NoStoreMeansNothingToDo) {
  const auto before = support::env_snapshot();
  auto report = install_saved_credentials_into_env();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->entries.empty());
  EXPECT_EQ(report->mode, std::nullopt);
  EXPECT_FALSE(report->auth_token_installed);
  EXPECT_FALSE(report->mode_installed);
  EXPECT_EQ(support::env_snapshot(), before);
  EXPECT_FALSE(fs::exists(creds()));
}

TEST_F(CredentialEnvTest, SavedTokenAgainstTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    bool installed;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "tok-123", true},
      {"empty", "", "tok-123", true},
      {"blanks only: overwritten", "  \t", "tok-123", true},
      {"not UTF-8: overwritten", "\xff", "tok-123", true},
      {"set: kept", "from-shell", "from-shell", false},
  };
  // Saved once for all cases; only the variable's earlier value differs between them.
  save("Tarvik", "TARVIK_AUTH_TOKEN", "tok-123");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      support::set_env("TARVIK_AUTH_TOKEN", *c.before);
    } else {
      support::unset_env("TARVIK_AUTH_TOKEN");
    }
    auto report = install_saved_credentials_into_env();
    ASSERT_TRUE(report) << report.error().message;
    // The entry is listed even when the shell's value was kept; the flag alone tells whether it
    // was installed.
    EXPECT_EQ(report->entries, (std::vector<CredentialEnvEntry>{{"Tarvik", "TARVIK_AUTH_TOKEN", c.installed}}));
    EXPECT_EQ(report->auth_token_installed, c.installed);
    EXPECT_EQ(support::env_raw("TARVIK_AUTH_TOKEN"), c.after);
  }
}

// A credential qualifies by its provider id or by its variable name, and either is enough. Both
// are compared whole: "tarvik-pro" and "TARVIK_MODE_X" merely begin like accepted names and are
// left out of the report.
TEST_F(CredentialEnvTest, OnlyAccountCredentialsAreConsidered) {
  save("ardent", "ARDENT_API_KEY", "sk-ardent");     // another vendor: ignored
  save("TARVIK", "ARDENT_API_KEY", "sk-via-tarvik");  // account id in any case: exported
  save("other", "TARVIK_API_KEY", "sk-account");     // account variable: exported
  save("tarvik-pro", "TARVIK_MODE_X", "nope");       // neither
  auto report = install_saved_credentials_into_env();
  ASSERT_TRUE(report) << report.error().message;
  const std::vector<CredentialEnvEntry> expected = {
      {"TARVIK", "ARDENT_API_KEY", true},
      {"other", "TARVIK_API_KEY", true},
  };
  EXPECT_EQ(report->entries, expected);
  EXPECT_FALSE(report->auth_token_installed);  // only TARVIK_AUTH_TOKEN counts
  EXPECT_EQ(support::env_raw("ARDENT_API_KEY"), "sk-via-tarvik");
  EXPECT_EQ(support::env_raw("TARVIK_API_KEY"), "sk-account");
  EXPECT_EQ(support::env_raw("TARVIK_MODE_X"), std::nullopt);
}

// An environment name can't contain '=', and a value ends at its first NUL. Such entries are
// reported with a false flag, and the install as a whole still succeeds.
TEST_F(CredentialEnvTest, UnholdableEntriesAreReportedNotInstalled) {
  save("Tarvik", "BAD=NAME", "sk-1");
  // Read after the save, so "Tarvik" and "tarvik" end up as two separate providers. The explicit
  // length 3 keeps the NUL; without it the string would stop at "a".
  json root = load_credentials_root_json().value();
  // A plain legacy key with a NUL in it can't go into the environment.
  root["providers"]["tarvik"] = {{"env_var", "TARVIK_API_KEY"}, {"api_key", std::string("a\0b", 3)}};
  ASSERT_TRUE(write_credentials_root_json(root));
  auto report = install_saved_credentials_into_env();
  ASSERT_TRUE(report) << report.error().message;
  const std::vector<CredentialEnvEntry> expected = {
      {"Tarvik", "BAD=NAME", false},
      {"tarvik", "TARVIK_API_KEY", false},
  };
  EXPECT_EQ(report->entries, expected);
  EXPECT_EQ(support::env_raw("TARVIK_API_KEY"), std::nullopt);
}

// The report's mode is the trimmed saved value, even if it was not installed: with "pro" saved and
// "team" in the environment, it says "pro" while the variable stays "team".
TEST_F(CredentialEnvTest, Mode) {
  struct Case {
    const char* name;
    json stored;
    std::optional<std::string> env_before;
    std::optional<std::string> mode;
    bool installed;
    std::optional<std::string> env_after;
  };
  const Case cases[] = {
      {"trimmed", "  pro \n", std::nullopt, "pro", true, "pro"},
      {"blank ignored", "   ", std::nullopt, std::nullopt, false, std::nullopt},
      {"not a string ignored", 3, std::nullopt, std::nullopt, false, std::nullopt},
      {"environment wins", "pro", "team", "pro", false, "team"},
      {"blank environment overwritten", "pro", " ", "pro", true, "pro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_root_key("tarvik_mode", c.stored);
    if (c.env_before) {
      support::set_env("TARVIK_MODE", *c.env_before);
    } else {
      support::unset_env("TARVIK_MODE");
    }
    auto report = install_saved_credentials_into_env();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->mode, c.mode);
    EXPECT_EQ(report->mode_installed, c.installed);
    EXPECT_EQ(support::env_raw("TARVIK_MODE"), c.env_after);
  }
}

TEST_F(CredentialEnvTest, LoadErrorsExportNothing) {
  save("Tarvik", "TARVIK_API_KEY", "sk-1");
  // A valid mode is stored beside the unreadable key, so an install that exported the mode before
  // noticing the failure would show up in the snapshot.
  set_root_key("tarvik_mode", "pro");
  fs::remove(home() / "secret.key");  // the saved key no longer decrypts
  const auto before = support::env_snapshot();
  auto report = install_saved_credentials_into_env();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, CredentialErrorKind::InvalidData);
  EXPECT_EQ(support::env_snapshot(), before);

  // The second fault comes earlier, in parsing the file itself, and must give the same error kind
  // and the same untouched environment.
  ASSERT_TRUE(support::write_file_atomic(creds(), "{not json"));
  report = install_saved_credentials_into_env();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, CredentialErrorKind::InvalidData);
  EXPECT_EQ(support::env_snapshot(), before);
}

TEST(EnvHasValue, TrimsAndNeedsUtf8) {
  EnvScope env;
  const char* name = "TARVIK_ENV_HAS_VALUE_TEST";
  struct Case {
    std::optional<std::string> value;
    bool has;
  };
  // NBSP is two bytes in UTF-8, C2 A0, so trimming has to work on characters and not on bytes. The
  // lone byte FF is never valid UTF-8 and counts as no value.
  const Case cases[] = {
      {std::nullopt, false}, {"", false}, {" \t\n", false}, {"\u00a0", false},  // NBSP is white space
      {"\xff", false},       {"x", true}, {" x ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      env.set(name, *c.value);
    } else {
      env.unset(name);
    }
    EXPECT_EQ(env_has_value(name), c.has);
  }
}

}  // namespace
}  // namespace runtime
