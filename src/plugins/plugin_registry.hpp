#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

/// Tool names no plugin may declare (the engine's built-in tools).
using ReservedToolNames = std::set<std::string, std::less<>>;

/// The tools of the enabled plugins that can run, and one line for every
/// plugin left out, naming it and why.
struct PluginToolSet {
  std::vector<PluginTool> tools;
  std::vector<std::string> problems;
};

/// "plugin `{id}` left out: {reason}", the line that names a plugin that
/// does not load.
std::string left_out_text(std::string_view plugin, std::string_view reason);

/// Registered plugins sorted by id (byte order, stable).
struct PluginRegistry {
  std::vector<RegisteredPlugin> plugins;

  /// Registers each definition with its enabled state.
  static PluginRegistry from(std::vector<PluginDefinition> definitions,
                             const std::map<std::string, bool>& enabled_plugins);

  /// The tools of the enabled plugins in registry and manifest order. An
  /// enabled plugin is left out whole, with one problem line, when it fails
  /// `validate_plugin` (a hook, lifecycle or tool file gone since loading),
  /// declares a name in `reserved` ("plugin tool `{}` conflicts with a
  /// built-in tool name"), or declares a tool that an earlier plugin kept
  /// ("plugin tool `{}` is defined by both `{first id}` and `{second id}`").
  /// One faulty plugin never costs the others their tools. Disabled plugins
  /// take no part.
  PluginToolSet usable_tools(const ReservedToolNames& reserved) const;

  /// Why `candidate` could not load beside the enabled plugins of this
  /// registry other than itself (the same reasons as `usable_tools`); none
  /// when it can. Installing or enabling asks this first.
  std::optional<std::string> clash_of(const PluginDefinition& candidate, const ReservedToolNames& reserved) const;
};

}  // namespace plugins
