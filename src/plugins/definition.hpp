#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "plugins/manifest.hpp"
#include "plugins/plugin_error.hpp"
#include "plugins/plugin_tool.hpp"

// A loaded plugin: its metadata, its hook and lifecycle commands resolved
// against its directory, and its tools ready to run.
namespace plugins {

/// Where a plugin comes from: compiled in, copied from the bundled root, or
/// installed by the user (or found in an external directory).
enum class PluginKind { Builtin, Bundled, External };

/// "builtin", "bundled", "external".
std::string_view plugin_kind_label(PluginKind kind);

struct PluginMetadata {
  /// The manifest name, "@" and a kind label: "demo@external".
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  PluginKind kind = PluginKind::External;
  /// Where it was loaded from: a directory, a git URL or "builtin".
  std::string source;
  bool default_enabled = false;
  /// The plugin directory; none for built-in plugins.
  std::optional<std::filesystem::path> root;

  bool operator==(const PluginMetadata&) const = default;
};

struct PluginDefinition {
  PluginMetadata metadata;
  PluginHooks hooks;
  PluginLifecycle lifecycle;
  std::vector<PluginTool> tools;
};

/// Loads and validates the manifest of `root` and builds its definition:
/// id "{name}@{label}", every command entry resolved against `root`, one
/// tool per manifest tool in order. The manifest's errors are passed on.
tl::expected<PluginDefinition, PluginError> load_plugin_definition(const std::filesystem::path& root, PluginKind kind,
                                                                   std::string source, std::string_view label,
                                                                   PathCheck paths = PathCheck::Now);

/// Repeats the path test on every hook, lifecycle and tool command of a
/// bundled or external plugin with a directory (files may have gone since
/// loading); the first missing one is the error. Built-in plugins pass.
tl::expected<void, PluginError> validate_plugin(const PluginDefinition& plugin);

/// The plugins compiled into the engine: one example scaffold,
/// "example-builtin@builtin", disabled by default and without tools.
std::vector<PluginDefinition> builtin_plugins();

/// The sub-directories (or links to them) of `dir` that hold a manifest, in
/// path order; empty when `dir` does not exist. Manifests are not read.
tl::expected<std::vector<std::filesystem::path>, PluginError> discover_plugin_dirs(const std::filesystem::path& dir);

}  // namespace plugins
