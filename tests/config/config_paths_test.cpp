/*
 * Pins how the path functions turn environment variables into directories, and where they disagree
 * with one another. The first tests put one environment to several functions side by side, since
 * an empty, non-UTF-8 or absent variable does not give the same answer from each. The session
 * database and control home tests instead run a table of environments through one function, with
 * an EnvScope per row. The last test needs real entries on disk, because there the result depends
 * on what the path points at.
 */
#include "config/config_paths.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

using testing_support::EnvScope;
namespace fs = std::filesystem;

// An empty override still counts as set, so HOME is not consulted and "/home/u/.tarvik" appears
// nowhere. Where the result is optional, comparing with an empty path also proves that a value is
// present.
TEST(ConfigPaths, OverrideWinsEvenWhenEmpty) {
  EnvScope env;
  env.set("TARVIK_CONFIG_HOME", "").set("HOME", "/home/u").unset("USERPROFILE");
  EXPECT_EQ(user_config_home(), fs::path());
  EXPECT_EQ(default_config_home(), fs::path());
  EXPECT_EQ(*secret_store_config_home(), fs::path());
  EXPECT_EQ(*credentials_home_dir(), fs::path());
  EXPECT_EQ(trust_home_config_dir(), fs::path());
  EXPECT_EQ(settings_config_home(), "");
}

// Joining an empty path with ".tarvik" adds no separator and stays relative, while string
// concatenation yields "/.tarvik", a directory at the filesystem root.
TEST(ConfigPaths, EmptyHomeJoinsRelativeButSettingsConcatenate) {
  EnvScope env;
  env.unset("TARVIK_CONFIG_HOME").set("HOME", "").unset("USERPROFILE");
  EXPECT_EQ(default_config_home(), fs::path(".tarvik"));
  EXPECT_EQ(user_config_home(), fs::path(".tarvik"));
  EXPECT_EQ(settings_config_home(), "/.tarvik");
}

TEST(ConfigPaths, UserProfileFallback) {
  EnvScope env;
  env.unset("TARVIK_CONFIG_HOME").unset("HOME").set("USERPROFILE", "C:\\Users\\u");
  EXPECT_EQ(default_config_home(), fs::path("C:\\Users\\u/.tarvik"));
  EXPECT_EQ(settings_config_home(), "C:\\Users\\u/.tarvik");
  EXPECT_EQ(get_home_dir(), fs::path("C:\\Users\\u"));
}

// The byte 0xFF cannot occur in UTF-8. Two functions take the override's bytes as they are; the
// other three treat it as unset and go on to HOME.
TEST(ConfigPaths, InvalidUtf8OverrideOnlyCountsForRawRules) {
  EnvScope env;
  env.set("TARVIK_CONFIG_HOME", "/tmp/\xFF").set("HOME", "/home/u").unset("USERPROFILE");
  EXPECT_EQ(default_config_home(), fs::path("/tmp/\xFF"));
  EXPECT_EQ(*secret_store_config_home(), fs::path("/tmp/\xFF"));
  EXPECT_EQ(user_config_home(), fs::path("/home/u/.tarvik"));
  EXPECT_EQ(trust_home_config_dir(), fs::path("/home/u/.tarvik"));
  EXPECT_EQ(settings_config_home(), "/home/u/.tarvik");
}

// With no home at all the functions part ways: no value, a relative path, an error with its own
// wording, or an empty string. The empty string is also what settings_config_home gives for an
// empty override, so its result alone does not tell the two apart.
TEST(ConfigPaths, NothingSet) {
  EnvScope env;
  env.unset("TARVIK_CONFIG_HOME").unset("HOME").unset("USERPROFILE");
  EXPECT_FALSE(user_config_home());
  EXPECT_EQ(default_config_home(), fs::path(".tarvik"));
  EXPECT_EQ(secret_store_config_home().error().message, "HOME/USERPROFILE not set");
  EXPECT_EQ(credentials_home_dir().error().message, "neither HOME nor USERPROFILE is set");
  EXPECT_FALSE(trust_home_config_dir());
  EXPECT_EQ(settings_config_home(), "");
}

TEST(ConfigPaths, SessionsDbPath) {
  struct Case {
    const char* note;
    // nullopt unsets the variable, while "" sets it to empty. The four share a type, so a row with
    // two of them swapped still compiles.
    std::optional<std::string> db, config_home, userprofile, home;
    fs::path expected;
  };
  // Paths compare element by element, so "./.tarvik" differs from ".tarvik": that is what
  // separates the row with nothing set from the one with an empty home.
  const Case cases[] = {
      {"explicit file wins, used unchanged", "/x/s.db", "/c", "/p", "/h", "/x/s.db"},
      {"explicit empty: SQLite's temporary database", "", "/c", "/p", "/h", ""},
      {"bare file name: no directory", "s.db", std::nullopt, std::nullopt, "/h", "s.db"},
      {"config home gets .tarvik too", std::nullopt, "/c", "/p", "/h", "/c/.tarvik/sessions.db"},
      {"USERPROFILE before HOME", std::nullopt, std::nullopt, "/p", "/h", "/p/.tarvik/sessions.db"},
      {"HOME last", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.tarvik/sessions.db"},
      {"empty home counts as set", std::nullopt, std::nullopt, std::nullopt, "", ".tarvik/sessions.db"},
      {"not UTF-8 counts as unset", "/x/\xFF.db", std::nullopt, std::nullopt, "/h", "/h/.tarvik/sessions.db"},
      {"nothing set: current directory", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "./.tarvik/sessions.db"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"TARVIK_SESSIONS_DB", &c.db}, {"TARVIK_CONFIG_HOME", &c.config_home},
        {"USERPROFILE", &c.userprofile}, {"HOME", &c.home}};
    for (const auto& [name, value] : vars) {
      // The first dereference reaches the optional and the second its string, so an empty string
      // takes the set branch.
      if (*value) env.set(name, **value);
      else env.unset(name);
    }
    EXPECT_EQ(sessions_db_path(), c.expected) << c.note;
  }
}

TEST(ConfigPaths, ControlHome) {
  struct Case {
    const char* note;
    std::optional<std::string> control, config_home, userprofile, home;
    fs::path expected;
  };
  // Only the dedicated variable is returned bare: "/ctl" stays "/ctl", but a config home of "/c"
  // becomes "/c/.tarvik".
  const Case cases[] = {
      {"explicit home used as is", "/ctl", "/c", "/p", "/h", "/ctl"},
      {"explicit empty: the current directory", "", "/c", "/p", "/h", ""},
      {"config home gets .tarvik", std::nullopt, "/c", "/p", "/h", "/c/.tarvik"},
      {"USERPROFILE before HOME", std::nullopt, std::nullopt, "/p", "/h", "/p/.tarvik"},
      {"HOME last", std::nullopt, std::nullopt, std::nullopt, "/h", "/h/.tarvik"},
      {"not UTF-8 counts as unset", "/x/\xFF", std::nullopt, std::nullopt, "/h", "/h/.tarvik"},
      {"nothing set: current directory", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "./.tarvik"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    const std::pair<const char*, const std::optional<std::string>*> vars[] = {
        {"TARVIK_CONTROL_HOME", &c.control}, {"TARVIK_CONFIG_HOME", &c.config_home},
        {"USERPROFILE", &c.userprofile}, {"HOME", &c.home}};
    // Each row sets or unsets all four variables, so values from the surrounding shell cannot
    // decide the result.
    for (const auto& [name, value] : vars) {
      if (*value) env.set(name, **value);
      else env.unset(name);
    }
    EXPECT_EQ(control_home(), c.expected) << c.note;
  }
}

TEST(ConfigPaths, ManagedHomeNeedsADirectory) {
  auto dir = support::TempDir::create("tarvik-managed");
  ASSERT_TRUE(dir);
  // The machine running the test may have this directory, so the expected fallback is worked out
  // here rather than fixed as nullopt.
  const bool etc_exists = fs::is_directory("/etc/tarvik-cli");
  const std::optional<fs::path> fallback =
      etc_exists ? std::optional<fs::path>("/etc/tarvik-cli") : std::nullopt;
  EnvScope env;
  env.set("TARVIK_MANAGED_CONFIG", dir->path().string());
  EXPECT_EQ(managed_config_home(), dir->path());
  // A regular file exists yet is no directory, so it must lead to the same fallback as a missing
  // path.
  support::write_file_atomic(dir->path() / "file", "x");
  env.set("TARVIK_MANAGED_CONFIG", (dir->path() / "file").string());
  EXPECT_EQ(managed_config_home(), fallback);
  env.set("TARVIK_MANAGED_CONFIG", (dir->path() / "missing").string());
  EXPECT_EQ(managed_config_home(), fallback);
}

}  // namespace
}  // namespace runtime
