/*
 * Exercises how a plugin manifest is found, read, checked and turned into a definition, and how a
 * registry then decides which plugins supply tools. The manifest tests share a fixture that gives
 * each test a fresh temporary directory with an empty plugin folder; they write files there, call
 * the loader and compare exact error texts. The later steps build on the earlier ones: a loaded
 * definition holds resolved paths, which validation checks against the disk again. The registry
 * test touches no files and works from definitions assembled in memory.
 */
#include "plugins/manifest.hpp"

#include <gtest/gtest.h>

#include "plugins/definition.hpp"
#include "plugins/plugin_registry.hpp"
#include "support/files.hpp"

namespace plugins {
namespace {

namespace fs = std::filesystem;

// Holds the temporary directory for one test. GoogleTest builds a new fixture object per test, so
// files written by one test are not seen by the next.
class ManifestTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the bodies may use dir_ without
  // checking it. Only the plugin folder is created; it has no manifest until a test writes one.
  void SetUp() override {
    auto dir = support::TempDir::create("plugin-manifest-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    fs::create_directories(plugin());
  }
  fs::path plugin() const { return dir_->path() / "plug"; }
  // Returns void because ASSERT_TRUE needs a function that does. A failure ends this helper, not
  // the test that called it. Tests pass paths in folders they never created, such as bin or hooks,
  // so they rely on write_file_atomic to make the parent folders.
  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(support::write_file_atomic(path, text));
  }
  // Replaces plugin.json on each call, so one test can load several manifests in turn. The result
  // comes from the directory loader, which means relative paths are checked against the plugin
  // folder.
  tl::expected<PluginManifest, PluginError> load(std::string_view manifest) {
    write(plugin() / "plugin.json", manifest);
    return load_plugin_from_directory(plugin());
  }

  // Optional because TempDir::create can fail, so the value is moved in during SetUp instead of
  // being built with the fixture.
  std::optional<support::TempDir> dir_;
};

// Problems in content are collected, not stopped at the first, and joined with "; " in the order
// name, version, permissions, hooks, lifecycle, tools, commands. Blank counts as empty. An entry
// with no name reports only that: the first command also lacks a description and a command, yet
// gives one message. Tool names are compared after trimming, so " run " and "run" are duplicates.
// The hook scripts/pre.sh is absent too but goes unreported, since it does not start with "./" or
// "../".
TEST_F(ManifestTest, EveryProblemIsListedInOrder) {
  const auto manifest = load(R"({
    "name": " ", "version": "", "description": "d",
    "permissions": ["read", "read", "admin", " "],
    "hooks": {"PreToolUse": ["./missing.sh", "scripts/pre.sh"], "PostToolUse": [""]},
    "lifecycle": {"Shutdown": ["  "]},
    "tools": [
      {"name": " ", "description": "x", "inputSchema": {}, "command": "c"},
      {"name": " run ", "description": "", "inputSchema": "str", "command": "./nope", "requiredPermission": "Read-Only"},
      {"name": "run", "description": "d", "inputSchema": {}, "command": "c"},
      {"name": "t2", "description": "d", "inputSchema": [], "command": " "}],
    "commands": [
      {"name": "", "description": "", "command": ""},
      {"name": "c1", "description": " ", "command": "../gone"},
      {"name": "c1", "description": "d", "command": "x"}]})");
  ASSERT_FALSE(manifest);
  // Paths are joined as text and not normalised, so "./missing.sh" shows up as root +
  // "/./missing.sh". Tidying the path in the loader would change these messages.
  const std::string root = plugin().string();
  EXPECT_EQ(manifest.error().message,
            "plugin manifest name cannot be empty; "
            "plugin manifest version cannot be empty; "
            "plugin manifest permission `read` is duplicated; "
            "plugin manifest permission `admin` must be one of read, write, or execute; "
            "plugin permission value cannot be empty; "
            "hook path `" + root + "/./missing.sh` does not exist; "
            "plugin hook command cannot be empty; "
            "plugin lifecycle command command cannot be empty; "
            "plugin tool name cannot be empty; "
            "plugin tool `run` description cannot be empty; "
            "tool path `" + root + "/./nope` does not exist; "
            "plugin tool `run` inputSchema must be a JSON object; "
            "plugin tool `run` requiredPermission `Read-Only` must be read-only, workspace-write, or "
            "danger-full-access; "
            "plugin tool `run` is duplicated; "
            "plugin tool `t2` command cannot be empty; "
            "plugin tool `t2` inputSchema must be a JSON object; "
            "plugin command name cannot be empty; "
            "plugin command `c1` description cannot be empty; "
            "command path `" + root + "/../gone` does not exist; "
            "plugin command `c1` is duplicated");
}

// Errors of shape, such as a missing field, a repeated key or a wrong type, end reading at once,
// so the message holds a single problem with its position.
TEST_F(ManifestTest, ReaderErrorsComeAlone) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* error;
  };
  // Columns count from 1 and point at the last character read. In the first case the closing brace
  // is character 26, where the missing description becomes certain. In the second, the repeated
  // key "name" fills columns 13 to 18, so 18 is reported.
  const Case cases[] = {
      {"description missing", R"({"name":"a","version":"1"})", "missing field `description` at line 1 column 26"},
      {"name twice", R"({"name":"a","name":"b","version":"1","description":"d"})",
       "duplicate field `name` at line 1 column 18"},
      {"tool key twice", R"({"name":"a","version":"1","description":"d","tools":[{"name":"t","name":"u"}]})",
       "duplicate field `name` at line 1 column 71"},
      {"schema missing", R"({"name":"a","version":"1","description":"d","tools":[{"name":"t","description":"d","command":"c"}]})",
       "missing field `inputSchema` at line 1 column 97"},
      {"wrong type", R"({"name":"a","version":"1","description":"d","defaultEnabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 66"},
  };
  for (const auto& c : cases) {
    // Adds the case name to failure output, as the assertions below are shared. The ASSERT in the
    // loop ends the whole test, so later cases do not run after it fails.
    SCOPED_TRACE(c.name);
    const auto manifest = load(c.manifest);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().message, c.error);
  }
}

// Trimming is selective: tool names and permission values lose their outer spaces, while the
// plugin's own name keeps them. The hook script does not exist, yet loading succeeds, because a
// command without a leading "./" or "../" is not looked up on disk.
TEST_F(ManifestTest, AValidManifestKeepsItsTexts) {
  const auto manifest = load(R"({
    "name": " demo ", "version": "1.0.0", "description": "A demo", "defaultEnabled": true,
    "permissions": ["read", " execute "],
    "hooks": {"PreToolUse": ["scripts/pre.sh"]},
    "tools": [
      {"name": " run ", "description": "Runs", "inputSchema": {"type": "object"}, "command": "python3 main.py",
       "args": ["-v"], "requiredPermission": " read-only "},
      {"name": "other", "description": "Other", "inputSchema": {}, "command": "true"}],
    "commands": [{"name": "c", "description": "d", "command": "x"}]})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->name, " demo ");
  EXPECT_TRUE(manifest->default_enabled);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(manifest->permissions, (std::vector<PluginPermission>{PluginPermission::Read, PluginPermission::Execute}));
  EXPECT_EQ(manifest->hooks.pre_tool_use, std::vector<std::string>{"scripts/pre.sh"});
  ASSERT_EQ(manifest->tools.size(), 2u);
  EXPECT_EQ(manifest->tools[0],
            (PluginToolManifest{"run", "Runs", nlohmann::json{{"type", "object"}}, "python3 main.py", {"-v"},
                                PluginToolPermission::ReadOnly}));
  // The second tool gives no requiredPermission and so gets danger-full-access, not the narrowest
  // level.
  EXPECT_EQ(manifest->tools[1].required_permission, PluginToolPermission::DangerFullAccess);
  EXPECT_EQ(manifest->commands, (std::vector<PluginCommandManifest>{{"c", "d", "x"}}));
}

// The steps build on one another: first no manifest, then only the nested one, then something at
// the direct path as well.
TEST_F(ManifestTest, WhereTheManifestIsFound) {
  const fs::path direct = plugin() / "plugin.json";
  const fs::path nested = plugin() / ".tarvik-plugin" / "plugin.json";
  auto path = plugin_manifest_path(plugin());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "plugin manifest not found at " + direct.string() + " or " + nested.string());

  write(nested, R"({"name":"n","version":"1","description":"d","tools":[
      {"name":"t","description":"d","inputSchema":{},"command":"./bin/t"}]})");
  // The tool's "./bin/t" has to exist or the load below fails. It is placed under the plugin
  // folder, not beside the nested manifest, which fixes the base for relative commands.
  write(plugin() / "bin" / "t", "");
  EXPECT_EQ(plugin_manifest_path(plugin()).value(), nested);
  auto definition = load_plugin_definition(plugin(), PluginKind::External, "src", "external");
  ASSERT_TRUE(definition) << definition.error().message;
  EXPECT_EQ(definition->tools[0].command, plugin().string() + "/./bin/t") << "relative to the plugin, not its folder";

  // A directory named plugin.json is enough for the lookup to choose the direct path, although the
  // nested manifest is still there and valid. The failure appears only on reading, and the loader
  // does not fall back to the nested file. Error 21 is EISDIR on Linux.
  fs::create_directories(direct);
  EXPECT_EQ(plugin_manifest_path(plugin()).value(), direct);
  const auto unreadable = load_plugin_from_directory(plugin());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message,
            "plugin manifest not found at " + direct.string() + ": Is a directory (os error 21)");
}

// Entries starting with "./" are joined to the plugin root, while "echo bare" and "/bin/true" stay
// as written.
TEST_F(ManifestTest, ADefinitionResolvesItsEntriesAndRechecksThem) {
  write(plugin() / "hooks" / "pre.sh", "");
  write(plugin() / "bin" / "run", "");
  write(plugin() / "plugin.json", R"({"name":"demo","version":"2","description":"d",
      "hooks":{"PreToolUse":["./hooks/pre.sh","echo bare"],"PostToolUse":["/bin/true"]},
      "tools":[{"name":"run","description":"Runs","inputSchema":{},"command":"./bin/run","args":["a"],
                "requiredPermission":"workspace-write"}]})");
  auto definition = load_plugin_definition(plugin(), PluginKind::Bundled, "/from/here", "bundled");
  ASSERT_TRUE(definition) << definition.error().message;
  const std::string root = plugin().string();
  // The id is the manifest name, "@" and the last argument of the load call: "demo@bundled". The
  // source "/from/here" is recorded as given, apart from the real root, and the default is false
  // because the manifest does not set it.
  EXPECT_EQ(definition->metadata,
            (PluginMetadata{"demo@bundled", "demo", "2", "d", PluginKind::Bundled, "/from/here", false, plugin()}));
  EXPECT_EQ(definition->hooks.pre_tool_use, (std::vector<std::string>{root + "/./hooks/pre.sh", "echo bare"}));
  EXPECT_EQ(definition->hooks.post_tool_use, std::vector<std::string>{"/bin/true"});
  ASSERT_EQ(definition->tools.size(), 1u);
  const PluginTool& tool = definition->tools[0];
  EXPECT_EQ(tool.plugin_id, "demo@bundled");
  EXPECT_EQ(tool.command, root + "/./bin/run");
  EXPECT_EQ(tool.args, std::vector<std::string>{"a"});
  EXPECT_EQ(tool.required_permission, PluginToolPermission::WorkspaceWrite);
  EXPECT_EQ(tool.root, plugin());
  EXPECT_TRUE(validate_plugin(*definition));

  // The definition in memory is unchanged, so the failure can only come from a new look at the
  // disk.
  fs::remove(plugin() / "bin" / "run");
  const auto gone = validate_plugin(*definition);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "tool path `" + root + "/./bin/run` does not exist");
  // The tool is still missing too, but only the hook is named: validation checks hooks before
  // tools and stops at the first problem, unlike manifest loading, which joins them.
  fs::remove(plugin() / "hooks" / "pre.sh");
  EXPECT_EQ(validate_plugin(*definition).error().message, "hook path `" + root + "/./hooks/pre.sh` does not exist");
}

TEST_F(ManifestTest, PluginDirectoriesInPathOrder) {
  const fs::path dir = dir_->path() / "scan";
  // A folder that does not exist yields an empty list, not an error.
  EXPECT_EQ(discover_plugin_dirs(dir).value(), std::vector<fs::path>{});
  // The text is not JSON, so discovery must go by the manifest's presence alone. The names "a" and
  // "a-b" test the ordering: "-" sorts before "/", so comparing full manifest paths as strings
  // would put "a-b" first.
  for (const char* name : {"a-b", "a", "z"}) write(dir / name / "plugin.json", "not even read");
  write(dir / "nested" / ".tarvik-plugin" / "plugin.json", "{}");
  fs::create_directories(dir / "no-manifest");
  // A manifest directly in the scanned folder makes neither the folder nor the file a plugin; only
  // subfolders count.
  write(dir / "plugin.json", "a file, not a plugin");
  EXPECT_EQ(discover_plugin_dirs(dir).value(),
            (std::vector<fs::path>{dir / "a", dir / "a-b", dir / "nested", dir / "z"}));
}

// Fills in only the fields the registry test needs. The id is moved into the metadata first, so
// the tools copy it from there and not from the emptied parameter.
PluginDefinition plugin_with_tools(std::string id, PluginKind kind, std::vector<std::string> tools,
                                   bool default_enabled = false) {
  PluginDefinition definition;
  definition.metadata.id = std::move(id);
  definition.metadata.kind = kind;
  definition.metadata.default_enabled = default_enabled;
  for (auto& name : tools) {
    PluginTool tool;
    tool.plugin_id = definition.metadata.id;
    tool.definition.name = std::move(name);
    definition.tools.push_back(std::move(tool));
  }
  return definition;
}

// A setting for the plugin's id decides when present. Without one, bundled and builtin plugins
// follow their own default, while an external plugin stays off even if its default is true.
TEST(PluginRegistry, EnabledStateAndToolClashes) {
  struct Case {
    const char* name;
    PluginKind kind;
    bool default_enabled;
    // Empty means no entry in the settings map, which differs from an entry set to false.
    std::optional<bool> setting;
    bool enabled;
  };
  const Case cases[] = {
      {"external without setting", PluginKind::External, true, std::nullopt, false},
      {"external enabled", PluginKind::External, false, true, true},
      {"bundled default", PluginKind::Bundled, true, std::nullopt, true},
      {"bundled disabled by setting", PluginKind::Bundled, true, false, false},
      {"builtin default off", PluginKind::Builtin, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginMetadata metadata;
    metadata.id = "p@x";
    metadata.kind = c.kind;
    metadata.default_enabled = c.default_enabled;
    std::map<std::string, bool> settings;
    if (c.setting) settings["p@x"] = *c.setting;
    EXPECT_EQ(is_enabled(metadata, settings), c.enabled);
  }

  // Definitions are passed out of order on purpose. The registry sorts them by id, giving alpha,
  // beta, delta, gamma, and the plugin indexes used below depend on that.
  const auto registry = [](std::map<std::string, bool> enabled) {
    return PluginRegistry::from({plugin_with_tools("beta@external", PluginKind::External, {"lint", "fmt"}),
                                 plugin_with_tools("alpha@external", PluginKind::External, {"lint"}),
                                 plugin_with_tools("gamma@external", PluginKind::External, {"bash", "gamma_tool"}),
                                 plugin_with_tools("delta@external", PluginKind::External, {"delta_tool"})},
                                enabled);
  };
  const auto names = [](const PluginToolSet& set) {
    std::vector<std::string> out;
    for (const auto& tool : set.tools) out.push_back(tool.plugin_id + " " + tool.definition.name);
    return out;
  };
  const ReservedToolNames reserved = {"bash", "read_file"};
  // Every faulty plugin is left out whole and named; the rest keep their tools.
  const auto all = registry({{"alpha@external", true}, {"beta@external", true}, {"gamma@external", true},
                             {"delta@external", true}});
  EXPECT_EQ(all.plugins[0].definition.metadata.id, "alpha@external");
  // Tools are claimed in id order. Alpha takes "lint" first, so beta is refused and its harmless
  // "fmt" goes with it; gamma loses "gamma_tool" because "bash" is reserved.
  const auto loaded = all.usable_tools(reserved);
  EXPECT_EQ(names(loaded), (std::vector<std::string>{"alpha@external lint", "delta@external delta_tool"}));
  EXPECT_EQ(loaded.problems,
            (std::vector<std::string>{
                "plugin `beta@external` left out: plugin tool `lint` is defined by both `alpha@external` and "
                "`beta@external`",
                "plugin `gamma@external` left out: plugin tool `bash` conflicts with a built-in tool name"}));

  // A disabled plugin claims no names, so beta now keeps "lint". Gamma has no setting and is
  // therefore off, which is why its clash with "bash" is not reported.
  const auto one = registry({{"alpha@external", false}, {"beta@external", true}}).usable_tools(reserved);
  EXPECT_TRUE(one.problems.empty());
  EXPECT_EQ(names(one), (std::vector<std::string>{"beta@external lint", "beta@external fmt"}));

  // Would a plugin load beside the enabled others? Itself never counts.
  const auto some = registry({{"alpha@external", true}, {"delta@external", true}});
  EXPECT_EQ(some.clash_of(all.plugins[1].definition, reserved),
            "plugin tool `lint` is defined by both `alpha@external` and `beta@external`");
  EXPECT_EQ(some.clash_of(all.plugins[3].definition, reserved),
            "plugin tool `bash` conflicts with a built-in tool name");
  EXPECT_EQ(some.clash_of(all.plugins[0].definition, reserved), std::nullopt);
  // Itself means the same id, not the same object: this changed delta still offers "delta_tool",
  // which the enabled delta already has, and no clash results.
  EXPECT_EQ(some.clash_of(plugin_with_tools("delta@external", PluginKind::External, {"delta_tool", "x"}), reserved),
            std::nullopt);

  // The enabled builtin plugin contributes no tools, so being enabled does not imply a non-empty
  // tool set.
  const auto builtin = PluginRegistry::from(builtin_plugins(), {{"example-builtin@builtin", true}});
  ASSERT_EQ(builtin.plugins.size(), 1u);
  EXPECT_TRUE(builtin.plugins[0].enabled);
  EXPECT_EQ(builtin.plugins[0].summary().metadata.version, "0.1.0");
  EXPECT_TRUE(builtin.usable_tools(reserved).tools.empty());
}

}  // namespace
}  // namespace plugins
