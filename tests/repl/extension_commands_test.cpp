/*
 * Runs the /mcp, agents, skills and plugins commands in a temporary workspace and home, and checks
 * the printed text, the result and the files left behind. Two kinds of bad outcome are kept apart:
 * a refusal is printed and the command succeeds, while a failure comes back as an error. The
 * definition and plugin commands also return a bool that says whether the caller should reload.
 * Tests share ctx_, which points at the directories and at out_; taking the output empties it, so
 * exact comparisons cover just the commands run since the last take.
 */
#include "repl/extension_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_fixtures.hpp"
#include "env_scope.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::write_text;
using ::testing::HasSubstr;

// Shown when nothing follows the action; a name without a command gets the short form below.
constexpr const char* kLongUsage =
    "Usage: /mcp create <name> <command> [args...]\n  Example: /mcp create playwright npx @playwright/mcp@latest\n";
constexpr const char* kShortUsage = "Usage: /mcp create <name> <command> [args...]\n";

class ExtensionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace starts without a `.tarvik` entry, which the tests on a missing or unwritable
    // `.mcp.json` depend on.
    fs::create_directories(workspace());
    fs::create_directories(config_home());
    // The definition commands also look in the user's home.
    env_.set("HOME", (dir_.path() / "home").string()).unset("USERPROFILE");
    // Built after the directories, because it takes their paths and the capture's file.
    ctx_ = ExtensionContext{workspace(), config_home(), runtime::WorkspaceTrust::Trusted, out_.file()};
  }

  fs::path workspace() const { return dir_.path() / "ws"; }
  fs::path config_home() const { return dir_.path() / "home" / ".tarvik"; }
  fs::path mcp_file() const { return workspace() / ".tarvik" / ".mcp.json"; }
  nlohmann::json mcp_json() const {
    // An empty optional is read as JSON null, while a read error makes value() throw and fails the
    // test.
    return nlohmann::json::parse(support::read_file(mcp_file()).value().value_or("null"));
  }

  testing_support::EnvScope env_;
  // Without a temporary directory value() throws, so the test fails before it can touch other
  // paths.
  support::TempDir dir_ = support::TempDir::create("repl-ext").value();
  fixtures::CapturedOut out_;
  ExtensionContext ctx_;
};

TEST_F(ExtensionCommandsTest, McpAddStoresCommandAndArgumentsAndRemoveTakesThemOut) {
  // The text is split at blanks: the first word is the name, the second the command, and what
  // remains becomes the arguments.
  ASSERT_TRUE(run_mcp(ctx_, std::string("add"), std::string("n tool --flag value")));
  EXPECT_EQ(out_.take(), "  MCP server \x1b[38;5;45mn\x1b[0m added.\n\n  Config: " + mcp_file().string() +
                             "\n\n  \x1b[2mRestart the CLI to activate the MCP server.\x1b[0m\n");
  // Comparing parsed JSON leaves key order and layout in the file free.
  EXPECT_EQ(mcp_json(), nlohmann::json::parse(R"({"mcpServers":{"n":{"args":["--flag","value"],"command":"tool"}}})"));

  // "create" is the same action; a second server joins the first, one of
  // the same name replaces it.
  ASSERT_TRUE(run_mcp(ctx_, std::string("create"), std::string("m other")));
  ASSERT_TRUE(run_mcp(ctx_, std::string("add"), std::string("n tool2")));
  // Throws away the two "added" messages so that the comparison after the removal sees its text
  // alone.
  out_.take();
  // The entry is replaced whole and not merged: "--flag" and "value" from the first call are gone.
  EXPECT_EQ(mcp_json()["mcpServers"]["n"], nlohmann::json::parse(R"({"args":[],"command":"tool2"})"));
  EXPECT_EQ(mcp_json()["mcpServers"]["m"]["command"], "other");

  // Blanks around the name are dropped, so " n " finds "n".
  ASSERT_TRUE(run_mcp(ctx_, std::string("remove"), std::string(" n ")));
  EXPECT_EQ(out_.take(),
            "  MCP server \x1b[38;5;45mn\x1b[0m removed.\n\n  \x1b[2mRestart the CLI to apply changes.\x1b[0m\n");
  EXPECT_FALSE(mcp_json()["mcpServers"].contains("n"));
  EXPECT_TRUE(mcp_json()["mcpServers"].contains("m"));
}

TEST_F(ExtensionCommandsTest, McpUsageAndRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> action;
    std::optional<std::string> rest;
    std::string want;
  };
  // The name is checked before the file: remove without a name prints its usage although no
  // `.mcp.json` exists. In "name   " the trailing blanks don't count as a command.
  const Case cases[] = {
      {"add without anything", "add", std::nullopt, kLongUsage},
      {"add with only a name", "add", "lonely", kShortUsage},
      {"create with a blank command", "create", "name   ", kShortUsage},
      {"remove without a name", "remove", std::nullopt, "Usage: /mcp remove <name>\n"},
      {"remove with a blank name", "remove", "  ", "Usage: /mcp remove <name>\n"},
      {"remove without a file", "remove", "x", "  No .mcp.json found.\n"},
      {"actions are case-sensitive", "LIST", std::nullopt,
       "Unknown /mcp action: LIST\n  Usage: /mcp [list|create <name> <command> [args...]|add <name> <command> "
       "[args...]|remove <name>]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_mcp(ctx_, c.action, c.rest));
    EXPECT_EQ(out_.take(), c.want);
    // Checked in each round, since the cases share a workspace and a stray write would also change
    // the later "remove without a file" case.
    EXPECT_FALSE(fs::exists(mcp_file()));
  }
}

TEST_F(ExtensionCommandsTest, McpRemoveReportsAFileItCannotChangeWithoutFailing) {
  write_text(mcp_file(), "{ not json");
  auto removed = run_mcp(ctx_, std::string("remove"), std::string("x"));
  ASSERT_TRUE(removed);
  EXPECT_THAT(out_.take(), HasSubstr("  MCP server 'x' not removed: Parse: "));
  // The broken file must keep its exact content, so its owner can still repair it by hand.
  EXPECT_EQ(support::read_file(mcp_file()).value().value_or(""), "{ not json");
}

TEST_F(ExtensionCommandsTest, McpAddFailsWhenTheFileCannotBeWritten) {
  // `.tarvik` is a file, so the directory for `.mcp.json` can't be made.
  write_text(workspace() / ".tarvik", "");
  auto added = run_mcp(ctx_, std::string("add"), std::string("n tool"));
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().message, HasSubstr("mkdir error: "));
  // The "added" message may appear only once the file is written, so a failed write prints
  // nothing.
  EXPECT_EQ(out_.take(), "");
}

TEST_F(ExtensionCommandsTest, McpListShowsEveryConfiguredServerInNameOrder) {
  // No action at all means list.
  ASSERT_TRUE(run_mcp(ctx_, std::nullopt, std::nullopt));
  EXPECT_EQ(out_.take(),
            "  No MCP servers configured.\n\n  Add one with: /mcp create <name> <command> [args...]\n"
            "  Example:      /mcp create playwright npx @playwright/mcp@latest\n");

  // Written out of order on purpose of the sort: the listing below runs added, alpha, sock, web,
  // zeta across both settings files and `.mcp.json`.
  write_text(workspace() / ".tarvik" / "settings.json", R"({"mcpServers":{
      "zeta": {"command": "z-server"},
      "web": {"type": "http", "url": "https://mcp.example/api"},
      "alpha": {"command": "a-server", "args": ["--port", "1"]}}})");
  write_text(config_home() / "settings.json", R"({"mcpServers":{"sock": {"type": "ws", "url": "wss://s.example"}}})");
  // Servers added with /mcp add count too, under names still free.
  ASSERT_TRUE(run_mcp(ctx_, std::string("add"), std::string("added npx pkg")));
  // The add itself succeeds, but settings.json already has "alpha", so the listing keeps "a-server
  // --port 1".
  ASSERT_TRUE(run_mcp(ctx_, std::string("add"), std::string("alpha shadowed")));
  out_.take();

  ASSERT_TRUE(run_mcp(ctx_, std::string("list"), std::nullopt));
  const auto block = [](const std::string& name, const std::string& transport, const std::string& command,
                        const std::string& source) {
    return "  \x1b[38;5;45m" + name + "\x1b[0m\n    Transport:  " + transport + "\n    Command:    " + command +
           "\n    Source:     " + source + "\n\n";
  };
  // A server without a type is listed as stdio, "http" as http/sse and "ws" as websocket; the last
  // two show their URL as the command. The source is "user" for the file in config_home() and
  // "project" for those in the workspace.
  EXPECT_EQ(out_.take(), "  \x1b[1mConfigured MCP servers:\x1b[0m\n\n" +
                             block("added", "stdio", "npx pkg", "project") +
                             block("alpha", "stdio", "a-server --port 1", "project") +
                             block("sock", "websocket", "wss://s.example", "user") +
                             block("web", "http/sse", "https://mcp.example/api", "project") +
                             // No arguments: the command and a space.
                             block("zeta", "stdio", "z-server ", "project"));
}

TEST_F(ExtensionCommandsTest, McpListFailsOnABrokenConfiguration) {
  write_text(workspace() / ".tarvik" / "settings.json", "{ broken");
  auto listed = run_mcp(ctx_, std::nullopt, std::nullopt);
  // Unlike remove, which reports an unreadable `.mcp.json` and succeeds, list passes the error on.
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().message, HasSubstr("settings.json"));
}

TEST_F(ExtensionCommandsTest, DefinitionCommandsAskForAReloadOnlyWhenCreating) {
  struct Case {
    const char* name;
    // Fits the agents and skills commands, which take one argument text; the plugins command takes
    // two and has its own test.
    CommandResult<bool> (*run)(const ExtensionContext&, const std::optional<std::string>&);
    std::optional<std::string> args;
    bool reload;
  };
  const Case cases[] = {
      {"agents list", run_agents_command, std::nullopt, false},
      {"agents create with leading spaces", run_agents_command, std::string("  create reviewer"), true},
      {"agents help", run_agents_command, std::string("help"), false},
      {"skills list", run_skills_command, std::string("list"), false},
      {"skills create", run_skills_command, std::string("create summarize"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reload = c.run(ctx_, c.args);
    ASSERT_TRUE(reload) << reload.error().message;
    // Creating adds a definition that the running program has yet to load; listing and help change
    // nothing.
    EXPECT_EQ(*reload, c.reload);
    const std::string shown = out_.take();
    EXPECT_FALSE(shown.empty());
    EXPECT_TRUE(shown.ends_with("\n"));
  }
  // The scaffolds landed in the workspace.
  bool found_agent = false;
  // Searches the whole tree by name, so the test doesn't fix where under `.tarvik` the agent is
  // stored.
  for (const auto& entry : fs::recursive_directory_iterator(workspace() / ".tarvik")) {
    if (entry.path().string().find("reviewer") != std::string::npos) found_agent = true;
  }
  EXPECT_TRUE(found_agent);
}

TEST_F(ExtensionCommandsTest, PluginsCommandListsAndFailsOnABrokenConfiguration) {
  auto listed = run_plugins_command(ctx_, std::string("list"), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_FALSE(*listed);
  EXPECT_THAT(out_.take(), HasSubstr("Plugins"));

  // This time the user's settings are broken, not the workspace's, and the command must fail on
  // those too.
  write_text(config_home() / "settings.json", "[1,");
  auto broken = run_plugins_command(ctx_, std::nullopt, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, HasSubstr("settings.json"));
}

}  // namespace
}  // namespace tarvik
