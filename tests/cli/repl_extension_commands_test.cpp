#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "piped_text.hpp"
#include "support/files.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

using ::testing::HasSubstr;
using testing_support::piped;

// The banner, the version and the extension, dev and prompt commands that
// need no model, typed into `tarvik --notui`.
class ReplExtensionCommands : public testing_support::TarvikExeTest {
 protected:
  // Only the system's own programs are found, none installed under
  // /usr/local.
  support::ProcessResult repl(const std::string& lines, const std::string& path = "/usr/bin:/bin") {
    return TarvikExeTest::repl(lines, {{"PATH", path}});
  }
};

TEST_F(ReplExtensionCommands, BannerVersionMcpAndUsages) {
  const auto result = repl("/version\n/mcp add n tool --flag v\n/mcp list\n/dev\n/translate Spanish\n"
                           "/add-dir nowhere\n/agents\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto& out = result.out;
  // The banner comes first; through a pipe without its escape sequences.
  EXPECT_EQ(out.rfind("─  Tarvik CLI v2.0.44 ", 0), 0u) << out.substr(0, 80);
  EXPECT_THAT(out, HasSubstr("Tips for getting started"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  EXPECT_THAT(out, HasSubstr("Tarvik CLI\n  Version          2.0.44\n  Git SHA          "));
  EXPECT_THAT(out, HasSubstr(piped("  MCP server \x1b[38;5;45mn\x1b[0m added.\n")));
  EXPECT_THAT(out, HasSubstr(piped("  \x1b[38;5;45mn\x1b[0m\n    Transport:  stdio\n    Command:    tool --flag v\n"
                                   "    Source:     project\n")));
  EXPECT_THAT(out, HasSubstr("Usage: /dev <action> [target]\n"));
  EXPECT_THAT(out, HasSubstr("Usage: /translate Spanish <text>\n"));
  EXPECT_THAT(out, HasSubstr("  Not a directory: nowhere\n"));
  EXPECT_EQ(result.err.find("unknown slash command"), std::string::npos) << result.err;

  const auto doc = nlohmann::json::parse(
      support::read_file(workspace() / ".tarvik" / ".mcp.json").value().value_or("null"));
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"mcpServers":{"n":{"args":["--flag","v"],"command":"tool"}}})"));
}

TEST_F(ReplExtensionCommands, DevStatusWithoutNode) {
  // A search path without npx.
  std::filesystem::create_directories(home() / "bin");
  const auto result = repl("/playwright status\n", (home() / "bin").string());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr(piped("  Playwright:  not installed\n  MCP server:  not installed\n"
                                          "  MCP config:  no .mcp.json found\n\n  Run \x1b[1m/dev install\x1b[0m to "
                                          "set up Playwright.\n")));
}

}  // namespace
}  // namespace tarvik
