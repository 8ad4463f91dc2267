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
    const bool enabled = is_enabled(definition.metadata, enabled_plugins);
    registry.plugins.push_back(RegisteredPlugin{std::move(definition), enabled});
  }
  std::stable_sort(registry.plugins.begin(), registry.plugins.end(), [](const auto& a, const auto& b) {
    return a.definition.metadata.id < b.definition.metadata.id;
  });
  return registry;
}

tl::expected<std::vector<PluginTool>, PluginError> PluginRegistry::aggregated_tools() const {
  std::vector<PluginTool> tools;
  std::map<std::string, std::string, std::less<>> owners;
  for (const auto& plugin : plugins) {
    if (!plugin.enabled) continue;
    if (auto ok = validate_plugin(plugin.definition); !ok) return tl::make_unexpected(std::move(ok.error()));
    const std::string& id = plugin.definition.metadata.id;
    for (const auto& tool : plugin.definition.tools) {
      auto [owner, fresh] = owners.try_emplace(tool.definition.name, id);
      if (!fresh) {
        return tl::make_unexpected(PluginError{
            fmt::format("plugin tool `{}` is defined by both `{}` and `{}`", tool.definition.name, owner->second, id)});
      }
      tools.push_back(tool);
    }
  }
  return tools;
}

}  // namespace plugins
