/*
 * Pairs plugin definitions with their enabled state and works out which of their tools can be
 * offered side by side. The check for one plugin sits in `load_problem`: `usable_tools` asks it
 * for each enabled plugin in registry order, and `clash_of` rebuilds the tool owners from the
 * other plugins and asks it about the candidate. Tools go to the plugin that comes first, so the
 * sort by id in `from` settles who keeps a contested name.
 */
#include "plugins/plugin_registry.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace plugins {

bool is_enabled(const PluginMetadata& metadata, const std::map<std::string, bool>& enabled_plugins) {
  if (auto it = enabled_plugins.find(metadata.id); it != enabled_plugins.end()) return it->second;
  if (metadata.kind == PluginKind::External) return false;
  return metadata.default_enabled;
}

PluginRegistry PluginRegistry::from(std::vector<PluginDefinition> definitions,
                                    const std::map<std::string, bool>& enabled_plugins) {
  PluginRegistry registry;
  for (auto& definition : definitions) {
    // Must run before the move below, which empties the metadata it reads.
    const bool enabled = is_enabled(definition.metadata, enabled_plugins);
    registry.plugins.push_back(RegisteredPlugin{std::move(definition), enabled});
  }
  std::stable_sort(registry.plugins.begin(), registry.plugins.end(), [](const auto& a, const auto& b) {
    return a.definition.metadata.id < b.definition.metadata.id;
  });
  return registry;
}

namespace {

using ToolOwners = std::map<std::string, std::string, std::less<>>;

// Why `plugin` cannot run beside the tools `owners` already hold.
std::optional<std::string> load_problem(const PluginDefinition& plugin, const ReservedToolNames& reserved,
                                        const ToolOwners& owners) {
  // Checked first, so a plugin that is invalid and also clashes reports only the validation
  // message.
  if (auto ok = validate_plugin(plugin); !ok) return std::move(ok.error().message);
  for (const auto& tool : plugin.tools) {
    const std::string& name = tool.definition.name;
    if (reserved.contains(name)) return fmt::format("plugin tool `{}` conflicts with a built-in tool name", name);
    if (auto owner = owners.find(name); owner != owners.end()) {
      return fmt::format("plugin tool `{}` is defined by both `{}` and `{}`", name, owner->second,
                         plugin.metadata.id);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string left_out_text(std::string_view plugin, std::string_view reason) {
  return fmt::format("plugin `{}` left out: {}", plugin, reason);
}

PluginToolSet PluginRegistry::usable_tools(const ReservedToolNames& reserved) const {
  PluginToolSet set;
  ToolOwners owners;
  for (const auto& plugin : plugins) {
    if (!plugin.enabled) continue;
    const std::string& id = plugin.definition.metadata.id;
    if (auto problem = load_problem(plugin.definition, reserved, owners)) {
      set.problems.push_back(left_out_text(id, *problem));
      continue;
    }
    for (const auto& tool : plugin.definition.tools) {
      // Names are recorded only once the whole plugin has passed, so a plugin left out blocks
      // nobody: if `a` and `b` both declare `x` and `a` fails validation, `b` keeps `x`.
      owners.emplace(tool.definition.name, id);
      set.tools.push_back(tool);
    }
  }
  return set;
}

std::optional<std::string> PluginRegistry::clash_of(const PluginDefinition& candidate,
                                                    const ReservedToolNames& reserved) const {
  // Dropping the entry with the candidate's own id lets an update of a registered plugin keep its
  // tool names without clashing with itself. Disabled plugins are copied too, but `usable_tools`
  // skips them.
  PluginRegistry others;
  for (const auto& plugin : plugins) {
    if (plugin.definition.metadata.id != candidate.metadata.id) others.plugins.push_back(plugin);
  }
  ToolOwners owners;
  for (const auto& tool : others.usable_tools(reserved).tools) owners.emplace(tool.definition.name, tool.plugin_id);
  return load_problem(candidate, reserved, owners);
}

}  // namespace plugins
