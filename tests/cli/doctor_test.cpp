// `tarvik doctor` on the built executable, and the program check.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/doctor.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

using DoctorTest = testing_support::TarvikExeTest;
using Ordered = nlohmann::ordered_json;

// ordered_json keeps keys in the order they were parsed, so the list shows the order of the
// printed text. The default json type would sort them and hide a change of order.
std::vector<std::string> keys_of(const Ordered& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(DoctorTest, JsonKeysComeInReportOrder) {
  // The option is given twice to show that a repeat is accepted. The variable's value comes back
  // below as the string "0", not as a boolean.
  const auto result = tarvik({"doctor", "--json", "--json"}, {{"TARVIK_HOSTED_SHELL", "0"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto report = Ordered::parse(result.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"version", "git_sha", "build_target", "build_date",
                                                       "executable", "commands", "package", "credentials", "hosted",
                                                       "workspace"}));
  EXPECT_EQ(keys_of(report["commands"][0]), (std::vector<std::string>{"name", "ok", "detail"}));
  EXPECT_EQ(report["commands"][0]["name"], "node");
  EXPECT_EQ(report["commands"][1]["name"], "git");
  EXPECT_EQ(keys_of(report["package"]), (std::vector<std::string>{"npm_managed", "package_root", "engine_path",
                                                                  "tui_entry", "tui_entry_exists", "managed_config"}));
  EXPECT_EQ(keys_of(report["credentials"]), (std::vector<std::string>{"config_home", "stored_providers", "env"}));
  // Ordered objects compare as sequences, so this fixes the key order within each entry as well as
  // the values. It expects neither variable to reach the child process.
  EXPECT_EQ(report["credentials"]["env"],
            Ordered::parse(R"([{"env_var":"TARVIK_API_KEY","present":false},)"
                           R"({"env_var":"TARVIK_AUTH_TOKEN","present":false}])"));
  EXPECT_EQ(keys_of(report["hosted"]), (std::vector<std::string>{"hosted_user_login", "hosted_url", "server_host",
                                                                 "allowed_origins", "execute_code_enabled",
                                                                 "shell_enabled"}));
  // The key list above already requires `hosted_url`, so an unset URL must show as null rather
  // than drop the key.
  EXPECT_TRUE(report["hosted"]["hosted_url"].is_null());
  EXPECT_EQ(report["hosted"]["shell_enabled"], "0");
  EXPECT_EQ(keys_of(report["workspace"]),
            (std::vector<std::string>{"cwd", "jail_enabled", "jail_roots", "tarvik_md", "project_settings"}));
  // The parser skips trailing whitespace, so the final newline needs its own check.
  EXPECT_TRUE(result.out.ends_with("}\n"));
}

TEST_F(DoctorTest, TextShowsAMissingProgramWithItsError) {
  // With this PATH node cannot be found, yet the exit code must stay 0: a missing program is a
  // finding of the report, not a failure of the command.
  const auto result = tarvik({"doctor"}, {{"PATH", "/nonexistent"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Tarvik Doctor\n  Version          2.0.44\n")) << result.out;
  EXPECT_NE(result.out.find("\nRuntime\n  node             missing  "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\n  TARVIK.md   missing\n  settings.json    missing\n"), std::string::npos);
}

TEST_F(DoctorTest, UnknownOptionIsAnError) {
  const auto result = tarvik({"doctor", "--verbose"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: unknown doctor option: --verbose\n\nRun `tarvik --help` for usage.\n");
}

TEST(CommandCheck, StatusAndOutputDecideTheDetail) {
  // `false` starts but exits with a non-zero status, which yields the fixed text.
  const auto failed = command_check("false");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.detail, "command failed");
  // Nothing can be started here, so only a non-empty reason is required and its wording stays
  // open.
  const auto missing = command_check("no-such-program-anywhere");
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.detail.empty());
  const auto git = command_check("git");
  EXPECT_TRUE(git.ok);
  EXPECT_TRUE(git.detail.starts_with("git version ")) << git.detail;
}

}  // namespace
}  // namespace tarvik
