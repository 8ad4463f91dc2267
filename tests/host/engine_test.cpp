/*
 * Checks how an engine takes shape from its surroundings: which MCP servers a folder's files and
 * settings yield, in which folder those servers start, and what build_engine makes of its options.
 * Each test lays out a temporary home and workspace and points TARVIK_CONFIG_HOME at that home
 * before it calls the code under test. That order matters, since mcp_servers_for and
 * mcp_start_folder are handed no home and can learn of it only from the environment. Results are
 * read from the returned values and, for a rejected MCP file, from the text written to the stream
 * passed in.
 */
#include "host/engine.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/turn_roots.hpp"
#include "env_scope.hpp"
#include "plugins/manager.hpp"
#include "tools/ask_user.hpp"
#include "support/files.hpp"

namespace host {
namespace {

// Builds the expected side of the server comparisons. The third member stays empty, which equals a
// parsed entry that names nothing beyond `command` and `args`.
runtime::McpStdioServerConfig stdio(std::string command, std::vector<std::string> args = {}) {
  return runtime::McpStdioServerConfig{std::move(command), std::move(args), {}};
}

// Two names are defined twice, so two precedences are checked at once: `shared` shows settings
// over the workspace's .mcp.json, and `project` shows the workspace's .mcp.json over the one in
// the home.
TEST(McpServersFor, SettingsServersWinOverMcpJsonOnes) {
  auto dir = support::TempDir::create("host-mcp").value();
  const auto home = dir.path() / "home" / ".tarvik";
  const auto cwd = dir.path() / "workspace";
  testing_support::EnvScope env;
  env.set("TARVIK_CONFIG_HOME", home.string()).set("HOME", (dir.path() / "home").string());
  ASSERT_TRUE(support::write_file_atomic(cwd / ".tarvik" / "settings.json",
                                         R"({"mcpServers":{"shared":{"command":"from-settings"}}})",
                                         {.mode = std::nullopt, .create_parents = true}));
  ASSERT_TRUE(support::write_file_atomic(cwd / ".tarvik" / ".mcp.json",
                                         R"({"mcpServers":{"shared":{"command":"from-project-file"},
                                             "project":{"command":"p","args":["1"]}}})"));
  // `lost` is a marker: if the home's file won over the workspace's, `project` would come back
  // with this command instead of `p`.
  ASSERT_TRUE(support::write_file_atomic(home / ".mcp.json",
                                         R"({"mcpServers":{"user":{"command":"u"},"project":{"command":"lost"}}})",
                                         {.mode = std::nullopt, .create_parents = true}));
  auto config = runtime::ConfigLoader{cwd, home}.load(runtime::WorkspaceTrust::Trusted);
  ASSERT_TRUE(config) << config.error().message;

  std::FILE* err = std::tmpfile();
  const auto servers = mcp_servers_for(cwd, *config, true, err);
  std::fclose(err);
  // Five entries under three names: `shared` twice, `project` twice, `user` once. The losing
  // duplicates must not show up as servers of their own.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers.at("shared").config, runtime::McpServerConfig(stdio("from-settings")));
  EXPECT_EQ(servers.at("project").config, runtime::McpServerConfig(stdio("p", {"1"})));
  EXPECT_EQ(servers.at("user").config, runtime::McpServerConfig(stdio("u")));
}

// One entry without `command` costs the whole file its servers; the user
// hears which file and which entry, and where a remote server belongs, once
// however often the servers are gathered.
TEST(McpServersFor, AFileWithoutAUsableEntryIsNamedOnce) {
  auto dir = support::TempDir::create("host-mcp").value();
  const auto home = dir.path() / "home" / ".tarvik";
  const auto cwd = dir.path() / "workspace";
  testing_support::EnvScope env;
  env.set("TARVIK_CONFIG_HOME", home.string()).set("HOME", (dir.path() / "home").string());
  const auto file = cwd / ".tarvik" / ".mcp.json";
  // `local` would be usable alone, so an empty result shows that the bad `remote` entry takes its
  // neighbour with it.
  ASSERT_TRUE(support::write_file_atomic(file,
                                         R"({"mcpServers":{"local":{"command":"p"},
                                             "remote":{"type":"http","url":"https://mcp.example.com"}}})",
                                         {.mode = std::nullopt, .create_parents = true}));
  auto config = runtime::ConfigLoader{cwd, home}.load(runtime::WorkspaceTrust::Trusted);
  ASSERT_TRUE(config) << config.error().message;

  std::FILE* err = std::tmpfile();
  // Both rounds write to the same stream, so a message repeated in the second round would double
  // the text compared below.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(mcp_servers_for(cwd, *config, true, err).empty());
  }
  // The position stands behind what was written, and C asks for a repositioning call between
  // writing and reading on one stream.
  std::rewind(err);
  std::string said;
  // `c` stays an int until it has been compared with EOF, since a char could not tell EOF from
  // every byte value.
  for (int c = std::fgetc(err); c != EOF; c = std::fgetc(err)) said.push_back(static_cast<char>(c));
  std::fclose(err);
  EXPECT_EQ(said, "[mcp] " + file.string() +
                      ": server `remote` has no `command`, so no server of this file is used. This file lists local "
                      "(stdio) servers only; remote servers go in `mcpServers` of the settings.\n");
}

// Untrusted, the user's own servers start outside the workspace, where
// npx finds no package of it, in neither the folder it starts in nor any
// above: in the configuration home, else at the root.
TEST(McpStartFolder, OutsideAnUntrustedWorkspaceAndEveryFolderAboveIt) {
  auto dir = support::TempDir::create("host-mcp-folder").value();
  // Paths compare by their spelling, not by the folder they reach, so symlinks in the temporary
  // path are resolved before the expected folders are built from it.
  const auto root = std::filesystem::canonical(dir.path());
  struct Case {
    const char* name;
    std::filesystem::path workspace;
    std::filesystem::path home;
    bool trusted;
    // Empty means that no start folder is imposed, as in the trusted case.
    std::optional<std::filesystem::path> folder;
  };
  // The home is taken only if it exists and lies outside the workspace. With workspace `root/ws`,
  // `root/home` passes but `root/ws/.tarvik` does not; with workspace `root`, `root/.tarvik` lies
  // inside too, so both of these fall back to `/`.
  const Case cases[] = {
      {"trusted: the engine's own folder", root / "ws", root / "home", true, std::nullopt},
      {"untrusted: the configuration home", root / "ws", root / "home", false, root / "home"},
      {"the home inside the workspace", root / "ws", root / "ws" / ".tarvik", false, "/"},
      {"the workspace is the user's home folder", root, root / ".tarvik", false, "/"},
      {"the home not made yet", root / "ws", root / "none", false, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.workspace);
    // The last case depends on this exception: once created, `none` would be an existing home
    // outside the workspace and no longer lead to `/`. The folders that the other cases share may
    // be created repeatedly, as create_directories accepts existing ones.
    if (c.home.filename() != "none") std::filesystem::create_directories(c.home);
    testing_support::EnvScope env;
    env.set("TARVIK_CONFIG_HOME", c.home.string());
    EXPECT_EQ(mcp_start_folder(c.workspace, c.trusted), c.folder);
  }
}

TEST(BuildEngine, TheProtocolSettingBelongsToEachEngine) {
  auto dir = support::TempDir::create("host-engine").value();
  testing_support::EnvScope env;
  env.set("TARVIK_CONFIG_HOME", (dir.path() / "home" / ".tarvik").string()).set("HOME", (dir.path() / "home").string());
  EngineOptions options;
  options.cwd = dir.path();
  options.model = "tarvik-beta";
  options.system_prompt = std::vector<std::string>{"You help."};
  options.start_mcp_servers = false;
  options.provider = api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, api::AuthSource{});
  options.protocol_mode = true;
  // Both engines are built before either is checked. Were the setting kept in one place for the
  // whole process, the second build with false would also turn it off for the first engine.
  auto protocol = build_engine(options);
  options.protocol_mode = false;
  auto terminal = build_engine(options);
  ASSERT_TRUE(protocol) << protocol.error().message;
  ASSERT_TRUE(terminal) << terminal.error().message;
  EXPECT_TRUE(protocol->registry.protocol_stdio());
  EXPECT_FALSE(terminal->registry.protocol_stdio());
  // The flag on the registry alone would not show that a tool heeds it, so AskUser is run and must
  // come back with its refusal as an error.
  const auto refused = protocol->registry.execute("AskUser", nlohmann::json{{"question", "Which?"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, tools::kAskUserProtocolRefusal);
}

// Roots that name no user of the machine (a hosted tenant's folder) make
// an engine that asks no user's trust list about the folder and loads no
// plugin of the user's configuration home: the folder is untrusted, and the
// plugin's tool is not offered. The user's own roots of the same folder take
// both, so the list and the plugin are ones that would count.
TEST(BuildEngine, AFolderOfNoUsersOwnReadsNoTrustListAndLoadsNoPlugin) {
  auto dir = support::TempDir::create("host-engine").value();
  const auto home = dir.path() / "home" / ".tarvik";
  const auto workspace = dir.path() / "ws";
  testing_support::EnvScope env;
  env.set("TARVIK_CONFIG_HOME", home.string()).set("HOME", (dir.path() / "home").string());
  std::filesystem::create_directories(workspace);
  ASSERT_TRUE(support::write_file_atomic(
      dir.path() / "demo" / "plugin.json",
      R"({"name":"demo","version":"1.0.0","description":"Demo","tools":[{"name":"demo_lint",)"
      R"("description":"Checks","inputSchema":{"type":"object"},"command":"./bin/tool"}]})"));
  ASSERT_TRUE(support::write_file_atomic(dir.path() / "demo" / "bin" / "tool", "#!/bin/sh\ncat\n"));
  // A script written as plain text needs its execute bits set; 0755 lets the owner write and
  // everyone read and run it.
  ASSERT_EQ(::chmod((dir.path() / "demo" / "bin" / "tool").c_str(), 0755), 0);
  plugins::PluginManagerConfig plugin_config;
  // This has to be the same folder as TARVIK_CONFIG_HOME above, so that the engine looks where the
  // manager installs.
  plugin_config.config_home = home;
  plugin_config.bundled_root = dir.path() / "bundled";
  plugins::PluginManager manager(std::move(plugin_config));
  ASSERT_TRUE(manager.install((dir.path() / "demo").string()));
  ASSERT_TRUE(support::write_file_atomic(home / "trusted_folders.json",
                                         nlohmann::json::array({workspace.string()}).dump()));

  const struct {
    const char* name;
    runtime::TurnRoots roots;
    runtime::TrustState trust;
    bool plugin_tool;
  } cases[] = {
      {"the user's own roots", runtime::users_roots(workspace), runtime::TrustState::Trusted, true},
      {"the folder alone", runtime::folder_roots(workspace), runtime::TrustState::Untrusted, false},
  };
  // The disk and the environment are the same for both cases; only `roots` differs, so a different
  // outcome can come from nothing else.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions options;
    options.cwd = workspace;
    options.roots = c.roots;
    options.model = "tarvik-beta";
    options.system_prompt = std::vector<std::string>{"You help."};
    options.start_mcp_servers = false;
    options.provider = api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, api::AuthSource{});
    auto engine = build_engine(options);
    ASSERT_TRUE(engine) << engine.error().message;
    EXPECT_EQ(engine->trust.state, c.trust) << engine->trust.reason;
    bool offered = false;
    // The result is gathered with `|=`, so definitions after `demo_lint` cannot reset a match.
    for (const auto& definition : engine->registry.definitions(std::nullopt)) offered |= definition.name == "demo_lint";
    EXPECT_EQ(offered, c.plugin_tool);
  }
}

}  // namespace
}  // namespace host
