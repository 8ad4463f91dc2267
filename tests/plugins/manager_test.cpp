/*
 * Exercises the plugin manager on real files in a temporary directory: plugins are installed,
 * updated, enabled, disabled and removed, and the registry and settings files are then read back
 * to compare with what the manager reports. The fixture lays out a home, a bundled folder and the
 * paths the manager should choose by default, and builds managers over them. What one step leaves
 * for the next lives mostly in those files, so tests edit them between calls to stage a state. The
 * git test runs the real git program, and the timestamp checks sleep briefly so that two stamps
 * differ.
 */
#include "plugins/manager.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/process.hpp"

namespace plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Identity and default branch are passed with -c, so the tests do not depend on the machine's git
// settings, and "main" is the branch the later push names. A failed ASSERT returns from this
// helper only, and the calling test carries on.
void git(const std::vector<std::string>& args) {
  support::Command command;
  command.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "init.defaultBranch=main"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto result = support::run_process(command);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->exit_code, 0) << result->err;
}

// Doubled braces are fmt's escape for literal ones. The values go in without JSON escaping, so
// names and versions must be plain text. The command ./bin/tool is the script that make_plugin
// writes.
std::string plugin_manifest(std::string_view name, std::string_view version, bool default_enabled = false,
                            std::string_view tool = "lint") {
  return fmt::format(R"({{"name":"{}","version":"{}","description":"The {} plugin","defaultEnabled":{},
      "tools":[{{"name":"{}","description":"Checks","inputSchema":{{"type":"object"}},"command":"./bin/tool"}}]}})",
                     name, version, name, default_enabled, tool);
}

class PluginManagerTest : public ::testing::Test {
 protected:
  // Only home is created. The bundled folder, the install root and both JSON files are absent
  // until a test or the manager makes them, which lets tests check that nothing was written.
  void SetUp() override {
    auto dir = support::TempDir::create("plugin-manager-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    fs::create_directories(home());
  }
  fs::path root() const { return dir_->path(); }
  fs::path home() const { return root() / "home"; }
  fs::path bundled() const { return root() / "bundled"; }
  // This and the registry path repeat the manager's defaults by hand; the first test compares them
  // with what the manager itself reports.
  fs::path installed_root() const { return home() / "plugins" / "installed"; }
  fs::path registry_file() const { return home() / "plugins" / "installed.json"; }
  fs::path settings_file() const { return home() / "settings.json"; }

  // Leaves the install root and registry path unset so that the defaults under home apply. It
  // reserves no tool names either; tests about clashes with built-in names fill in a config of
  // their own.
  PluginManager manager(std::map<std::string, bool> enabled = {}, std::vector<fs::path> external = {}) const {
    PluginManagerConfig config;
    config.config_home = home();
    config.enabled_plugins = std::move(enabled);
    config.external_dirs = std::move(external);
    config.bundled_root = bundled();
    return PluginManager(std::move(config));
  }
  // make_plugin creates no directories itself and so relies on write_file_atomic making the
  // missing parents.
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  // A plugin directory whose tool prints its input back.
  static void make_plugin(const fs::path& dir, std::string_view manifest) {
    write(dir / "plugin.json", manifest);
    write(dir / "bin" / "tool", "#!/bin/sh\ncat\n");
    // The manifest runs the script directly as a command, so it needs its execute bit.
    ASSERT_EQ(::chmod((dir / "bin" / "tool").c_str(), 0755), 0);
  }
  // A missing file reads as "<missing>", which makes a failed comparison easy to understand. The
  // JSON readers below would throw on that text.
  std::string text(const fs::path& file) const { return support::read_file(file).value().value_or("<missing>"); }
  json registry_json() const { return json::parse(text(registry_file())); }
  json settings_json() const { return json::parse(text(settings_file())); }

  // Optional because creating the directory can fail and so happens in SetUp. The path helpers are
  // valid only after that.
  std::optional<support::TempDir> dir_;
};

// Looking up tools and listing plugins must not create the plugins folder or an empty registry as
// a side effect.
TEST_F(PluginManagerTest, NothingInstalledMeansNoToolsAndNoWrites) {
  auto m = manager();
  const auto loaded = m.usable_tools();
  EXPECT_TRUE(loaded.tools.empty());
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_TRUE(m.list_installed_plugins().value().empty());
  // Checked after the lookups above, so it covers whatever they might have written.
  EXPECT_TRUE(fs::is_empty(home()));
  EXPECT_EQ(m.install_root(), installed_root());
  EXPECT_EQ(m.registry_path(), registry_file());
}

// Follows one plugin through its whole life: copied, recorded, enabled, run, and removed again
// from all three places.
TEST_F(PluginManagerTest, InstallFromAFolderRecordsEnablesAndOffersItsTool) {
  make_plugin(root() / "demo", plugin_manifest("demo", "1.0.0"));
  // The settings start with unrelated keys, another plugin's entry and unsorted order, to show
  // that an install changes just its own entry and keeps the rest.
  write(settings_file(), R"({"theme":"dark","enabledPlugins":{"other@external":false},"a":{"z":1,"b":2}})");

  auto m = manager();
  auto outcome = m.install((root() / "demo").string());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->plugin_id, "demo@external");
  EXPECT_EQ(outcome->version, "1.0.0");
  // The directory name is the id with "@" turned into "-": demo@external becomes demo-external.
  EXPECT_EQ(outcome->install_path, installed_root() / "demo-external");
  EXPECT_TRUE(fs::exists(installed_root() / "demo-external" / "bin" / "tool"));

  const std::string registry_text = text(registry_file());
  EXPECT_TRUE(registry_text.starts_with("{\n  \"plugins\": {")) << registry_text;
  // The file ends at its closing brace, with no newline after it.
  EXPECT_TRUE(registry_text.ends_with("}") && !registry_text.ends_with("\n"));
  const json record = registry_json()["plugins"]["demo@external"];
  EXPECT_EQ(record["kind"], "external");
  EXPECT_EQ(record["install_path"], (installed_root() / "demo-external").string());
  EXPECT_EQ(record["source"], (json{{"type", "local_path"}, {"path", (root() / "demo").string()}}));
  // A first install stamps both times alike; only an update moves them apart.
  EXPECT_EQ(record["installed_at_unix_ms"], record["updated_at_unix_ms"]);

  // The whole file is compared as text. Keys come out sorted at each level, with two-space
  // indents, so "a" now leads, "b" precedes "z", and the other plugin is still false.
  EXPECT_EQ(text(settings_file()),
            "{\n  \"a\": {\n    \"b\": 2,\n    \"z\": 1\n  },\n  \"enabledPlugins\": {\n    \"demo@external\": "
            "true,\n    \"other@external\": false\n  },\n  \"theme\": \"dark\"\n}");
  // The manager that did the install sees the new state without being rebuilt.
  EXPECT_EQ(m.enabled_plugins().at("demo@external"), true);

  const auto loaded = m.usable_tools();
  ASSERT_TRUE(loaded.problems.empty()) << loaded.problems.front();
  const auto& tools = loaded.tools;
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].definition.name, "lint");
  // The tool is a plain cat, so its output is the input it was sent. The keys come back as a, b
  // although they were given as b, a, because nlohmann's json keeps object keys sorted.
  EXPECT_EQ(tools[0].execute(json{{"b", 1}, {"a", "x"}}).value(), R"({"a":"x","b":1})");

  // Uninstalling has to undo the copy, the registry record and the settings entry, while leaving
  // the source folder alone.
  ASSERT_TRUE(m.uninstall("demo@external"));
  EXPECT_FALSE(fs::exists(installed_root() / "demo-external"));
  EXPECT_FALSE(registry_json()["plugins"].contains("demo@external"));
  EXPECT_FALSE(settings_json()["enabledPlugins"].contains("demo@external"));
  EXPECT_TRUE(fs::exists(root() / "demo" / "plugin.json")) << "the source is never touched";
  EXPECT_EQ(m.uninstall("demo@external").error().message, "plugin `demo@external` is not installed");
}

// Each source must be refused with its exact message and without a trace: no command run, no
// registry or settings written, and the plugin already in place untouched.
TEST_F(PluginManagerTest, SourcesThatAreRefused) {
  // This file would appear only if one of the option-like sources below were carried out as a
  // command.
  const fs::path marker = root() / "pwned";
  // Its name gives the id self@external, whose install directory is self-external, so source and
  // destination are the same folder.
  make_plugin(installed_root() / "self-external", plugin_manifest("self", "1"));
  // This source contains the install root, so its destination holder-external would lie inside the
  // folder being copied.
  make_plugin(home() / "plugins", plugin_manifest("holder", "1"));
  struct Case {
    const char* name;
    std::string source;
    std::string error;
  };
  // The two option-like sources differ in their ending. Without ".git" the text is taken as a path
  // and not found; with it the text is taken as a git address and refused for its leading dash.
  const Case cases[] = {
      {"missing folder", "/nonexistent", "plugin source `/nonexistent` was not found"},
      {"option that looks local", "--upload-pack=touch " + marker.string(),
       "plugin source `--upload-pack=touch " + marker.string() + "` was not found"},
      {"option that looks like git", "--upload-pack=touch " + marker.string() + ";x.git",
       "plugin source `--upload-pack=touch " + marker.string() + ";x.git` must not start with `-`"},
      {"the install itself", (installed_root() / "self-external").string(),
       "plugin source `" + (installed_root() / "self-external").string() + "` overlaps the install directory `" +
           (installed_root() / "self-external").string() + "`"},
      {"a folder holding the install root", (home() / "plugins").string(),
       "plugin source `" + (home() / "plugins").string() + "` overlaps the install directory `" +
           (installed_root() / "holder-external").string() + "`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manager();
    auto outcome = m.install(c.source);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(registry_file()));
  EXPECT_FALSE(fs::exists(settings_file()));
  // An install that cleared its destination before copying would have deleted its own source here.
  EXPECT_TRUE(fs::exists(installed_root() / "self-external" / "plugin.json"));
}

TEST_F(PluginManagerTest, GitInstallAndUpdate) {
  const fs::path work = root() / "work";
  // The odd capitals check that the ".git" ending is recognised whatever its case. The path is a
  // local folder, yet it must be cloned and recorded as a git source.
  const fs::path bare = root() / "Demo.GIT";
  make_plugin(work, plugin_manifest("demo", "1.0.0"));
  git({"init", "-q", work.string()});
  git({"-C", work.string(), "add", "."});
  git({"-C", work.string(), "commit", "-q", "-m", "first"});
  // A bare clone serves as the remote, since git by default refuses a push to the checked-out
  // branch of an ordinary repository.
  git({"clone", "-q", "--bare", work.string(), bare.string()});

  auto m = manager();
  auto outcome = m.install(bare.string());
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->plugin_id, "demo@external");
  // The clone's .git folder is copied along with the plugin.
  EXPECT_TRUE(fs::exists(installed_root() / "demo-external" / ".git"));
  EXPECT_TRUE(fs::is_empty(installed_root() / ".tmp")) << "the clone is removed after the copy";
  // Kept to compare its timestamps with those after the update.
  const json first = registry_json()["plugins"]["demo@external"];
  EXPECT_EQ(first["source"], (json{{"type", "git_url"}, {"url", bare.string()}}));

  write(work / "plugin.json", plugin_manifest("demo", "2.0.0"));
  git({"-C", work.string(), "commit", "-q", "-am", "second"});
  git({"-C", work.string(), "push", "-q", bare.string(), "HEAD:main"});
  // The stamps are in milliseconds and the later one must be strictly greater, so the clock has to
  // move on before the update.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Disabled first because an install enables: had the update reset the state, the false expected
  // below would have turned to true.
  ASSERT_TRUE(m.disable("demo@external"));
  auto updated = m.update("demo@external");
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->old_version, "1.0.0");
  EXPECT_EQ(updated->new_version, "2.0.0");
  const json second = registry_json()["plugins"]["demo@external"];
  EXPECT_EQ(second["version"], "2.0.0");
  EXPECT_EQ(second["installed_at_unix_ms"], first["installed_at_unix_ms"]);
  EXPECT_GT(second["updated_at_unix_ms"], first["updated_at_unix_ms"]);
  EXPECT_EQ(settings_json()["enabledPlugins"]["demo@external"], false) << "an update keeps the enabled state";
  EXPECT_EQ(m.update("nope@external").error().message, "plugin `nope@external` is not installed");

  // No such path exists, but the ending sends it to git, so the message carries git's own
  // explanation after the prefix.
  const std::string missing = (root() / "missing.git").string();
  const auto failed = manager().install(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "git clone failed for `" + missing + "`: fatal: repository '" + missing + "' does not exist");
}

// Takes a bundled plugin through its cycle: copied on first use, refused for uninstall, disabled,
// refreshed when its version changes, and removed once it is no longer bundled.
TEST_F(PluginManagerTest, BundledPluginsAreCopiedKeptCurrentAndRemoved) {
  make_plugin(bundled() / "bun", plugin_manifest("bun", "1.0.0", true, "bun_tool"));
  auto m = manager();
  // Nothing was installed or synced beforehand, so asking for the tools is what copies the plugin
  // in and records it.
  const auto tools = m.usable_tools().tools;
  ASSERT_EQ(tools.size(), 1u) << "enabled by its manifest";
  EXPECT_EQ(tools[0].plugin_id, "bun@bundled");
  const json first = registry_json()["plugins"]["bun@bundled"];
  EXPECT_EQ(first["kind"], "bundled");
  EXPECT_EQ(first["source"], (json{{"type", "local_path"}, {"path", (bundled() / "bun").string()}}));

  EXPECT_EQ(m.uninstall("bun@bundled").error().message,
            "plugin `bun@bundled` is bundled and managed automatically; disable it instead");
  ASSERT_TRUE(m.disable("bun@bundled"));
  EXPECT_TRUE(m.usable_tools().tools.empty());
  // Disabling hides the tool but leaves the plugin installed and listed.
  const auto listed = m.list_installed_plugins().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].enabled);

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The version goes from 1.0.0 to 1.1.0 in the bundled folder alone; the sync has to carry it
  // over to the installed record.
  write(bundled() / "bun" / "plugin.json", plugin_manifest("bun", "1.1.0", true, "bun_tool"));
  ASSERT_TRUE(m.sync_bundled_plugins());
  const json second = registry_json()["plugins"]["bun@bundled"];
  EXPECT_EQ(second["version"], "1.1.0");
  // A refresh counts as an update of the same install, so the first stamp stays and only the
  // second moves.
  EXPECT_EQ(second["installed_at_unix_ms"], first["installed_at_unix_ms"]);
  EXPECT_GT(second["updated_at_unix_ms"], first["updated_at_unix_ms"]);

  // With its source gone, the sync drops both the copy and the record, which the uninstall above
  // was not allowed to do.
  fs::remove_all(bundled());
  ASSERT_TRUE(m.sync_bundled_plugins());
  EXPECT_FALSE(fs::exists(installed_root() / "bun-bundled"));
  EXPECT_TRUE(registry_json()["plugins"].empty());
}

// Sets the registry at odds with the disk in several ways and checks what discovery makes of it:
// which plugins are found, which records are repaired or dropped, and which plugin wins when an id
// is offered twice.
TEST_F(PluginManagerTest, DiscoveryKeepsTheRegistryHonest) {
  // Copied by hand: found as external, disabled until enabled.
  make_plugin(installed_root() / "by-hand", plugin_manifest("x", "1"));
  // A record whose directory is gone, and one without a kind.
  write(registry_file(), R"({"plugins":{
      "gone@external":{"id":"gone@external","name":"gone","version":"1","description":"d",
        "install_path":"/nowhere/gone","source":{"type":"local_path","path":"/src"},
        "installed_at_unix_ms":1,"updated_at_unix_ms":1},
      "kept@external":{"id":"kept@external","name":"kept","version":"1","description":"d",
        "install_path":")" + (root() / "kept").string() + R"(","source":{"type":"git_url","url":"u.git"},
        "installed_at_unix_ms":1,"updated_at_unix_ms":2}}})");
  // Lies outside the install root and is found through the install_path in its record.
  make_plugin(root() / "kept", plugin_manifest("kept", "1", false, "kept_tool"));
  // An external directory offering an id already installed.
  make_plugin(root() / "ext" / "dup", plugin_manifest("x", "9", false, "dup_tool"));
  make_plugin(root() / "ext" / "fresh", plugin_manifest("fresh", "1", false, "fresh_tool"));

  // The plugins are enabled through the configuration here, not through the settings file.
  auto m = manager({{"x@external", true}, {"kept@external", true}, {"fresh@external", true}}, {root() / "ext"});
  const auto plugins = m.discover_plugins();
  ASSERT_TRUE(plugins) << plugins.error().message;
  std::vector<std::string> ids;
  for (const auto& p : *plugins) ids.push_back(p.metadata.id + " " + p.metadata.source);
  // The order is the built-in one, the unrecorded folder in the install root, the recorded plugin,
  // then the external directory. The copy of x@external in ext/dup is missing because the
  // installed one already holds that id.
  EXPECT_EQ(ids, (std::vector<std::string>{"example-builtin@builtin builtin",
                                           "x@external " + (installed_root() / "by-hand").string(),
                                           "kept@external u.git", "fresh@external " + (root() / "ext" / "fresh").string()}));
  // Discovery rewrites the registry: the record with no directory behind it is dropped, and the
  // one without a kind is given "external".
  EXPECT_FALSE(registry_json()["plugins"].contains("gone@external"));
  EXPECT_EQ(registry_json()["plugins"]["kept@external"]["kind"], "external");

  std::vector<std::string> tools;
  // Held by name: a range over the temporary result's value would dangle.
  const auto loaded = m.usable_tools();
  EXPECT_TRUE(loaded.problems.empty());
  for (const auto& tool : loaded.tools) tools.push_back(tool.definition.name);
  // The tools come sorted by name, not in the order their plugins were discovered. The lint tool
  // belongs to x@external, and dup_tool is absent along with its plugin.
  EXPECT_EQ(tools, (std::vector<std::string>{"fresh_tool", "kept_tool", "lint"}));

  // A broken manifest costs only its own plugin, whose record is kept for
  // the user to mend or remove.
  write(root() / "kept" / "plugin.json", "{}");
  // This text ends after eight characters, hence column 8 in the message below.
  write(root() / "ext" / "fresh" / "plugin.json", "{\"name\":");
  const auto broken = m.usable_tools();
  tools.clear();
  for (const auto& tool : broken.tools) tools.push_back(tool.definition.name);
  EXPECT_EQ(tools, (std::vector<std::string>{"lint"}));
  // The installed plugin is named by the id in its registry record. The external one has no record
  // and its manifest cannot supply a name, so its path is used.
  EXPECT_EQ(broken.problems,
            (std::vector<std::string>{
                "plugin `kept@external` left out: missing field `name` at line 1 column 2",
                "plugin `" + (root() / "ext" / "fresh").string() +
                    "` left out: EOF while parsing a value at line 1 column 8"}));
  EXPECT_TRUE(registry_json()["plugins"].contains("kept@external"));
  ASSERT_TRUE(m.disable("kept@external")) << "a broken plugin can still be disabled";
  // The one problem left is the broken manifest in the external directory.
  EXPECT_EQ(m.usable_tools().problems.size(), 1u) << "and is then no longer named";
}

// One faulty plugin must never cost the front end or the other plugins,
// and the plugin commands must still work to mend it.
TEST_F(PluginManagerTest, FaultyPluginsAreLeftOutAndCanBeDisabled) {
  // alpha and beta define the same tool, shell takes a reserved name, hooked needs its hook file,
  // and good has nothing wrong with it.
  make_plugin(installed_root() / "alpha", plugin_manifest("alpha", "1", false, "shared"));
  make_plugin(installed_root() / "beta", plugin_manifest("beta", "1", false, "shared"));
  make_plugin(installed_root() / "shell", plugin_manifest("shell", "1", false, "bash"));
  make_plugin(installed_root() / "hooked", R"({"name":"hooked","version":"1","description":"d",
      "hooks":{"PreToolUse":["./hooks/pre.sh"]},
      "tools":[{"name":"hooked_tool","description":"d","inputSchema":{"type":"object"},"command":"./bin/tool"}]})");
  write(installed_root() / "hooked" / "hooks" / "pre.sh", "#!/bin/sh\n");
  make_plugin(installed_root() / "good", plugin_manifest("good", "1", false, "good_tool"));

  PluginManagerConfig config;
  config.config_home = home();
  config.bundled_root = bundled();
  // Built by hand because the fixture's manager() reserves no names, and without "bash" here the
  // shell plugin would be accepted.
  config.reserved_tool_names = {"bash", "read_file"};
  for (const char* id : {"alpha@external", "beta@external", "shell@external", "hooked@external", "good@external"}) {
    config.enabled_plugins[id] = true;
  }
  PluginManager m(config);
  // The three are alpha's shared, hooked_tool and good_tool. beta and shell are already left out
  // at this point.
  ASSERT_EQ(m.usable_tools().tools.size(), 3u) << "before the hook file goes";
  // The plugin was accepted a moment ago by this same manager, so the next lookup has to check the
  // disk again.
  fs::remove(installed_root() / "hooked" / "hooks" / "pre.sh");

  const auto loaded = m.usable_tools();
  std::vector<std::string> tools;
  for (const auto& tool : loaded.tools) tools.push_back(tool.plugin_id + " " + tool.definition.name);
  // Of the two plugins claiming the tool, alpha keeps it and only beta is reported; one clash does
  // not cost both.
  EXPECT_EQ(tools, (std::vector<std::string>{"alpha@external shared", "good@external good_tool"}));
  // The "./" stays in the middle of the path because the manifest's text is joined to the plugin
  // folder without being normalised.
  const std::string hook = (installed_root() / "hooked" / "./hooks/pre.sh").string();
  EXPECT_EQ(loaded.problems,
            (std::vector<std::string>{
                "plugin `beta@external` left out: plugin tool `shared` is defined by both `alpha@external` and "
                "`beta@external`",
                "plugin `hooked@external` left out: hook path `" + hook + "` does not exist",
                "plugin `shell@external` left out: plugin tool `bash` conflicts with a built-in tool name"}));

  // Listing shows the faulty plugins too, since a user has to see them to disable them.
  EXPECT_EQ(m.list_installed_plugins().value().size(), 5u);
  for (const char* id : {"beta@external", "hooked@external", "shell@external"}) {
    ASSERT_TRUE(m.disable(id)) << id;
  }
  EXPECT_TRUE(m.usable_tools().problems.empty());
  // Enabling one back is refused with the reason it would be left out.
  const std::string settings_before = text(settings_file());
  // A refused enable gives the bare reason, without the "left out" prefix used in the problem
  // list, and must leave the settings file as it was, byte for byte.
  const auto again = m.enable("beta@external");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "plugin tool `shared` is defined by both `alpha@external` and `beta@external`");
  EXPECT_EQ(m.enable("shell@external").error().message, "plugin tool `bash` conflicts with a built-in tool name");
  EXPECT_EQ(m.enable("hooked@external").error().message, "hook path `" + hook + "` does not exist");
  EXPECT_EQ(text(settings_file()), settings_before);
  EXPECT_TRUE(m.usable_tools().problems.empty());
  // Once the other side is gone the same plugin enables.
  ASSERT_TRUE(m.disable("alpha@external"));
  // The order matters: alpha has to be disabled before this can succeed, as the refusal above
  // shows.
  ASSERT_TRUE(m.enable("beta@external"));
}

// The clash is found before anything is copied, so a refused install leaves the registry, the
// settings and the install root as they were.
TEST_F(PluginManagerTest, InstallingAPluginThatWouldClashIsRefused) {
  make_plugin(root() / "first", plugin_manifest("first", "1", false, "shared"));
  make_plugin(root() / "second", plugin_manifest("second", "1", false, "shared"));
  make_plugin(root() / "shell", plugin_manifest("shell", "1", false, "bash"));
  PluginManagerConfig config;
  config.config_home = home();
  config.bundled_root = bundled();
  config.reserved_tool_names = {"bash"};
  PluginManager m(config);
  // Installing also enables the plugin, so from here on its tool "shared" is taken.
  ASSERT_TRUE(m.install((root() / "first").string()));
  // Snapshots taken after the first install, so that the refused ones are compared with a state
  // that is not empty.
  const std::string registry_before = text(registry_file());
  const std::string settings_before = text(settings_file());

  struct Case {
    const char* source;
    std::string error;
  };
  const Case cases[] = {
      {"second", "plugin tool `shared` is defined by both `first@external` and `second@external`"},
      {"shell", "plugin tool `bash` conflicts with a built-in tool name"},
  };
  // A case's source is both the folder name and the plugin name, so the directory it would have
  // been given is that name followed by "-external".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto outcome = m.install((root() / c.source).string());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
    EXPECT_FALSE(fs::exists(installed_root() / (std::string(c.source) + "-external"))) << "nothing is copied";
  }
  EXPECT_EQ(text(registry_file()), registry_before);
  EXPECT_EQ(text(settings_file()), settings_before);
  // The installed copy and the new one have the same id and the same tool, so the check must leave
  // out the plugin being replaced.
  EXPECT_TRUE(m.install((root() / "first").string())) << "reinstalling a plugin never clashes with itself";
  // With the first one disabled, nothing stands in the second's way.
  ASSERT_TRUE(m.disable("first@external"));
  EXPECT_TRUE(m.install((root() / "second").string()));
}

// Checks how the settings file is rewritten from various starting points, and that contents which
// cannot be read are reported and kept.
TEST_F(PluginManagerTest, EnablementWritesTheSettingsFile) {
  auto m = manager();
  EXPECT_EQ(m.enable("nope@external").error().message, "plugin `nope@external` is not installed or discoverable");
  // The built-in plugin needs no install to be enabled, and the settings file is created by this
  // call.
  ASSERT_TRUE(m.enable("example-builtin@builtin"));
  EXPECT_EQ(text(settings_file()), "{\n  \"enabledPlugins\": {\n    \"example-builtin@builtin\": true\n  }\n}");

  struct Case {
    const char* name;
    std::string settings;
    std::string error;  // empty: succeeds
    std::string after;
  };
  const std::string file = settings_file().string();
  // Blank text counts as an empty object, and an enabledPlugins that is not an object is replaced
  // by one. A top-level array or broken JSON is an error, with column 5 being the length of the
  // cut-off text.
  const Case cases[] = {
      {"array", "[1]", "settings file " + file + " must contain a JSON object", "[1]"},
      {"not JSON", "{\"a\":", file + ": EOF while parsing a value at line 1 column 5", "{\"a\":"},
      {"blank", " \n", "", "{\n  \"enabledPlugins\": {\n    \"example-builtin@builtin\": false\n  }\n}"},
      {"string map", R"({"enabledPlugins":"x"})", "",
       "{\n  \"enabledPlugins\": {\n    \"example-builtin@builtin\": false\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One manager serves all four cases, so it has to read the file anew on each call and not keep
    // an earlier version.
    write(settings_file(), c.settings);
    const auto result = m.disable("example-builtin@builtin");
    EXPECT_EQ(result ? "" : result.error().message, c.error);
    EXPECT_EQ(text(settings_file()), c.after) << "a file that does not read is left as it was";
  }
}

// Treating an unreadable registry as empty would lose every record at the next write, so the
// install has to stop with the parse error instead.
TEST_F(PluginManagerTest, ARegistryThatDoesNotReadIsNeverOverwritten) {
  make_plugin(root() / "demo", plugin_manifest("demo", "1.0.0"));
  write(registry_file(), "{\"plugins\": {\"half\"");
  auto m = manager();
  const auto outcome = m.install((root() / "demo").string());
  ASSERT_FALSE(outcome);
  // The text left in the file is 19 characters long, which gives the column.
  EXPECT_EQ(outcome.error().message, registry_file().string() + ": EOF while parsing an object at line 1 column 19");
  EXPECT_EQ(text(registry_file()), "{\"plugins\": {\"half\"");
  // The failure comes before the plugin is enabled, so no settings file appears.
  EXPECT_FALSE(fs::exists(settings_file()));
  // Looking up tools does not fail outright. It reports a single problem, with the same parse
  // error behind a prefix.
  EXPECT_EQ(m.usable_tools().problems, std::vector<std::string>{"plugins not loaded: " + outcome.error().message});
}

// A registry is only a file: a record naming a place outside the install
// root, or reaching it through a link, must never make a removal land there.
TEST_F(PluginManagerTest, RemovalsStayInsideTheInstallRoot) {
  const fs::path outside = root() / "outside";
  fs::create_directories(installed_root());
  // The link is made before its target exists, which POSIX allows; the first write in the loop
  // creates the folder.
  fs::create_directory_symlink(outside, installed_root() / "link");
  struct Case {
    const char* name;
    fs::path install_path;
    bool removed;
  };
  // Of the five paths only the last may be removed. The install root itself is refused too, since
  // deleting it would take all the installed plugins with it.
  const Case cases[] = {
      {"a folder outside", outside / "my-thesis", false},
      {"dot-dot out of the root", installed_root() / ".." / ".." / "outside" / "my-thesis", false},
      {"through a link in the root", installed_root() / "link" / "my-thesis", false},
      {"the root itself", installed_root(), false},
      {"a copy inside", installed_root() / "old-bundled", true},
  };
  // Ten runs: five paths, each tried for a bundled and an external record, because the two kinds
  // are removed by different calls.
  for (const auto& c : cases) {
    for (const std::string kind : {"bundled", "external"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind);
      // Both files are written again for each run, since the last case deletes the copy inside the
      // root.
      write(outside / "my-thesis" / "chapter1.md", "years of work");
      write(installed_root() / "old-bundled" / "plugin.json", "{}");
      const std::string id = "old@" + kind;
      write(registry_file(), R"({"plugins":{")" + id + R"(":{"kind":")" + kind + R"(","id":")" + id +
                                 R"(","name":"old","version":"1","description":"d","install_path":")" +
                                 c.install_path.string() +
                                 R"(","source":{"type":"local_path","path":"/src"},)"
                                 R"("installed_at_unix_ms":1,"updated_at_unix_ms":1}}})");
      // No bundled folder exists in this test, so the sync sees the bundled record as one whose
      // source has vanished.
      auto m = manager();
      // A vanished bundled plugin is removed by the sync; an external one by
      // its uninstall.
      const auto done = kind == "bundled" ? m.sync_bundled_plugins() : m.uninstall(id);
      EXPECT_EQ(done.has_value(), c.removed) << (done ? "" : done.error().message);
      if (!done) {
        EXPECT_NE(done.error().message.find("not inside the plugin install root"), std::string::npos);
      }
      EXPECT_TRUE(fs::exists(outside / "my-thesis" / "chapter1.md"));
      // The link must remain as well: neither the folder it points to nor the link itself may be
      // removed.
      EXPECT_TRUE(fs::is_symlink(installed_root() / "link"));
      // The copy should be gone only when it was the path in the record. In the last case both
      // sides of the || are false, so it must not exist; in the others !c.removed is true, so it
      // must.
      EXPECT_EQ(fs::exists(installed_root() / "old-bundled"), !c.removed || c.install_path != installed_root() / "old-bundled");
    }
  }
}

// An absolute path is kept, one beginning with a dot is joined to the first argument, and a bare
// name goes under the second. ".hidden" shows that the leading dot alone decides, not "./".
TEST(ResolvePluginPath, AbsoluteDotAndHome) {
  EXPECT_EQ(resolve_plugin_path("/ws", "/cfg", "/abs/p"), fs::path("/abs/p"));
  // The dot stays in the result: comparing fs::path values goes element by element and does not
  // normalise.
  EXPECT_EQ(resolve_plugin_path("/ws", "/cfg", "./local"), fs::path("/ws/./local"));
  EXPECT_EQ(resolve_plugin_path("/ws", "/cfg", ".hidden"), fs::path("/ws/.hidden"));
  EXPECT_EQ(resolve_plugin_path("/ws", "/cfg", "mine"), fs::path("/cfg/mine"));

  runtime::RuntimePluginConfig settings;
  settings.enabled_plugins = {{"a@external", true}};
  settings.external_directories = {"./ext", "/abs"};
  settings.install_root = "inst";
  // The same rule is applied to each configured path: "./ext" lands under /ws, "/abs" is unchanged
  // and the bare "inst" goes under /cfg. A registry path that was not set stays unset.
  const auto config = plugin_manager_config(settings, "/ws", "/cfg");
  EXPECT_EQ(config.external_dirs, (std::vector<fs::path>{"/ws/./ext", "/abs"}));
  EXPECT_EQ(config.install_root, fs::path("/cfg/inst"));
  EXPECT_EQ(config.registry_path, std::nullopt);
  EXPECT_EQ(config.enabled_plugins, settings.enabled_plugins);
  // Slash, colon, at sign and backslash each become one dash, so an id always gives a single
  // directory name and cannot add path levels.
  EXPECT_EQ(install_dir_name("a/b:c@d\\e"), "a-b-c-d-e");
}

}  // namespace
}  // namespace plugins
