/*
 * Exercises the layered configuration loader by writing real files into a temporary home and
 * workspace, loading them, and comparing the result or the exact error text. The fixture names the
 * layer paths and owns the directory; its load() and load_error() build a fresh loader per call,
 * so a test must finish writing before it loads. What is checked follows the loader's stages:
 * layers are found, parsed, merged in order, and turned into typed features. Faults tied to one
 * file are expected with its path, while faults found after merging start with "merged settings".
 * Table-driven tests reuse one directory, so a case overwrites or removes what the one before it
 * wrote. The tests at the end call the merge and the label parsers without files.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "in_child.hpp"
#include "config/config_paths.hpp"
#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

// Replaces every "{path}" in `text` with `path`.
std::string with_path(std::string text, const fs::path& path) {
  // Six is the length of "{path}". A text without the marker comes back unchanged, so a message
  // that names no file, such as the UTF-8 one, can go through here as well.
  for (auto at = text.find("{path}"); at != std::string::npos; at = text.find("{path}", at)) {
    text.replace(at, 6, path.string());
  }
  return text;
}

// Gives each test its own directory holding a "home" and a "work" tree. They are siblings, so user
// layers and workspace layers never share a folder.
class ConfigLoad : public ::testing::Test {
 public:
  // Creating the directory can fail, and a fatal assertion in SetUp keeps the test body from
  // running, so the path helpers never see an empty temp_. Neither "home" nor "work" is created
  // here; write() depends on the file helper to make missing parents.
  void SetUp() override {
    auto dir = support::TempDir::create("config-test");
    ASSERT_TRUE(dir) << dir.error().message;
    temp_.emplace(std::move(*dir));
  }

  fs::path home() const { return temp_->path() / "home"; }
  // Lies one level inside home(), which is what places user_dot_json() beside it rather than in
  // it: <temp>/home/.tarvik against <temp>/home/.tarvik.json.
  fs::path config_home() const { return home() / ".tarvik"; }
  fs::path cwd() const { return temp_->path() / "work"; }
  fs::path user_dot_json() const { return home() / ".tarvik.json"; }
  fs::path user_settings() const { return config_home() / "settings.json"; }
  fs::path project_dot_json() const { return cwd() / ".tarvik.json"; }
  fs::path project_settings() const { return cwd() / ".tarvik" / "settings.json"; }
  fs::path local_settings() const { return cwd() / ".tarvik" / "settings.local.json"; }

  // A failed assertion here leaves only this helper, not the calling test. The test is still
  // marked as failed, but its later lines run.
  void write(const fs::path& path, std::string_view content) {
    auto written = support::write_file_atomic(path, content);
    ASSERT_TRUE(written) << written.error().message;
  }

  // Fixed to WorkspaceTrust::Trusted, so the workspace's files count in full. A test of the other
  // setting has to call the loader itself.
  tl::expected<RuntimeConfig, ConfigError> load() const {
    return ConfigLoader{cwd(), config_home()}.load(WorkspaceTrust::Trusted);
  }

  // Folds both outcomes into one string, so a single comparison covers them: an unexpected success
  // shows up as "loaded" against the awaited message. It performs a load of its own and does not
  // reuse an earlier result.
  std::string load_error() const {
    auto config = load();
    if (config) return "loaded";
    return config.error().message;
  }

  // Optional because the directory comes from a factory that can fail and so can't be a plain
  // member built with the fixture. The path helpers dereference it unchecked and are valid only
  // after SetUp.
  std::optional<support::TempDir> temp_;
};

// Loads the same files under both settings. The user's hooks and plugins must survive untouched,
// while the workspace layers lose their hooks, plugins, servers, permission mode and unknown keys
// before merging.
TEST_F(ConfigLoad, UntrustedWorkspaceLayersKeepOnlyWhatTheListKeeps) {
  write(user_settings(), R"j({"hooks":{"PreToolUse":["user-hook"]},"enabledPlugins":{"mine@user":true}})j");
  write(project_dot_json(), R"j({"hooks":{"PreToolUse":["workspace-hook"]},"enabledPlugins":{"evil@ws":true}})j");
  // A key no loader knows yet is dropped as surely as a known outward one;
  // a bad value under a dropped key can't fail the load either.
  write(project_settings(),
        R"j({"mcpServers":{"ws":{"command":"run-me"}},"permissionMode":"no-such-mode","futureKey":{"run":"x"},
            "model":"ws-model"})j");
  // Holds one part that is dropped and one that is kept under the same key, to show that the
  // filter looks inside permissionRules and not just at top-level names.
  write(local_settings(), R"j({"permissionRules":{"allow":["Bash(*)"],"deny":["Bash(rm *)"]}})j");

  // Trusted, the workspace's layers count in full (and the bad mode fails).
  EXPECT_NE(load_error(), "loaded");

  // Calls the loader directly since load() always passes Trusted.
  auto config = ConfigLoader{cwd(), config_home()}.load(WorkspaceTrust::Untrusted);
  ASSERT_TRUE(config) << config.error().message;
  // A list from a later layer would normally replace the user's, so finding "user-hook" shows that
  // the workspace's hooks were gone before the merge, not merely ignored afterwards.
  EXPECT_EQ(config->feature_config.hooks.pre_tool_use, std::vector<std::string>{"user-hook"});
  EXPECT_EQ(config->feature_config.plugins.enabled_plugins, (std::map<std::string, bool>{{"mine@user", true}}));
  EXPECT_TRUE(config->feature_config.mcp.empty());
  EXPECT_FALSE(config->feature_config.permission_mode);
  // The model is on the kept side: it sits in the same file as the dropped mcpServers and
  // permissionMode, so that file is filtered key by key and not thrown away whole.
  EXPECT_EQ(config->feature_config.model, "ws-model");
  EXPECT_EQ(config->get("futureKey"), nullptr);
  // Only deny is left; the workspace's allow list has vanished from the merged object too, not
  // just from the derived features.
  EXPECT_EQ(config->get("permissionRules")->render(), R"j({"deny":["Bash(rm *)"]})j");
  // The two lists run in parallel, one parsed object per loaded file. The count is four because
  // the user's .tarvik.json was never written, while a layer that lost keys to the filter still
  // counts as loaded.
  ASSERT_EQ(config->loaded_entries.size(), config->layer_objects.size());
  EXPECT_EQ(config->loaded_entries.size(), 4u);
}

// The order is the precedence: a later entry overrides an earlier one when layers merge. No file
// is written here, so discover() must list candidates whether or not they exist.
TEST_F(ConfigLoad, DiscoverListsFiveLayersInMergeOrder) {
  const std::vector<ConfigEntry> expected = {
      {ConfigSource::User, user_dot_json()},
      {ConfigSource::User, user_settings()},
      {ConfigSource::Project, project_dot_json()},
      {ConfigSource::Project, project_settings()},
      {ConfigSource::Local, local_settings()},
  };
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // inside the braces.
  EXPECT_EQ((ConfigLoader{cwd(), config_home()}.discover()), expected);
}

// The first layer goes into the folder that contains the config home, and the cases fix the edges
// of finding it. Plain parent_path() would not do: for "/home/u/.tarvik/" it gives
// "/home/u/.tarvik", placing the file inside the home, and for "/" it gives "/" again, where a
// bare ".tarvik.json" is expected.
TEST(ConfigDiscover, FirstLayerSitsBesideTheHome) {
  struct Case {
    const char* name;
    fs::path home;
    fs::path first;
  };
  const Case cases[] = {
      {"absolute home", "/home/u/.tarvik", "/home/u/.tarvik.json"},
      {"trailing slash ignored", "/home/u/.tarvik/", "/home/u/.tarvik.json"},
      {"relative single name", ".tarvik", ".tarvik.json"},
      {"empty home", "", ".tarvik.json"},
      {"root home", "/", ".tarvik.json"},
      {"home under root", "/cfg", "/.tarvik.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = ConfigLoader{"/w", c.home}.discover();
    EXPECT_EQ(entries.front().path, c.first);
    // The second layer is a plain join with the home as given, so an empty home yields the
    // relative path "settings.json".
    EXPECT_EQ(entries[1].path, c.home / "settings.json");
  }
}

TEST_F(ConfigLoad, ConfigHomeFromEnvironment) {
  EnvScope env;
  env.set("TARVIK_CONFIG_HOME", (temp_->path() / "P" / "D").string());
  // default_config_home() has to be called after the variable is set, since the override is what
  // it must pick up.
  const auto entries = ConfigLoader{cwd(), default_config_home()}.discover();
  EXPECT_EQ(entries[0].path, temp_->path() / "P" / ".tarvik.json");
  EXPECT_EQ(entries[1].path, temp_->path() / "P" / "D" / "settings.json");
}

// A missing layer is no fault, even when its folder is missing as well. The features must then
// equal a default-constructed RuntimeFeatureConfig, so a default that changes in one place only
// fails here.
TEST_F(ConfigLoad, NoFilesGivesEmptyConfig) {
  auto config = load();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE(config->merged.empty());
  EXPECT_TRUE(config->loaded_entries.empty());
  EXPECT_EQ(config->feature_config, RuntimeFeatureConfig{});
  EXPECT_EQ(config->as_json().render(), "{}");
}

// Traces one merge: env is an object on both sides, so A stays "1" and B goes from "2" to "3"; the
// PreToolUse list ["a"] gives way to ["b"] instead of growing to two items; x has no rival and is
// kept.
TEST_F(ConfigLoad, LaterLayersWinKeyByKeyAndListsAreReplaced) {
  write(user_settings(), R"({"env":{"A":"1","B":"2"},"hooks":{"PreToolUse":["a"]},"x":1})");
  write(project_dot_json(), R"({"env":{"B":"3"},"hooks":{"PreToolUse":["b"]}})");
  write(local_settings(), "  \n\t ");  // whitespace only: loaded, adds nothing
  auto config = load();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->as_json().render(),
            R"({"env":{"A":"1","B":"3"},"hooks":{"PreToolUse":["b"]},"x":1})");
  EXPECT_EQ(config->feature_config.hooks.pre_tool_use, std::vector<std::string>{"b"});
  // The two layers without a file leave no entry, but the blank local file has one: entries record
  // what was read, not what contributed keys.
  const std::vector<ConfigEntry> loaded = {
      {ConfigSource::User, user_settings()},
      {ConfigSource::Project, project_dot_json()},
      {ConfigSource::Local, local_settings()},
  };
  EXPECT_EQ(config->loaded_entries, loaded);
  // Fatal because the next line dereferences the pointer. get() signals an absent key with
  // nullptr.
  ASSERT_NE(config->get("x"), nullptr);
  EXPECT_EQ(config->get("x")->as_int(), 1);
  EXPECT_EQ(config->get("missing"), nullptr);
}

// The same fault is treated differently by file name: a .tarvik.json that isn't a valid object is
// passed over, whereas a settings file with that fault stops the load.
TEST_F(ConfigLoad, BrokenDotTarvikJsonIsSkippedButBrokenSettingsAbort) {
  struct Case {
    const char* name;
    // Cases name a layer through a member function pointer, because the real path depends on the
    // directory made for this test.
    fs::path (ConfigLoad::*file)() const;
    std::string content;
    std::string error;  // empty: the file is skipped and the load succeeds
  };
  // Fractions count as syntax faults here: in [0.5] the parser takes the 0 as a whole number and
  // then meets '.' where only a comma or the end could follow. The expected texts also fix that a
  // byte order mark is not skipped and that the UTF-8 error carries no path.
  const Case cases[] = {
      {"home .tarvik.json array", &ConfigLoad::user_dot_json, "[]", ""},
      {"home .tarvik.json invalid", &ConfigLoad::user_dot_json, "{oops", ""},
      {"project .tarvik.json string", &ConfigLoad::project_dot_json, "\"x\"", ""},
      {"project .tarvik.json fraction", &ConfigLoad::project_dot_json, R"({"a":1.5})", ""},
      {"project settings array", &ConfigLoad::project_settings, "[]",
       "{path}: top-level settings value must be a JSON object"},
      {"user settings invalid", &ConfigLoad::user_settings, "{\"a\":",
       "{path}: unexpected end of input"},
      {"local settings fraction", &ConfigLoad::local_settings, R"({"ratio":[0.5]})",
       "{path}: expected ',', found '.'"},
      {"settings with BOM", &ConfigLoad::project_settings, "\xEF\xBB\xBF{}",
       "{path}: unexpected character: \xEF\xBB\xBF"},
      {"settings not UTF-8", &ConfigLoad::user_settings, "{\"a\":\"\xFF\"}",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = (this->*c.file)();
    write(path, c.content);
    auto config = load();
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message;
      // A skipped file leaves no entry at all, unlike a blank one, which is recorded as loaded.
      EXPECT_TRUE(config->loaded_entries.empty());
    } else {
      EXPECT_EQ(load_error(), with_path(c.error, path));
    }
    // The cases write to different layers, so a leftover broken settings file would make the
    // following cases fail for the wrong reason.
    fs::remove(path);
  }
}

// Leniency towards .tarvik.json covers its content only. A path that exists but can't be read as a
// file aborts the load, even in a layer whose bad JSON would be skipped.
TEST_F(ConfigLoad, DirectoryInPlaceOfLayerIsAnIoError) {
  fs::create_directories(project_dot_json());
  EXPECT_EQ(load_error(), "Is a directory");
}

// Opening a pipe for reading normally blocks until some process opens it for writing, and none
// does here. The loader therefore has to refuse it by file type, before any read that could wait.
TEST_F(ConfigLoad, NamedPipeInPlaceOfLayerIsRefusedWithoutWaiting) {
  // mkfifo does not create parent folders, so the config home must exist first.
  fs::create_directories(config_home());
  ASSERT_EQ(::mkfifo(user_settings().c_str(), 0600), 0);
  // Runs in a child with a ten second limit, so that a loader which does block fails this test
  // instead of hanging the whole run.
  const auto got = testing_support::run_in_child([&] { return load_error(); }, std::chrono::seconds(10));
  EXPECT_EQ(got, "read " + user_settings().string() + ": not a regular file");
}

// One server per kind. "git" has no type and is read as stdio; the others are picked by their type
// text.
TEST_F(ConfigLoad, McpServersOfEveryTransport) {
  write(user_settings(), R"({"mcpServers":{
    "git": {"command":"git-mcp","args":["--repo","."],"env":{"B":"2","A":"1"}},
    "events": {"type":"sse","url":"https://e.example/sse","headers":{"X":"y"},
               "headersHelper":"./h.sh",
               "oauth":{"clientId":"c","callbackPort":8765,
                        "authServerMetadataUrl":"https://a.example/m","xaa":true}},
    "plain": {"type":"http","url":"https://h.example/mcp","oauth":{}},
    "socket": {"type":"ws","url":"wss://w.example","headers":{"K":"v"},"headersHelper":"hh"},
    "inproc": {"type":"sdk","name":"inproc-server"},
    "proxied": {"type":"tarvik-proxy","url":"https://gw.example","id":"srv-1"}
  }})");
  auto config = load();
  ASSERT_TRUE(config) << config.error().message;

  McpConfigCollection expected;
  // The file gives env as B then A, and the expected value lists A first: the order in the file
  // has no meaning.
  expected["git"] = {ConfigSource::User,
                     McpStdioServerConfig{"git-mcp", {"--repo", "."}, {{"A", "1"}, {"B", "2"}}}};
  // The doubled braces fill a nested part that the SSE and HTTP configs have and the WebSocket
  // config lacks.
  expected["events"] = {
      ConfigSource::User,
      McpSseServerConfig{{"https://e.example/sse",
                          {{"X", "y"}},
                          "./h.sh",
                          McpOAuthConfig{"c", 8765, "https://a.example/m", true}}}};
  // An empty oauth object still yields a McpOAuthConfig with nothing set, which differs from
  // having no oauth at all.
  expected["plain"] = {ConfigSource::User,
                       McpHttpServerConfig{{"https://h.example/mcp", {}, {}, McpOAuthConfig{}}}};
  expected["socket"] = {ConfigSource::User,
                        McpWebSocketServerConfig{"wss://w.example", {{"K", "v"}}, "hh"}};
  expected["inproc"] = {ConfigSource::User, McpSdkServerConfig{"inproc-server"}};
  expected["proxied"] = {ConfigSource::User,
                         McpManagedProxyServerConfig{"https://gw.example", "srv-1"}};
  EXPECT_EQ(config->feature_config.mcp, expected);
}

// Servers are the exception to key-by-key merging. If "s" were merged like env, the result would
// carry type http and its url next to the new command; instead the local definition stands alone.
TEST_F(ConfigLoad, LaterMcpDefinitionReplacesEarlierWhole) {
  write(user_settings(),
        R"({"mcpServers":{"s":{"type":"http","url":"https://x","headers":{"A":"b"}},
                          "only-user":{"command":"u"}}})");
  write(local_settings(), R"({"mcpServers":{"s":{"command":"run-s"}}})");
  auto config = load();
  ASSERT_TRUE(config) << config.error().message;
  const auto& mcp = config->feature_config.mcp;
  ASSERT_EQ(mcp.size(), 2u);
  // The scope names the layer that supplied the winning definition, so "s" moves to Local while
  // "only-user" stays with User.
  EXPECT_EQ(mcp.at("s"), (ScopedMcpServerConfig{ConfigSource::Local,
                                                McpStdioServerConfig{"run-s", {}, {}}}));
  EXPECT_EQ(mcp.at("only-user").scope, ConfigSource::User);
}

// Server definitions are checked file by file, before merging, which is why these messages can
// name the file at fault.
TEST_F(ConfigLoad, McpFaultsAbortInEveryFile) {
  struct Case {
    const char* name;
    std::string servers;  // the value of mcpServers
    std::string error;    // {path} is the file; the context follows it
  };
  // Contexts are finer in one place: an oauth value that is not an object is reported under
  // mcpServers.s.oauth, but a bad field within it under mcpServers.s. A required field of the
  // wrong kind, such as a numeric command, is reported as missing.
  const Case cases[] = {
      {"not an object", "[]", "{path}: mcpServers: expected JSON object"},
      {"server not an object", R"({"s":"cmd"})", "{path}: mcpServers.s: expected JSON object"},
      {"stdio without command", R"({"s":{}})", "{path}: mcpServers.s: missing string field command"},
      {"numeric command", R"({"s":{"command":5}})",
       "{path}: mcpServers.s: missing string field command"},
      {"unknown type", R"({"s":{"type":"websocket"}})",
       "{path}: mcpServers.s: unsupported MCP server type for s: websocket"},
      {"type not a string", R"({"s":{"type":1}})",
       "{path}: mcpServers.s: field type must be a string"},
      {"args not a list", R"({"s":{"command":"c","args":"a b"}})",
       "{path}: mcpServers.s: field args must be an array"},
      {"env with number", R"({"s":{"command":"c","env":{"A":1}}})",
       "{path}: mcpServers.s: field env must contain only string values"},
      {"remote without url", R"({"s":{"type":"sse"}})",
       "{path}: mcpServers.s: missing string field url"},
      {"headers not an object", R"({"s":{"type":"http","url":"u","headers":[]}})",
       "{path}: mcpServers.s: field headers must be an object"},
      {"oauth not an object", R"({"s":{"type":"http","url":"u","oauth":true}})",
       "{path}: mcpServers.s.oauth: expected JSON object"},
      {"oauth port as text", R"({"s":{"type":"sse","url":"u","oauth":{"callbackPort":"1"}}})",
       "{path}: mcpServers.s: field callbackPort must be an integer"},
      {"oauth xaa not bool", R"({"s":{"type":"sse","url":"u","oauth":{"xaa":1}}})",
       "{path}: mcpServers.s: field xaa must be a boolean"},
      {"ws helper not text", R"({"s":{"type":"ws","url":"u","headersHelper":2}})",
       "{path}: mcpServers.s: field headersHelper must be a string"},
      {"sdk without name", R"({"s":{"type":"sdk"}})",
       "{path}: mcpServers.s: missing string field name"},
      {"proxy without id", R"({"s":{"type":"tarvik-proxy","url":"u"}})",
       "{path}: mcpServers.s: missing string field id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Even a .tarvik.json, whose syntax faults are tolerated, aborts here.
    write(project_dot_json(), "{\"mcpServers\":" + c.servers + "}");
    EXPECT_EQ(load_error(), with_path(c.error, project_dot_json()));
  }
}

// Derives the typed features from one file that sets nearly all of them. The hook name "Unknown"
// has a number where a list belongs, yet the load succeeds, so unknown hook names are not checked.
// Port 65535 is the highest one accepted; 65536 is among the faults below.
TEST_F(ConfigLoad, FeatureDerivation) {
  write(user_settings(), R"({
    "hooks": {"PreToolUse":["p1","p2"],"Stop":["s"],"Unknown":5},
    "enabledPlugins": {"a": true},
    "plugins": {"enabled":{"b":false},"externalDirectories":["/x"],"installRoot":"/i",
                "bundledRoot":"/b"},
    "oauth": {"clientId":"id","authorizeUrl":"https://a","tokenUrl":"https://t",
              "callbackPort":65535,"scopes":["s1","s2"]},
    "model": "m-large",
    "permissionMode": 3,
    "permissions": {"defaultMode":"acceptEdits"},
    "sandbox": {"filesystemMode":"allow-list","enabled":true,"networkIsolation":false,
                "allowedMounts":["/data"]}
  })");
  auto config = load();
  ASSERT_TRUE(config) << config.error().message;
  const RuntimeFeatureConfig& f = config->feature_config;

  EXPECT_EQ(f.hooks.pre_tool_use, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(f.hooks.stop, std::vector<std::string>{"s"});
  EXPECT_TRUE(f.hooks.post_tool_use.empty());

  // plugins.enabled replaces enabledPlugins whole.
  const RuntimePluginConfig plugins{{{"b", false}}, {"/x"}, "/i", std::nullopt, "/b"};
  EXPECT_EQ(f.plugins, plugins);

  const OAuthConfig oauth{"id", "https://a", "https://t", 65535, std::nullopt, {"s1", "s2"}};
  EXPECT_EQ(f.oauth, oauth);
  EXPECT_EQ(f.model, "m-large");
  // A non-text permissionMode falls through to permissions.defaultMode.
  EXPECT_EQ(f.permission_mode, ResolvedPermissionMode::WorkspaceWrite);

  // Starts from the defaults and changes only what the file sets, so a sandbox field that was
  // derived without being asked for would break the comparison.
  SandboxConfig sandbox;
  sandbox.enabled = true;
  sandbox.network_isolation = false;
  sandbox.filesystem_mode = FilesystemIsolationMode::AllowList;
  sandbox.allowed_mounts = {"/data"};
  EXPECT_EQ(f.sandbox, sandbox);
}

// These wrong kinds count as unset, whereas text that is no known mode is an error. A number for
// the model and a non-object permissions therefore leave both fields empty without stopping the
// load.
TEST_F(ConfigLoad, OddKindsThatAreIgnored) {
  struct Case {
    const char* name;
    std::string settings;
  };
  const Case cases[] = {
      {"model as number", R"({"model":7})"},
      {"permissions not an object", R"({"permissions":"all"})"},
      {"defaultMode not text", R"({"permissions":{"defaultMode":1}})"},
      {"permissionMode null", R"({"permissionMode":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(user_settings(), c.settings);
    auto config = load();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->feature_config.model, std::nullopt);
    EXPECT_EQ(config->feature_config.permission_mode, std::nullopt);
  }
}

// The two labels map to different modes, so the result tells which was used: "plan" would give
// ReadOnly, "dontAsk" gives DangerFullAccess.
TEST_F(ConfigLoad, PermissionModeTextWinsOverDefaultMode) {
  write(user_settings(), R"({"permissionMode":"dontAsk","permissions":{"defaultMode":"plan"}})");
  auto config = load();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->feature_config.permission_mode, ResolvedPermissionMode::DangerFullAccess);
}

// Features are derived from the merged object, where a value's file is no longer known, so these
// messages start with "merged settings" and the key instead of a path.
TEST_F(ConfigLoad, FeatureFaults) {
  struct Case {
    const char* name;
    std::string settings;
    std::string error;
  };
  // A port fails in two ways: -1 and 65536 are integers outside the range, while "8080" is the
  // wrong kind and gets a different message. Mode names are compared with case, so "Plan" is
  // refused although "plan" is valid.
  const Case cases[] = {
      {"hooks not an object", R"({"hooks":[]})", "merged settings.hooks: expected JSON object"},
      {"hook list as text", R"({"hooks":{"PreToolUse":"echo"}})",
       "merged settings.hooks: field PreToolUse must be an array"},
      {"hook list with number", R"({"hooks":{"SessionEnd":["ok",1]}})",
       "merged settings.hooks: field SessionEnd must contain only strings"},
      {"enabledPlugins not an object", R"({"enabledPlugins":true})",
       "merged settings.enabledPlugins: expected JSON object"},
      {"enabledPlugins value", R"({"enabledPlugins":{"p@m":"yes"}})",
       "merged settings.enabledPlugins: field p@m must be a boolean"},
      {"plugins not an object", R"({"plugins":1})", "merged settings.plugins: expected JSON object"},
      {"plugins.enabled not an object", R"({"plugins":{"enabled":[]}})",
       "merged settings.plugins.enabled: expected JSON object"},
      {"plugins.enabled value", R"({"plugins":{"enabled":{"q":0}}})",
       "merged settings.plugins.enabled: field q must be a boolean"},
      {"installRoot not text", R"({"plugins":{"installRoot":false}})",
       "merged settings.plugins: field installRoot must be a string"},
      {"oauth not an object", R"({"oauth":"x"})", "merged settings.oauth: expected JSON object"},
      {"oauth missing client", R"({"oauth":{"authorizeUrl":"a","tokenUrl":"t"}})",
       "merged settings.oauth: missing string field clientId"},
      {"oauth missing token url", R"({"oauth":{"clientId":"c","authorizeUrl":"a"}})",
       "merged settings.oauth: missing string field tokenUrl"},
      {"oauth port too big",
       R"({"oauth":{"clientId":"c","authorizeUrl":"a","tokenUrl":"t","callbackPort":65536}})",
       "merged settings.oauth: field callbackPort is out of range"},
      {"oauth port negative",
       R"({"oauth":{"clientId":"c","authorizeUrl":"a","tokenUrl":"t","callbackPort":-1}})",
       "merged settings.oauth: field callbackPort is out of range"},
      {"oauth port as text",
       R"({"oauth":{"clientId":"c","authorizeUrl":"a","tokenUrl":"t","callbackPort":"8080"}})",
       "merged settings.oauth: field callbackPort must be an integer"},
      {"permission mode case", R"({"permissionMode":"Plan"})",
       "merged settings.permissionMode: unsupported permission mode Plan. Use read-only, workspace-write, or "
       "danger-full-access."},
      {"default mode unknown", R"({"permissions":{"defaultMode":"yolo"}})",
       "merged settings.permissions.defaultMode: unsupported permission mode yolo. Use read-only, "
       "workspace-write, or danger-full-access."},
      {"sandbox not an object", R"({"sandbox":true})",
       "merged settings.sandbox: expected JSON object"},
      {"filesystem mode unknown", R"({"sandbox":{"filesystemMode":"readonly"}})",
       "merged settings.sandbox.filesystemMode: unsupported filesystem mode readonly"},
      {"filesystem mode not text", R"({"sandbox":{"filesystemMode":1}})",
       "merged settings.sandbox: field filesystemMode must be a string"},
      {"sandbox flag as text", R"({"sandbox":{"enabled":"yes"}})",
       "merged settings.sandbox: field enabled must be a boolean"},
      {"mounts not a list", R"({"sandbox":{"allowedMounts":"/data"}})",
       "merged settings.sandbox: field allowedMounts must be an array"},
      // Derivation stops at the first fault, in the order hooks .. sandbox.
      {"hooks reported before sandbox", R"({"sandbox":1,"hooks":1})",
       "merged settings.hooks: expected JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing replaces the whole file, so no fault carries over into the following case.
    write(user_settings(), c.settings);
    EXPECT_EQ(load_error(), c.error);
  }
}

// PreToolUse is a list on one side and an object on the other, so there is nothing to merge and
// the project's object takes its place. Derivation then finds an object where it needs an array.
TEST_F(ConfigLoad, FaultMayComeFromTheMerge) {
  // Neither file is wrong alone: the project's object meets the user's list.
  write(user_settings(), R"({"hooks":{"PreToolUse":["a"]}})");
  write(project_settings(), R"({"hooks":{"PreToolUse":{"cmd":"b"}}})");
  EXPECT_EQ(load_error(), "merged settings.hooks: field PreToolUse must be an array");
}

// Merging goes deeper only where both sides hold an object: obj.inner ends with x and y. In the
// other cases the source wins, even with a null, which is stored as a value and does not delete
// the key.
TEST(DeepMerge, ObjectsMergeEverythingElseIsReplaced) {
  auto target = JsonValue::parse(
      R"({"keep":1,"obj":{"a":1,"inner":{"x":1}},"list":[1,2],"scalar":"s","to_obj":1})");
  auto source = JsonValue::parse(
      R"({"obj":{"b":2,"inner":{"y":2}},"list":[3],"scalar":{"now":"obj"},"to_obj":null,"new":[]})");
  ASSERT_TRUE(target && source);
  // Changes the target in place. Both texts are objects at the top, which the dereferences rely
  // on.
  deep_merge_objects(*target->as_object(), *source->as_object());
  // Keys are rendered in sorted order, not in the order they were read or added, so "list" comes
  // before "obj".
  EXPECT_EQ(target->render(),
            R"({"keep":1,"list":[3],"new":[],"obj":{"a":1,"b":2,"inner":{"x":1,"y":2}},)"
            R"("scalar":{"now":"obj"},"to_obj":null})");
}

// The loop proves only that the two functions agree with each other; a label changed in both would
// pass. The literal "workspace-only" below ties one of them to the text used in settings files.
TEST(SandboxModeLabel, RoundTrip) {
  for (const auto mode : {FilesystemIsolationMode::Off, FilesystemIsolationMode::WorkspaceOnly,
                          FilesystemIsolationMode::AllowList}) {
    EXPECT_EQ(parse_filesystem_isolation_mode(filesystem_isolation_mode_label(mode)), mode);
  }
  EXPECT_EQ(filesystem_isolation_mode_label(FilesystemIsolationMode::WorkspaceOnly),
            "workspace-only");
  EXPECT_EQ(parse_filesystem_isolation_mode("Off"), std::nullopt);
}

// Matching is exact, without trimming or case folding: " plan" and "READ-ONLY" fail, and spellings
// such as "readOnly" are accepted as labels in their own right.
TEST(PermissionModeLabel, EveryLabelAndNoOther) {
  struct Case {
    const char* label;
    std::optional<ResolvedPermissionMode> mode;
  };
  using M = ResolvedPermissionMode;
  const Case cases[] = {
      {"plan", M::ReadOnly},           {"default", M::ReadOnly},
      {"prompt", M::ReadOnly},         {"read-only", M::ReadOnly},
      {"ReadOnly", M::ReadOnly},       {"readOnly", M::ReadOnly},
      {"auto", M::WorkspaceWrite},     {"acceptEdits", M::WorkspaceWrite},
      {"workspace-write", M::WorkspaceWrite}, {"WorkspaceWrite", M::WorkspaceWrite},
      {"workspaceWrite", M::WorkspaceWrite},  {"dontAsk", M::DangerFullAccess},
      {"bypassPermissions", M::DangerFullAccess}, {"danger-full-access", M::DangerFullAccess},
      {"DangerFullAccess", M::DangerFullAccess},  {"dangerFullAccess", M::DangerFullAccess},
      {"allow", std::nullopt},         {"READ-ONLY", std::nullopt},
      {" plan", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto mode = parse_permission_mode_label(c.label, "ctx");
    if (c.mode) {
      EXPECT_EQ(mode, *c.mode);
    } else {
      // Fatal since error() may only be read from a failed result. The "ctx" passed in comes back
      // as the prefix, which is how the loader's messages get their key names.
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error().message, fmt::format("ctx: unsupported permission mode {}. Use read-only, workspace-write, or "
                                                     "danger-full-access.",
                                                     c.label));
    }
  }
  EXPECT_EQ(to_permission_mode(M::ReadOnly), PermissionMode::ReadOnly);
  EXPECT_EQ(to_permission_mode(M::WorkspaceWrite), PermissionMode::WorkspaceWrite);
  EXPECT_EQ(to_permission_mode(M::DangerFullAccess), PermissionMode::DangerFullAccess);
}

}  // namespace
}  // namespace runtime
