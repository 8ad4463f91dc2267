/*
 * Checks which plugins get into a tool registry when some declare tools under names that built-in
 * tools already hold. The test lays out plugin folders in a temp directory, points the plugin
 * configuration at them and builds the registry twice with one temporary file as the diagnostics
 * stream. Reading that file once at the end shows both the wording and that the second build added
 * nothing.
 */
#include "tools/plugin_tools.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

// Everything written to `file` so far.
std::string text_of(std::FILE* file) {
  // Flushing puts buffered output into the file, and rewinding makes the read start at the
  // beginning. The position is left at the end.
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, n);
  return out;
}

void write_plugin(const fs::path& dir, const std::string& name, const std::string& tool) {
  // fmt turns each doubled brace into a single one; the two plain pairs take the plugin name and
  // the tool name.
  ASSERT_TRUE(support::write_file_atomic(
      dir / "plugin.json",
      fmt::format(R"({{"name":"{}","version":"1","description":"d","tools":[{{"name":"{}","description":"d",
          "inputSchema":{{"type":"object"}},"command":"true"}}]}})",
                  name, tool),
      {.mode = std::nullopt, .create_parents = true}));
}

// The built-in names, the alias that dispatch also answers among them, are
// closed to plugins; each plugin left out is named once per process, however
// often a front end rebuilds its registry.
TEST(PluginTools, BuiltInNamesAreReservedAndEachProblemIsNamedOnce) {
  auto dir = support::TempDir::create("plugin-tools-test");
  ASSERT_TRUE(dir);
  const fs::path installed = dir->path() / "plugins" / "installed";
  write_plugin(installed / "reader", "reader", "read_file");
  write_plugin(installed / "coder", "coder", "execute_code");
  write_plugin(installed / "good", "good", "good_tool");
  plugins::PluginManagerConfig config;
  config.config_home = dir->path();
  // This directory is never created, so the three installed plugins are the ones to be found.
  config.bundled_root = dir->path() / "no-bundled";
  config.enabled_plugins = {{"reader@external", true}, {"coder@external", true}, {"good@external", true}};

  const auto names = tools::builtin_tool_names();
  EXPECT_TRUE(names.contains("bash") && names.contains("AskUser") && names.contains("execute_code"));

  std::FILE* diagnostics = std::tmpfile();
  ASSERT_NE(diagnostics, nullptr);
  for (int turn = 0; turn < 2; ++turn) {
    const auto registry = tools::registry_with_enabled_plugins(config, diagnostics);
    ASSERT_EQ(registry.plugin_tools().size(), 1u);
    EXPECT_EQ(registry.plugin_tools()[0].definition.name, "good_tool");
  }
  // The coder line comes first although reader was created and enabled before it.
  EXPECT_EQ(text_of(diagnostics),
            "[plugins] plugin `coder@external` left out: plugin tool `execute_code` conflicts with a built-in tool "
            "name\n"
            "[plugins] plugin `reader@external` left out: plugin tool `read_file` conflicts with a built-in tool "
            "name\n");
  std::fclose(diagnostics);
}

}  // namespace
