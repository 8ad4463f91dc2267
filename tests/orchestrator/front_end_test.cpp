/*
 * Checks how setting up a front end depends on whether the workspace is trusted, and which
 * configuration layers count in each case. The fixture builds a throwaway home and workspace, and
 * a test writes trust, settings or server files into them before calling the code under test. Some
 * tests go through prepare_front_end and inspect the resulting config; others call
 * load_workspace_config, session_hook_runner or mcp_servers_for directly. Files must be written
 * before those calls, since the results are built from what is on disk at that moment.
 */
#include "orchestrator/front_end.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "host/engine.hpp"
#include "support/files.hpp"

namespace orchestrator {
namespace {

using nlohmann::json;

// A private home and workspace; the workspace's trust and both layers'
// hooks are written by each test.
class FrontEnd : public testing::Test {
 protected:
  // Points both home variables into the temporary directory, so settings or trust lists of the
  // person running the tests cannot change the results.
  void SetUp() override {
    std::filesystem::create_directories(home() / ".tarvik");
    std::filesystem::create_directories(workspace());
    env.set("HOME", home().string()).set("TARVIK_CONFIG_HOME", (home() / ".tarvik").string());
    // Values inherited from the machine would leak into the setup; a test that needs one of these
    // sets it again itself.
    for (const char* name : {"USERPROFILE", "TERM_PROGRAM", "TARVIK_MANAGED_CONFIG"}) env.unset(name);
  }

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path workspace() const { return dir.path() / "ws"; }

  // Parent directories are created on demand because SetUp makes only the bare workspace. The
  // ASSERT returns from this helper alone: a failed write marks the test as failed, but its body
  // still runs on.
  void write(const std::filesystem::path& file, const json& value) {
    ASSERT_TRUE(support::write_file_atomic(file, value.dump(), {.create_parents = true}));
  }
  // Registers the same command for two events, each as a one-element array, so a command found
  // later tells which settings file it came from.
  void hooks(const std::filesystem::path& settings, const std::string& command) {
    write(settings, json{{"hooks", {{"PreToolUse", {command}}, {"SessionStart", {command}}}}});
  }

  // The values are positional and must follow the field order of FrontEndOptions. Date and system
  // are fixed so that a test can search the prompt for them.
  FrontEndOptions options() const {
    return FrontEndOptions{workspace(), "tarvik-beta", std::nullopt, runtime::PermissionMode::Prompt,
                           "2025-01-02", "Linux", "6.1", false};
  }

  testing_support::EnvScope env;
  // GoogleTest builds a new fixture for each test, so no files carry over. If the directory cannot
  // be created, value() throws during construction and the test body does not run.
  support::TempDir dir = support::TempDir::create("front-end").value();
};

// A workspace's own trust.json is enough to block it, although it cannot grant trust. Only a
// non-empty message is required, so the wording is free to change.
TEST_F(FrontEnd, ABlockedWorkspaceIsRefusedWithTheVerdictsReason) {
  write(workspace() / ".tarvik" / "trust.json", json{{"blocked", true}});
  auto setup = prepare_front_end(options());
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().kind, FrontEndError::Kind::BlockedWorkspace);
  EXPECT_FALSE(setup.error().message.empty());
}

// No trust file is written here, so this also pins the default: a workspace nobody has decided on
// counts as untrusted.
TEST_F(FrontEnd, AnUntrustedWorkspaceGetsTheNoteLastAndNoHooksOfItsOwn) {
  env.set("TERM_PROGRAM", "vscode");
  auto opts = options();
  opts.ide_section = true;
  opts.executable = []() -> tl::expected<std::filesystem::path, std::string> { return "/opt/tarvik/bin/tarvik"; };
  auto setup = prepare_front_end(opts);
  ASSERT_TRUE(setup) << setup.error().message;
  const auto& sections = setup->config.system_prompt;
  // Must stay fatal: with fewer than two sections, the unsigned size() - 2 below would wrap around
  // and index out of bounds.
  ASSERT_GE(sections.size(), 2u);
  EXPECT_EQ(sections.back(), kUntrustedWorkspaceNote);
  // rfind with position 0 can match only at the start, so a result of 0 means the section begins
  // with this prefix. The IDE section therefore sits directly before the note.
  EXPECT_EQ(sections[sections.size() - 2].rfind("User's IDE: ", 0), 0u) << sections[sections.size() - 2];
  EXPECT_FALSE(setup->config.workspace_hooks);
  EXPECT_EQ(setup->config.model, "tarvik-beta");
  EXPECT_EQ(setup->config.permission_mode, runtime::PermissionMode::Prompt);
  EXPECT_FALSE(setup->config.provider);
  // What the orchestrator's sub-agents need of the machine and the program.
  EXPECT_EQ(setup->config.os_name, "Linux");
  EXPECT_EQ(setup->config.os_version, "6.1");
  ASSERT_TRUE(setup->config.executable);
  EXPECT_EQ(setup->config.executable(), std::filesystem::path("/opt/tarvik/bin/tarvik"));

  // The real date and system reach the prompt.
  std::string joined;
  // Joining the sections keeps these checks independent of which section carries the date or the
  // system.
  for (const auto& s : sections) joined += s;
  EXPECT_NE(joined.find("2025-01-02"), std::string::npos);
  EXPECT_NE(joined.find("Linux"), std::string::npos);
  // This covers the whole prompt, so using the word anywhere in its fixed text would fail the test
  // too.
  EXPECT_EQ(joined.find("Windows"), std::string::npos);
}

// Trust comes from a list of paths in the user's config directory, outside the workspace itself.
TEST_F(FrontEnd, ATrustedWorkspaceHasNoNoteAndKeepsItsHooks) {
  write(home() / ".tarvik" / "trusted_folders.json", json::array({workspace().string()}));
  auto setup = prepare_front_end(options());
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_NE(setup->config.system_prompt.back(), kUntrustedWorkspaceNote);
  EXPECT_TRUE(setup->config.workspace_hooks);
}

TEST_F(FrontEnd, WithoutWorkspaceHooksOnlyTheUsersLayersCount) {
  hooks(home() / ".tarvik" / "settings.json", "echo user");
  hooks(workspace() / ".tarvik" / "settings.json", "echo project");
  // Uses an event that hooks() never writes, so finding it proves that the local layer was read.
  write(workspace() / ".tarvik" / "settings.local.json", json{{"hooks", {{"PostToolUse", {"echo local"}}}}});

  // Both the user and the project layer define PreToolUse, and only "echo project" is expected: a
  // later layer replaces the list instead of appending to it.
  auto all = load_workspace_config(workspace(), true);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->feature_config.hooks.pre_tool_use, std::vector<std::string>{"echo project"});
  EXPECT_EQ(all->feature_config.hooks.post_tool_use, std::vector<std::string>{"echo local"});

  auto user_only = load_workspace_config(workspace(), false);
  ASSERT_TRUE(user_only) << user_only.error().message;
  EXPECT_EQ(user_only->feature_config.hooks.pre_tool_use, std::vector<std::string>{"echo user"});
  EXPECT_EQ(user_only->feature_config.hooks.session_start, std::vector<std::string>{"echo user"});
  EXPECT_TRUE(user_only->feature_config.hooks.post_tool_use.empty());

  // The runner is given just the directory and the flag, and must reach the same user-only result.
  // Its commands are indexed by the numeric value of HookEvent.
  OrchestratorConfig config;
  config.cwd = workspace();
  config.workspace_hooks = false;
  auto runner = session_hook_runner(config);
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner->commands()[static_cast<std::size_t>(runtime::HookEvent::SessionStart)],
            std::vector<std::string>{"echo user"});
}

// Otherwise a checked-out project could switch on its own hooks simply by shipping this file.
TEST_F(FrontEnd, AWorkspaceThatVouchesForItselfIsStillUntrusted) {
  write(workspace() / ".tarvik" / "trust.json", json{{"trusted", true}});
  auto setup = prepare_front_end(options());
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(setup->config.system_prompt.back(), kUntrustedWorkspaceNote);
  EXPECT_FALSE(setup->config.workspace_hooks);
}

// The servers an untrusted workspace may start are the user's alone: none
// from its settings layers, its `.mcp.json` or its extensions, and a user
// server a workspace layer redefined comes back as the user wrote it.
TEST_F(FrontEnd, WithoutWorkspaceTrustOnlyTheUsersMcpServersCount) {
  // Each command string names its source, so the comparisons below show which layer won as well as
  // which servers exist. Only "shared" is defined twice.
  const auto server = [](const std::string& command) { return json{{"command", command}}; };
  write(home() / ".tarvik" / "settings.json",
        json{{"mcpServers", {{"user-s", server("user-s-cmd")}, {"shared", server("user-shared")}}}});
  write(home() / ".tarvik" / ".mcp.json", json{{"mcpServers", {{"user-file", server("user-file-cmd")}}}});
  write(workspace() / ".tarvik" / "settings.json",
        json{{"mcpServers", {{"shared", server("ws-shared")}, {"project-s", server("project-s-cmd")}}}});
  write(workspace() / ".tarvik" / "settings.local.json", json{{"mcpServers", {{"local-s", server("local-s-cmd")}}}});
  write(workspace() / ".tarvik" / ".mcp.json", json{{"mcpServers", {{"ws-file", server("ws-file-cmd")}}}});
  write(workspace() / ".tarvik" / "extensions" / "ext" / "tarvik-extension.json",
        json{{"name", "ext"}, {"version", "1"}, {"mcpServers", {{"ext-s", server("ext-s-cmd")}}}});

  // Reduces the collection to name and command. A server that is not stdio becomes "?", which
  // shows up as a readable mismatch instead of a null dereference. Comparing whole maps also
  // catches unexpected extra servers.
  const auto commands = [](const runtime::McpConfigCollection& servers) {
    std::map<std::string, std::string> out;
    for (const auto& [name, scoped] : servers) {
      const auto* stdio = std::get_if<runtime::McpStdioServerConfig>(&scoped.config);
      out[name] = stdio ? stdio->command : "?";
    }
    return out;
  };
  auto trusted = load_workspace_config(workspace(), true);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(commands(host::mcp_servers_for(workspace(), *trusted, true, stderr)),
            (std::map<std::string, std::string>{{"ext-s", "ext-s-cmd"},
                                                {"local-s", "local-s-cmd"},
                                                {"project-s", "project-s-cmd"},
                                                {"shared", "ws-shared"},
                                                {"user-file", "user-file-cmd"},
                                                {"user-s", "user-s-cmd"},
                                                {"ws-file", "ws-file-cmd"}}));
  // The flag is passed to both the load and mcp_servers_for, with the same value. Of the seven
  // servers above, project-s, local-s, ws-file and ext-s drop out, which leaves three, and
  // "shared" goes from ws-shared back to user-shared.
  auto untrusted = load_workspace_config(workspace(), false);
  ASSERT_TRUE(untrusted) << untrusted.error().message;
  EXPECT_EQ(commands(host::mcp_servers_for(workspace(), *untrusted, false, stderr)),
            (std::map<std::string, std::string>{
                {"shared", "user-shared"}, {"user-file", "user-file-cmd"}, {"user-s", "user-s-cmd"}}));
}

TEST_F(FrontEnd, AConfigurationThatDoesNotLoadGivesNoSessionHooks) {
  // An empty array is valid JSON but not the object that settings need, so the failure lies in the
  // shape and not in the parsing. The caller gets an empty result to test for.
  write(workspace() / ".tarvik" / "settings.json", json::array());
  OrchestratorConfig config;
  config.cwd = workspace();
  EXPECT_FALSE(session_hook_runner(config));
}

}  // namespace
}  // namespace orchestrator
