/*
 * Turns a plugin folder into a definition whose commands are resolved against the plugin's root,
 * checks those commands, and finds the folders that hold plugins. The functions share no state and
 * none calls another, so discovering, loading and validating in that order is up to the caller.
 * The built-in plugin is made in code and has no folder.
 */
#include "plugins/definition.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/os_error.hpp"

namespace plugins {

namespace fs = std::filesystem;

// There is no default case, so a compiler can warn when a new kind lacks a label. The last return
// serves values outside the enumerators.
std::string_view plugin_kind_label(PluginKind kind) {
  switch (kind) {
    case PluginKind::Builtin: return "builtin";
    case PluginKind::Bundled: return "bundled";
    case PluginKind::External: return "external";
  }
  return "external";
}

tl::expected<PluginDefinition, PluginError> load_plugin_definition(const fs::path& root, PluginKind kind,
                                                                   std::string source, std::string_view label,
                                                                   PathCheck paths) {
  auto manifest = load_plugin_from_directory(root, paths);
  if (!manifest) return tl::make_unexpected(std::move(manifest.error()));

  PluginDefinition plugin;
  // The id joins name and label: "lint" loaded under the label "external" becomes "lint@external".
  // The name is copied rather than moved because each tool below needs it again.
  plugin.metadata = PluginMetadata{fmt::format("{}@{}", manifest->name, label),
                                   manifest->name,
                                   manifest->version,
                                   manifest->description,
                                   kind,
                                   std::move(source),
                                   manifest->default_enabled,
                                   root};
  // Keeps the entries' order and number, duplicates included.
  const auto resolve_all = [&](const std::vector<std::string>& entries) {
    std::vector<std::string> resolved;
    for (const auto& entry : entries) resolved.push_back(resolve_hook_entry(root, entry));
    return resolved;
  };
  plugin.hooks = PluginHooks{resolve_all(manifest->hooks.pre_tool_use), resolve_all(manifest->hooks.post_tool_use)};
  plugin.lifecycle =
      PluginLifecycle{resolve_all(manifest->lifecycle.init), resolve_all(manifest->lifecycle.shutdown)};
  for (auto& tool : manifest->tools) {
    PluginTool runnable;
    runnable.plugin_id = plugin.metadata.id;
    runnable.plugin_name = manifest->name;
    // The schema can be moved out because the manifest is dropped on return. Of the tool's command
    // line only the command is resolved; its arguments stay as the manifest has them.
    runnable.definition = PluginToolDefinition{tool.name, tool.description, std::move(tool.input_schema)};
    runnable.command = resolve_hook_entry(root, tool.command);
    runnable.args = std::move(tool.args);
    runnable.required_permission = tool.required_permission;
    runnable.root = root;
    plugin.tools.push_back(std::move(runnable));
  }
  return plugin;
}

tl::expected<void, PluginError> validate_plugin(const PluginDefinition& plugin) {
  // With no root there is nothing to check paths against, so such a plugin passes unchecked, as
  // does any built-in one.
  if (plugin.metadata.kind == PluginKind::Builtin || !plugin.metadata.root) return {};
  const fs::path& root = *plugin.metadata.root;
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&plugin.hooks.pre_tool_use, "hook"},
      {&plugin.hooks.post_tool_use, "hook"},
      {&plugin.lifecycle.init, "lifecycle command"},
      {&plugin.lifecycle.shutdown, "lifecycle command"},
  };
  // Stops at the first entry that fails, so one error is reported even when several are wrong.
  // Hooks come before lifecycle commands, and tools last.
  for (const auto& [entries, kind] : lists) {
    for (const auto& entry : *entries) {
      if (auto ok = validate_command_path(root, entry, kind); !ok) return ok;
    }
  }
  for (const auto& tool : plugin.tools) {
    if (auto ok = validate_command_path(root, tool.command, "tool"); !ok) return ok;
  }
  return {};
}

std::vector<PluginDefinition> builtin_plugins() {
  PluginDefinition example;
  example.metadata = PluginMetadata{"example-builtin@builtin",
                                    "example-builtin",
                                    "0.1.0",
                                    "Example built-in plugin scaffold for the plugin system",
                                    PluginKind::Builtin,
                                    "builtin",
                                    false,
                                    std::nullopt};
  return {std::move(example)};
}

// Looks at direct children only and does not search deeper. The order in which a directory is read
// is unspecified, so the result is sorted to be the same on every run.
tl::expected<std::vector<fs::path>, PluginError> discover_plugin_dirs(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Has to come before the general check: a missing folder means no plugins, while any other
  // failure to open it is an error.
  if (ec == std::errc::no_such_file_or_directory) return found;
  const auto io_failure = [&](std::error_code error) {
    return tl::make_unexpected(PluginError{fmt::format("{}: {}", dir.string(), support::os_error_text(error.value()))});
  };
  if (ec) return io_failure(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return io_failure(ec);
    std::error_code type_ec;
    // The separate error code keeps an entry whose type cannot be read from failing the whole
    // scan; it is skipped. Links to directories are followed and count as directories.
    if (!fs::is_directory(it->path(), type_ec)) continue;
    if (plugin_manifest_path(it->path())) found.push_back(it->path());
  }
  // A failed increment sets the iterator to the end, which stops the loop before its own check
  // runs. Without this one, a partly read folder would pass as a complete list.
  if (ec) return io_failure(ec);
  // Path order compares component by component, so "a/b" sorts before "a-b".
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace plugins
