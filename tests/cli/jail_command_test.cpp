// `tarvik jail` on the built executable, in a private home.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/jail_command.hpp"
#include "support/files.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// Runs the `jail` subcommands of the built executable and compares the exit status, the output and
// the settings file left behind. The fixture base supplies the private config home, the temporary
// `dir_` and the launcher. A test seeds `settings.json` where it needs one, calls `tarvik(...)`
// and reads the file back through `settings_text()`.
class JailCommandTest : public testing_support::TarvikExeTest {
 protected:
  fs::path settings() const { return config_home() / ".tarvik" / "settings.json"; }
  // `read_file` wraps an optional in a result: `value()` opens the result, and an empty optional
  // becomes "".
  std::string settings_text() const { return support::read_file(settings()).value().value_or(""); }
};

TEST_F(JailCommandTest, AllowTwiceKeepsOneEntryAndEveryOtherKey) {
  ASSERT_TRUE(support::write_file_atomic(
      settings(), R"({"theme":"dark","workspace_jail":{"root":"/r","extra":1}})"));
  // The second pass finds /x already listed, yet must report the same success as the first.
  for (int i = 0; i < 2; ++i) {
    const auto result = tarvik({"jail", "allow", "/x"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Allowed external path: /x\n");
  }
  // Comparing the text instead of parsed JSON also pins the key order, the two-space indent and
  // the final newline: `allow_paths` comes after the keys that were there.
  EXPECT_EQ(settings_text(),
            "{\n  \"theme\": \"dark\",\n  \"workspace_jail\": {\n    \"root\": \"/r\",\n    \"extra\": 1,\n"
            "    \"allow_paths\": [\n      \"/x\"\n    ]\n  }\n}\n");

  // Removing works on the text as given too, once /x is gone or never was.
  auto result = tarvik({"jail", "unallow", "/x"});
  EXPECT_EQ(result.out, "Removed allowed path: /x\n");
  // The emptied list stays as `[]`; a dropped key would read as null here and fail.
  EXPECT_EQ(nlohmann::json::parse(settings_text())["workspace_jail"]["allow_paths"], nlohmann::json::array());
}

TEST_F(JailCommandTest, StatusReadsTheDisableVariableAsTheJailDoes) {
  struct Case {
    const char* value;
    const char* shown;
  };
  // The jail stays on for "", "0" and "false" in any case; anything else turns it off.
  const Case cases[] = {
      {"", "respects config"},
      {"0", "respects config"},
      {"false", "respects config"},
      {"FALSE", "respects config"},
      {"1", "FORCED OFF via TARVIK_DISABLE_WORKSPACE_JAIL"},
      {"yes", "FORCED OFF via TARVIK_DISABLE_WORKSPACE_JAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = tarvik({"jail"}, {{"TARVIK_DISABLE_WORKSPACE_JAIL", c.value}});
    EXPECT_EQ(result.exit_code, 0);
    // No settings file was seeded, so the other lines show the defaults. The variable changes only
    // its own line: "enabled (config)" stays true even when the jail is forced off.
    EXPECT_EQ(result.out, std::string("\nWorkspace jail status:\n  enabled (config):  true\n  enabled (env var): ") +
                              c.shown + "\n  root:              <launch cwd>\n  allow_paths:       (none)\n\n" +
                              "Settings file: " + settings().string() + "\n\n");
  }
}

TEST_F(JailCommandTest, UnknownSubcommandPrintsTheUsageWithStatusTwo) {
  const auto result = tarvik({"jail", "frob"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Unknown jail subcommand: `frob`\n\n" + jail_usage() + "\n");
}

TEST_F(JailCommandTest, ASettingsFileThatIsNotJsonIsNeverOverwritten) {
  // The doubled comma makes the text unparsable, so the command has to stop before writing, and
  // the same bytes must still be there afterwards.
  ASSERT_TRUE(support::write_file_atomic(settings(), "{\"theme\": \"dark\",,}"));
  const auto result = tarvik({"jail", "disable"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("error: " + settings().string() + ": ")) << result.err;
  EXPECT_EQ(settings_text(), "{\"theme\": \"dark\",,}");
}

TEST_F(JailCommandTest, SetStoresTheLinkFreeDirectory) {
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_.path() / "link");
  const auto result = tarvik({"jail", "set", (dir_.path() / "link").string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The temporary directory may itself lie below a link, so the expected path is resolved too
  // instead of using `real` as built.
  const auto canonical = fs::canonical(real).string();
  EXPECT_EQ(result.out, "Workspace jail locked to: " + canonical +
                            "\nAll file operations will be confined to this folder. Restart `--serve` for the "
                            "change to take effect.\n");
  const auto jail = nlohmann::json::parse(settings_text())["workspace_jail"];
  EXPECT_EQ(jail["root"], canonical);
  // Setting a root also switches the jail on, here in a settings file that did not exist before.
  EXPECT_EQ(jail["enabled"], true);
}

}  // namespace
}  // namespace tarvik
