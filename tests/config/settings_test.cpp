/*
 * Checks how settings are read from JSON files, merged and exported to the environment. Most tests
 * write a user file and a project file into a temporary tree, call the loaders and compare the
 * result with a hand-built Settings. The user layer is found through environment variables and the
 * project layer through the directory passed in, so the fixture has to point those variables into
 * its tree before a test loads anything. The last tests call the list merge and the environment
 * export directly, with no files.
 */
#include "config/settings.hpp"
#include "config/settings_internal.hpp"

#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "in_child.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

// Config home, home and project are sibling directories under one temporary root, so a file
// written for one layer cannot be found by way of another. No settings file exists until a test
// writes it.
class SettingsFiles : public ::testing::Test {
 protected:
  // HOME is redirected as well as the config home because the user layer falls back to a file
  // below it. USERPROFILE is cleared since it stands in when HOME is unset, and would then lead
  // out of the temporary tree.
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-settings");
    ASSERT_TRUE(dir);
    tmp_.emplace(std::move(*dir));
    env_.set("TARVIK_CONFIG_HOME", config().string())
        .set("HOME", home().string())
        .unset("USERPROFILE");
  }

  const fs::path& root() const { return tmp_->path(); }
  fs::path config() const { return root() / "config"; }
  fs::path home() const { return root() / "home"; }
  fs::path project() const { return root() / "work"; }

  // A fatal assertion in a helper returns from the helper alone: a failed write is reported, but
  // the calling test goes on. Callers do not create the parent directories first, so they rely on
  // write_file_atomic for that.
  static void write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  void write_user(const std::string& text) const { write(config() / "settings.json", text); }
  void write_project(const std::string& text) const {
    write(project() / ".tarvik" / "settings.json", text);
  }

  // Optional because the directory comes from a call that can fail; it is filled in SetUp after
  // the check, and root() dereferences it without one.
  std::optional<support::TempDir> tmp_;
  EnvScope env_;
};

TEST_F(SettingsFiles, NothingAnywhereGivesTheDefaults) {
  const Settings s = load_settings(project(), WorkspaceTrust::Trusted);
  EXPECT_EQ(s, Settings{});
  // The flags are also pinned one by one, because comparing with Settings{} would still pass if a
  // default were changed in the type itself.
  EXPECT_TRUE(s.auto_compact);
  EXPECT_TRUE(s.include_co_authored_by);
  EXPECT_TRUE(s.auto_memory_enabled);
  EXPECT_TRUE(s.skills.enabled);
  EXPECT_TRUE(s.allow_model_selection);
  EXPECT_TRUE(s.prompt_cache_enabled);
  EXPECT_FALSE(s.disable_all_hooks);
  EXPECT_FALSE(s.vi_mode_enabled);
  EXPECT_FALSE(s.fast_mode_enabled);
  EXPECT_FALSE(s.model);
  EXPECT_FALSE(s.max_turns);
  EXPECT_FALSE(s.sandbox);

  // An object without keys, with or without whitespace around it, must equal having no file.
  for (const char* text : {"{}", " \n{ }\n\t"}) {
    SCOPED_TRACE(text);
    write_project(text);
    EXPECT_EQ(load_settings(project(), WorkspaceTrust::Trusted), Settings{});
  }
}

// Every key of the file lands in its own member: a misspelt key or a swapped
// member would leave one of these at its default.
TEST_F(SettingsFiles, EveryKeyReadsIntoItsMember) {
  // The values differ from the defaults, so a key that is not read shows up in the comparison.
  // 4294967295 is the largest unsigned 32-bit number and must still be accepted for maxTurns.
  write_user(R"({
    "defaultMode": "plan", "model": "m1", "effort": "high", "permissions": "allow",
    "theme": "dark", "systemPrompt": "be brief", "maxTurns": 4294967295,
    "autoCompact": false, "includeCoAuthoredBy": false, "autoMemoryEnabled": false,
    "autoMemoryDirectory": "/mem", "env": {"A": "1"},
    "additionalDirectories": ["/extra"], "tarvikMdExcludes": ["x.md"],
    "fileSuggestionPatterns": ["*.ts"], "excludeFromContext": ["dist"],
    "permissionRules": {"allow": ["read"], "ask": ["bash"], "deny": ["rm"]},
    "autoMode": {"environment": ["ci"], "allow": ["ls"], "softDeny": ["curl"]},
    "mcpServers": {"git": {"command": "git-mcp", "args": ["--ro"], "env": {"T": "1"}, "transport": "sse"},
                   "short": ["npx"]},
    "allowedMcpServers": ["git"], "deniedMcpServers": ["web"],
    "plugins": {"enabled": ["p1"]}, "enabledPlugins": {"p1": true, "p2": false},
    "hooks": {"Stop": [{"matcher": "*"}]},
    "disableAllHooks": true, "skills": {"enabled": false},
    "sandbox": {"enabled": true, "mode": "strict",
                "filesystem": {"allowRead": ["/r"], "allowWrite": ["/w"], "denyRead": ["/dr"], "denyWrite": ["/dw"]},
                "network": {"allowedDomains": ["a.com"], "deniedDomains": ["b.com"]},
                "autoAllowBashIfSandboxed": true},
    "modelAliases": {"fast": "m2"},
    "extendedThinking": {"enabled": true, "budgetTokens": 0},
    "allowModelSelection": false, "forceModel": "m3", "fallbackModel": "m4",
    "promptCacheEnabled": false, "subagents": {"disabledSubagents": ["scout"]},
    "terminalTheme": "light", "viModeEnabled": true, "fastModeEnabled": true,
    "statusLine": ["command", "status.sh"], "notificationHooks": {"done": "say done"}
  })");
  Settings e;
  e.default_mode = "plan";
  e.model = "m1";
  e.effort = "high";
  e.permissions = "allow";
  e.theme = "dark";
  e.system_prompt = "be brief";
  e.max_turns = 4294967295u;
  e.auto_compact = false;
  e.include_co_authored_by = false;
  e.auto_memory_enabled = false;
  e.auto_memory_directory = "/mem";
  e.env = {{"A", "1"}};
  e.additional_directories = {"/extra"};
  e.tarvik_md_excludes = {"x.md"};
  e.file_suggestion_patterns = {"*.ts"};
  e.exclude_from_context = {"dist"};
  // These records are filled by position: allow, ask, deny here, and environment, allow, soft deny
  // below. Each list holds a different word, so two swapped lists would not compare equal.
  e.permission_rules = {{"read"}, {"bash"}, {"rm"}};
  e.auto_mode = AutoModeSettings{{"ci"}, {"ls"}, {"curl"}};
  // "short" is given as an array and read by position, so "npx" becomes the command. Its args and
  // env stay empty and its transport becomes "stdio".
  e.mcp_servers = {{"git", {"git-mcp", {"--ro"}, {{"T", "1"}}, "sse"}},
                   {"short", {"npx", {}, {}, "stdio"}}};
  e.allowed_mcp_servers = {"git"};
  e.denied_mcp_servers = {"web"};
  e.plugins.enabled = {"p1"};
  e.enabled_plugins = {{"p1", true}, {"p2", false}};
  e.hooks.stop = {HookMatcher{"*", {}, {}}};
  e.disable_all_hooks = true;
  e.skills.enabled = false;
  e.sandbox =
      SandboxSettings{true, "strict", SandboxFilesystemSettings{{"/r"}, {"/w"}, {"/dr"}, {"/dw"}},
                      SandboxNetworkSettings{{"a.com"}, {"b.com"}}, true};
  e.model_aliases = {{"fast", "m2"}};
  // A budget of 0 is a value that was set, and must not collapse into an absent budget.
  e.extended_thinking = ExtendedThinkingSettings{true, 0u};
  e.allow_model_selection = false;
  e.force_model = "m3";
  e.fallback_model = "m4";
  e.prompt_cache_enabled = false;
  e.subagents.disabled_subagents = {"scout"};
  e.terminal_theme = "light";
  e.vi_mode_enabled = true;
  e.fast_mode_enabled = true;
  e.status_line = StatusLineSettings{"command", "status.sh"};
  e.notification_hooks = {{"done", "say done"}};
  EXPECT_EQ(load_user_settings(), e);
  // A layer alone passes through the merge unchanged.
  EXPECT_EQ(load_settings(project(), WorkspaceTrust::Trusted), e);
}

TEST_F(SettingsFiles, LenientWhereTheRulesAllow) {
  // What is tolerated: the unknown key permissionMode is skipped and its nested defaultMode is not
  // picked up, null on an optional key counts as absent, and a name repeated inside the env map
  // keeps its last value. Repeating a key of a settings record is an error instead.
  write_project(R"({
    "permissionMode": {"defaultMode": "plan"}, "model": null, "maxTurns": null,
    "env": {"X": "first", "X": "last"}, "autoMode": {}, "sandbox": null,
    "extendedThinking": [], "statusLine": {"type": null}
  })");
  Settings e;
  e.env = {{"X", "last"}};
  // An empty object, an empty array or an object holding just a null still makes the record
  // present with its defaults, which is different from sandbox, where null leaves it absent.
  e.auto_mode = AutoModeSettings{};
  e.extended_thinking = ExtendedThinkingSettings{};
  e.status_line = StatusLineSettings{};
  EXPECT_EQ(load_settings(project(), WorkspaceTrust::Trusted), e);
}

// Each of these voids the whole file: the valid "model" beside the fault must
// not survive.
TEST_F(SettingsFiles, AnyFaultVoidsTheWholeFile) {
  // `error` is the decoder's message without the file path, which read_settings_file puts in
  // front.
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the last character consumed. In {"model":"m","maxTurns":-1} the
  // number fills columns 25 and 26, so the error is at 26. A value of the wrong bracketed kind is
  // refused before its bracket is consumed: the permissions object opens at column 28 and the
  // error says 27, and a top-level array gives column 0. A missing field is reported at the
  // closing brace of its object.
  const Case cases[] = {
      {"permissions as an object", R"({"model":"m","permissions":{"defaultMode":"plan"}})",
       "invalid type: map, expected a string at line 1 column 27"},
      {"hooks as command texts", R"({"model":"m","hooks":{"PreToolUse":["echo hi"]}})",
       "invalid type: string \"echo hi\", expected struct HookMatcher at line 1 column 45"},
      {"negative count", R"({"model":"m","maxTurns":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 26"},
      {"count with a decimal point", R"({"model":"m","maxTurns":3.0})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 27"},
      {"count with an exponent", R"({"model":"m","maxTurns":1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 27"},
      {"count past 32 bits", R"({"model":"m","maxTurns":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {"flag as a string", R"({"model":"m","autoCompact":"false"})",
       "invalid type: string \"false\", expected a boolean at line 1 column 34"},
      {"null flag", R"({"model":"m","autoCompact":null})",
       "invalid type: null, expected a boolean at line 1 column 31"},
      {"null map", R"({"model":"m","env":null})",
       "invalid type: null, expected a map at line 1 column 23"},
      {"number in a map", R"({"model":"m","env":{"A":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 25"},
      {"number in a list", R"({"model":"m","additionalDirectories":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {"number for a text", R"({"model":7})",
       "invalid type: integer `7`, expected a string at line 1 column 10"},
      {"key given twice", R"({"model":"m","model":"n"})",
       "duplicate field `model` at line 1 column 20"},
      {"key given twice deep down",
       R"({"model":"m","sandbox":{"filesystem":{"allowRead":[],"allowRead":[]}}})",
       "duplicate field `allowRead` at line 1 column 64"},
      {"server without command", R"({"model":"m","mcpServers":{"s":{"args":[]}}})",
       "missing field `command` at line 1 column 42"},
      {"server key given twice",
       R"({"model":"m","mcpServers":{"s":{"command":"a","command":"b"}}})",
       "duplicate field `command` at line 1 column 55"},
      {"null skills", R"({"model":"m","skills":null})",
       "invalid type: null, expected struct SkillSettings at line 1 column 26"},
      {"plugin flag as text", R"({"model":"m","enabledPlugins":{"p":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 40"},
      {"trailing text", R"({"model":"m"} x)", "trailing characters at line 1 column 15"},
      {"syntax error", R"({"model":"m",})", "trailing comma at line 1 column 14"},
      {"not an object", R"("model")",
       "invalid type: string \"model\", expected struct Settings at line 1 column 7"},
      // An array would otherwise be read by position: "plan" as defaultMode.
      {"an array", R"(["plan","m"])", "invalid type: sequence, expected struct Settings at line 1 column 0"},
      {"an empty array", "[]", "invalid type: sequence, expected struct Settings at line 1 column 0"},
  };
  const fs::path file = root() / "case.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text goes through three entry points: the decoder gives the bare message,
    // load_settings_file swallows the fault and returns defaults, and read_settings_file returns
    // the message with the path.
    auto decoded = support::decode_text<Settings>(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message, c.error);
    write(file, c.text);
    EXPECT_EQ(load_settings_file(file), Settings{});
    auto read = read_settings_file(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, file.string() + ": " + c.error);
  }
  // The byte 0xFF cannot occur in UTF-8. This fault is reported for the file as a whole, without a
  // line and column.
  write(file, "{\"model\":\"m\",\"theme\":\"\xFF\"}");
  EXPECT_EQ(load_settings_file(file), Settings{});
  EXPECT_EQ(read_settings_file(file).error().message, file.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(load_settings_file(root() / "missing.json"), Settings{});
  // A missing file is not an error for read_settings_file: it succeeds with an empty optional, so
  // a caller can tell "no file" from "broken file". load_settings_file gives defaults for both.
  EXPECT_EQ(read_settings_file(root() / "missing.json"), std::nullopt);
  write(file, R"({"model":"m"})");
  EXPECT_EQ(read_settings_file(file).value()->model, "m");
}

// Existence of a candidate, not its validity, decides whether the fallback is
// tried.
TEST_F(SettingsFiles, UserLayerFallsBackOnlyWhenTheCandidateIsMissing) {
  // This file stays in place for the whole test, so each step that expects defaults also shows
  // that the fallback was not consulted.
  const std::string ardent = R"({"model":"from-ardent"})";
  write(home() / ".ardent" / "settings.json", ardent);
  EXPECT_EQ(load_user_settings().model, "from-ardent");

  // The candidate now exists but has a number where a string belongs. It still blocks the
  // fallback, and the layer becomes defaults.
  write_user(R"({"model": 1})");
  EXPECT_EQ(load_user_settings(), Settings{});

  fs::remove(config() / "settings.json");
  // A directory under the file's name cannot be read as settings, yet it exists and so blocks the
  // fallback too.
  fs::create_directories(config() / "settings.json");
  EXPECT_EQ(load_user_settings(), Settings{});

  fs::remove(config() / "settings.json");
  fs::create_directories(config());
  // The link's target does not exist. Existence is judged through the link, so a dangling link
  // counts as missing and the fallback is read again.
  fs::create_symlink(config() / "nowhere.json", config() / "settings.json");
  EXPECT_EQ(load_user_settings().model, "from-ardent");

  // Empty is not the same as unset: it yields defaults here although the fallback file is still
  // present, while unsetting the variable below makes the loader look under HOME.
  env_.set("TARVIK_CONFIG_HOME", "");
  EXPECT_EQ(load_user_settings(), Settings{});

  env_.unset("TARVIK_CONFIG_HOME");
  // With no config home set, .tarvik under the home directory is the candidate, and it wins over
  // the .ardent file beside it.
  write(home() / ".tarvik" / "settings.json", R"({"model":"from-home"})");
  EXPECT_EQ(load_user_settings().model, "from-home");

  // The candidate is the dangling link again, so the fallback is needed, and its home directory
  // now comes from USERPROFILE.
  env_.set("TARVIK_CONFIG_HOME", config().string())
      .unset("HOME")
      .set("USERPROFILE", home().string());
  EXPECT_EQ(load_user_settings().model, "from-ardent");
  // With neither home variable there is no place to look for the fallback, and the result is
  // defaults rather than a failure.
  env_.unset("USERPROFILE");
  EXPECT_EQ(load_user_settings(), Settings{});
}

TEST_F(SettingsFiles, NamedPipeIsReadAsNothingWithoutWaiting) {
  fs::create_directories(config());
  fs::create_directories(project() / ".tarvik");
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // Both layers get a pipe because either one could hang the load.
  ASSERT_EQ(::mkfifo((config() / "settings.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((project() / ".tarvik" / "settings.json").c_str(), 0600), 0);
  // The load runs in a child with a ten second limit, so a blocking read fails this test instead
  // of stalling the whole run. The comparison is made in the child, which hands back a plain
  // string.
  const auto got = testing_support::run_in_child(
      [&] { return load_settings(project(), WorkspaceTrust::Trusted) == Settings{} ? std::string("defaults") : std::string("other"); },
      std::chrono::seconds(10));
  EXPECT_EQ(got, "defaults");
}

TEST_F(SettingsFiles, ProjectLayerFallsBackOnlyWhenTheCandidateIsMissing) {
  write(project() / ".ardent" / "settings.json", R"({"model":"from-ardent"})");
  EXPECT_EQ(load_settings(project(), WorkspaceTrust::Trusted).model, "from-ardent");
  // The directory blocks the .ardent file written above, just as in the user layer.
  fs::create_directories(project() / ".tarvik" / "settings.json");
  EXPECT_EQ(load_settings(project(), WorkspaceTrust::Trusted), Settings{});
  fs::remove(project() / ".tarvik" / "settings.json");
  write_project(R"({"model":"from-tarvik"})");
  EXPECT_EQ(load_settings(project(), WorkspaceTrust::Trusted).model, "from-tarvik");
  // Only the directory itself counts, never a parent.
  EXPECT_EQ(load_settings(project() / "sub", WorkspaceTrust::Trusted), Settings{});
}

TEST_F(SettingsFiles, EmptyWorkingDirectoryMeansTheCurrentOne) {
  write_project(R"({"model":"here"})");
  // The current directory belongs to the whole process, so it is put back before the check; later
  // tests and the removal of the temporary tree should not find it changed.
  const fs::path before = fs::current_path();
  fs::current_path(project());
  const Settings s = load_settings({}, WorkspaceTrust::Trusted);
  fs::current_path(before);
  EXPECT_EQ(s.model, "here");
}

TEST_F(SettingsFiles, MergeTakesEachKeyByItsRule) {
  // The two files overlap on purpose: some keys are in both, some in one, and some are null or
  // empty in the project file, so that each merge rule has a case that tells it from the others.
  write_user(R"({
    "model": "user-model", "effort": "low", "maxTurns": 3,
    "env": {"A": "1", "B": "2"},
    "additionalDirectories": ["a", "b", "a"],
    "permissionRules": {"allow": ["x"], "deny": ["d"]},
    "fileSuggestionPatterns": ["x"],
    "plugins": {"enabled": ["user-plugin"]},
    "subagents": {"disabledSubagents": ["user-agent"]},
    "mcpServers": {"s": {"command": "user-s"}, "u": {"command": "user-u"}},
    "enabledPlugins": {"p": true}, "modelAliases": {"f": "1"}, "notificationHooks": {"n": "1"},
    "autoMode": {"allow": ["user"]},
    "sandbox": {"enabled": true, "mode": "user"},
    "extendedThinking": {"enabled": true},
    "statusLine": {"command": "user.sh"},
    "hooks": {"Stop": [{"matcher": "u1"}], "SessionEnd": [{"matcher": "u2"}]}
  })");
  write_project(R"({
    "model": null, "effort": "high",
    "env": {"B": "3"},
    "additionalDirectories": ["b", "c", "c", "A"],
    "permissionRules": {"allow": ["x", "y"], "ask": ["q"]},
    "fileSuggestionPatterns": [],
    "plugins": {"enabled": ["project-plugin"]},
    "mcpServers": {"s": {"command": "project-s"}},
    "enabledPlugins": {"p": false, "q": true}, "modelAliases": {"g": "2"}, "notificationHooks": {"n": "2"},
    "autoMode": {},
    "sandbox": null,
    "statusLine": {"type": "project"},
    "hooks": {"PreCompact": [{"matcher": "p"}]}
  })");
  const Settings s = load_settings(project(), WorkspaceTrust::Trusted);
  // null in the project file does not erase the user's model; it counts as not given.
  EXPECT_EQ(s.model, "user-model");
  EXPECT_EQ(s.effort, "high");
  EXPECT_EQ(s.max_turns, 3u);
  // Maps merge by key: "B" takes the project's 3 and "A" survives from the user.
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}}));
  // The user list is kept as it stands, with its repeated "a". From the project list "b" is
  // already there, "c" is added once and "A" differs by case, which gives a, b, a, c, A.
  EXPECT_EQ(s.additional_directories, (std::vector<std::string>{"a", "b", "a", "c", "A"}));
  // The three rule lists are joined separately, so "d" stays although the project file has no deny
  // list.
  EXPECT_EQ(s.permission_rules, (PermissionRulesSettings{{"x", "y"}, {"q"}, {"d"}}));
  // This list is replaced rather than joined, and an empty project list does not count as a
  // replacement. The plugin list below is replaced as well, by its non-empty project value.
  EXPECT_EQ(s.file_suggestion_patterns, std::vector<std::string>{"x"});
  EXPECT_EQ(s.plugins.enabled, std::vector<std::string>{"project-plugin"});
  EXPECT_EQ(s.subagents.disabled_subagents, std::vector<std::string>{"user-agent"});
  // Servers merge by name, and the project's entry for "s" takes the place of the user's.
  EXPECT_EQ(s.mcp_servers.at("s").command, "project-s");
  EXPECT_EQ(s.mcp_servers.at("u").command, "user-u");
  EXPECT_EQ(s.enabled_plugins, (std::map<std::string, bool>{{"p", false}, {"q", true}}));
  EXPECT_EQ(s.model_aliases, (std::map<std::string, std::string>{{"f", "1"}, {"g", "2"}}));
  EXPECT_EQ(s.notification_hooks, (std::map<std::string, std::string>{{"n", "2"}}));
  // An optional record comes whole from one layer; {} is set, null is not.
  EXPECT_EQ(s.auto_mode, AutoModeSettings{});
  EXPECT_EQ(s.sandbox, (SandboxSettings{true, "user", {}, {}, false}));
  EXPECT_EQ(s.extended_thinking, (ExtendedThinkingSettings{true, {}}));
  // The project gives just a type, so the user's "user.sh" is dropped with the rest of the user's
  // record instead of filling the gap.
  EXPECT_EQ(s.status_line, (StatusLineSettings{"project", {}}));
  // One project matcher hides every user hook.
  HookSettings hooks;
  hooks.pre_compact = {HookMatcher{"p", {}, {}}};
  EXPECT_EQ(s.hooks, hooks);
}

TEST_F(SettingsFiles, ProjectValuesWinOnlyWhenSet) {
  write_user(R"({"fileSuggestionPatterns": ["x"], "hooks": {"Stop": [{"matcher": "u"}]}})");
  // An empty "Stop" list contains no matcher, so the project has no hooks to put in place of the
  // user's. The non-empty pattern list does replace the user's.
  write_project(R"({"fileSuggestionPatterns": ["y"], "hooks": {"Stop": []}})");
  const Settings s = load_settings(project(), WorkspaceTrust::Trusted);
  EXPECT_EQ(s.file_suggestion_patterns, std::vector<std::string>{"y"});
  ASSERT_EQ(s.hooks.stop.size(), 1u);
  EXPECT_EQ(s.hooks.stop[0].matcher, "u");
}

TEST_F(SettingsFiles, BrokenProjectLayerLeavesTheUserLayerInForce) {
  write_user(R"({"model": "m", "autoCompact": false, "env": {"A": "1"}})");
  // The text ends in the middle of the object. Its model and autoCompact were readable before the
  // fault, but must not override the user's values.
  write_project(R"({"model": "p", "autoCompact": true,)");
  const Settings s = load_settings(project(), WorkspaceTrust::Trusted);
  EXPECT_EQ(s.model, "m");
  EXPECT_FALSE(s.auto_compact);
  EXPECT_EQ(s.env.at("A"), "1");
}

// The nine flags: a project value given in the file wins, even when it equals
// the default; else a user value given in the file; else the default.
TEST_F(SettingsFiles, FlagsFollowWhichLayerSetThem) {
  struct Case {
    const char* name;
    std::string user;
    std::string project;
    bool expected;
  };
  // The fourth row is why the merged value alone is not enough: a project true equals the default,
  // yet it must beat the user's false, so the loader has to know whether the key was given.
  const Case cases[] = {
      {"neither", "{}", "{}", true},
      {"user only", R"({"autoCompact": false})", "{}", false},
      {"project only", "{}", R"({"autoCompact": false})", false},
      {"project repeats the default over the user", R"({"autoCompact": false})",
       R"({"autoCompact": true})", true},
      {"project overrides the user", R"({"autoCompact": true})", R"({"autoCompact": false})",
       false},
      {"project silent on the key", R"({"autoCompact": false})", R"({"model": "m"})", false},
      // Never read by position: the eighth value would be autoCompact.
      {"user file as an array is a layer of defaults", R"([null, null, null, null, null, null, null, false])",
       "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_user(c.user);
    write_project(c.project);
    EXPECT_EQ(load_settings(project(), WorkspaceTrust::Trusted).auto_compact, c.expected);
  }

  // Each flag is tracked on its own, including the one nested in `skills`.
  write_user(R"({"includeCoAuthoredBy": false, "autoMemoryEnabled": false, "disableAllHooks": true,
                 "skills": {"enabled": false}, "allowModelSelection": false, "promptCacheEnabled": false,
                 "viModeEnabled": true, "fastModeEnabled": true})");
  // An empty "skills" object leaves its nested flag unset, so the user's false holds.
  // viModeEnabled is given as false, its default, and still beats the user's true.
  write_project(R"({"autoCompact": false, "viModeEnabled": false, "skills": {}})");
  const Settings s = load_settings(project(), WorkspaceTrust::Trusted);
  EXPECT_FALSE(s.auto_compact);
  EXPECT_FALSE(s.include_co_authored_by);
  EXPECT_FALSE(s.auto_memory_enabled);
  EXPECT_TRUE(s.disable_all_hooks);
  EXPECT_FALSE(s.skills.enabled);
  EXPECT_FALSE(s.allow_model_selection);
  EXPECT_FALSE(s.prompt_cache_enabled);
  EXPECT_FALSE(s.vi_mode_enabled);
  EXPECT_TRUE(s.fast_mode_enabled);
}

TEST(MergeVecs, KeepsBaseAndAddsNewEntriesOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    std::vector<std::string> extra;
    std::vector<std::string> expected;
  };
  // Only entries from `extra` are checked for repeats, against the base and against those already
  // added; the comparison is exact, including case and spaces.
  const Case cases[] = {
      {"both empty", {}, {}, {}},
      {"base duplicates stay", {"a", "b", "a"}, {"b", "c", "c"}, {"a", "b", "a", "c"}},
      {"case matters", {"a"}, {"A"}, {"a", "A"}},
      {"no trimming", {"a"}, {" a"}, {"a", " a"}},
      {"empty base", {}, {"x", "x", "y"}, {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_vecs(c.base, c.extra), c.expected);
  }
}

TEST(ExportSettingsEnv, SetsOnlyVariablesWithoutAValue) {
  // An empty variable and one that is not valid UTF-8 both count as having no value and are
  // overwritten. "0" is a value and stays.
  EnvScope env;
  env.set("TARVIK_T_EMPTY", "")
      .set("TARVIK_T_ZERO", "0")
      .unset("TARVIK_T_UNSET")
      .set("TARVIK_T_BAD", "\xFF");
  Settings s;
  s.env = {{"TARVIK_T_EMPTY", "1"},
           {"TARVIK_T_ZERO", "1"},
           {"TARVIK_T_UNSET", "1"},
           {"TARVIK_T_BAD", "1"}};
  export_settings_env(s);
  EXPECT_EQ(support::env_raw("TARVIK_T_EMPTY"), "1");
  EXPECT_EQ(support::env_raw("TARVIK_T_ZERO"), "0");
  EXPECT_EQ(support::env_raw("TARVIK_T_UNSET"), "1");
  EXPECT_EQ(support::env_raw("TARVIK_T_BAD"), "1");
}

// Start-up used to take minutes for a settings `env` map of a few ten
// thousand entries.
TEST(ExportSettingsEnv, HundredThousandEntriesQuickly) {
  constexpr std::size_t kEntries = 100'000;
  Settings s;
  // The index makes each name unique, so the count taken later must equal kEntries exactly.
  for (std::size_t i = 0; i < kEntries; ++i) s.env["TARVIK_SETTINGS_BULK_" + std::to_string(i)] = "v";
  // In a child: the test process keeps its small environment.
  const auto got = testing_support::run_in_child(
      [&] {
        // The clock covers the export alone, not the snapshot and counting that follow.
        const auto start = std::chrono::steady_clock::now();
        export_settings_env(s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::size_t set = 0;
        // starts_with gives a bool that adds 1 or 0, so variables inherited by the child are left
        // out of the count.
        for (const auto& [name, value] : support::env_snapshot()) set += name.starts_with("TARVIK_SETTINGS_BULK_");
        std::ostringstream out;
        out << set << " " << ms.count();
        return out.str();
      },
      std::chrono::seconds(60));
  // Must be fatal, since the result is dereferenced just below.
  ASSERT_TRUE(got) << "no answer within a minute";
  std::istringstream in(*got);
  std::size_t set = 0;
  long ms = 0;
  in >> set >> ms;
  EXPECT_EQ(set, kEntries);
  // The bound is wide enough for a slow machine but not for quadratic work: scanning all earlier
  // entries for each new one would take about 5 billion name checks for 100,000 entries.
  EXPECT_LT(ms, 10000);
}

}  // namespace
}  // namespace runtime
