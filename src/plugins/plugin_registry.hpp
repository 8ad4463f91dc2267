#pragma once

#include <map>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "plugins/definition.hpp"
#include "plugins/plugin_error.hpp"
#include "plugins/plugin_tool.hpp"

// Loaded plugins paired with their enabled state, and the tools the enabled
// ones contribute.
namespace plugins {

/// A listing row.
struct PluginSummary {
  PluginMetadata metadata;
  bool enabled = false;

  bool operator==(const PluginSummary&) const = default;
};

struct RegisteredPlugin {
  PluginDefinition definition;
  bool enabled = false;

  PluginSummary summary() const { return PluginSummary{definition.metadata, enabled}; }
};

/// The settings' entry for the plugin's id when there is one; otherwise an
/// external plugin is disabled and a built-in or bundled one follows its
/// manifest's `defaultEnabled`.
bool is_enabled(const PluginMetadata& metadata, const std::map<std::string, bool>& enabled_plugins);

/// Registered plugins sorted by id (byte order, stable).
struct PluginRegistry {
  std::vector<RegisteredPlugin> plugins;

  /// Registers each definition with its enabled state.
  static PluginRegistry from(std::vector<PluginDefinition> definitions,
                             const std::map<std::string, bool>& enabled_plugins);

  /// The tools of the enabled plugins in registry and manifest order. Each
  /// enabled bundled or external plugin must still pass `validate_plugin`;
  /// a tool name declared by two enabled plugins fails with "plugin tool
  /// `{}` is defined by both `{first id}` and `{second id}`". Disabled
  /// plugins take no part.
  tl::expected<std::vector<PluginTool>, PluginError> aggregated_tools() const;
};

}  // namespace plugins
