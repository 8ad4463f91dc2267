#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// PluginToolManifest owns its schema by value, so the full JSON header is
// needed here.
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "plugins/plugin_error.hpp"
#include "plugins/plugin_tool.hpp"

// A plugin's manifest, "plugin.json" in the plugin directory (or in its
// ".tarvik-plugin" folder): name, version, description, permissions, hook
// and lifecycle commands, tools and commands. Reading validates everything
// and reports every problem at once.
namespace plugins {

enum class PluginPermission { Read, Write, Execute };

/// Command entries as written in the manifest, or resolved (see
/// `resolve_hook_entry`) in a loaded definition. Kept, never run.
struct PluginHooks {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;

  bool operator==(const PluginHooks&) const = default;
};

struct PluginLifecycle {
  std::vector<std::string> init;
  std::vector<std::string> shutdown;

  bool operator==(const PluginLifecycle&) const = default;
};

struct PluginToolManifest {
  std::string name;  // trimmed
  std::string description;
  nlohmann::json input_schema;  // an object
  std::string command;          // as written
  std::vector<std::string> args;
  PluginToolPermission required_permission = PluginToolPermission::DangerFullAccess;

  bool operator==(const PluginToolManifest&) const = default;
};

struct PluginCommandManifest {
  std::string name;
  std::string description;
  std::string command;

  bool operator==(const PluginCommandManifest&) const = default;
};

/// A manifest that passed validation; texts as written unless noted.
struct PluginManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<PluginPermission> permissions;
  bool default_enabled = false;
  PluginHooks hooks;
  PluginLifecycle lifecycle;
  std::vector<PluginToolManifest> tools;
  std::vector<PluginCommandManifest> commands;

  bool operator==(const PluginManifest&) const = default;
};

/// "danger-full-access", the level of a tool that names none.
std::string_view default_tool_permission_label();

/// `root`/plugin.json when anything is there, else
/// `root`/.tarvik-plugin/plugin.json when anything is there; fails with
/// "plugin manifest not found at {first} or {second}".
tl::expected<std::filesystem::path, PluginError> plugin_manifest_path(const std::filesystem::path& root);

/// Whether reading a manifest checks that the files its path-like entries
/// name exist. Discovery defers that test to `validate_plugin`, so that a
/// plugin whose file has gone is still found, named and can be disabled.
enum class PathCheck { Now, Deferred };

/// Finds, reads and validates the manifest of the plugin directory `root`.
/// Fails with the path error above, "plugin manifest not found at {path}:
/// {reason}" when it can't be read, the JSON reader's text (a key missing
/// or given twice, a wrong type, with its position), or every validation
/// problem in manifest order joined by "; ".
tl::expected<PluginManifest, PluginError> load_plugin_from_directory(const std::filesystem::path& root,
                                                                     PathCheck paths = PathCheck::Now);

/// Whether the entry is a path (begins with "./" or "../", or is absolute)
/// rather than a shell command; judged on the text as written.
bool is_path_like(std::string_view entry);

/// Appends at most one problem for the command entry: "plugin {kind}
/// command cannot be empty" for a blank one, "{kind} path `{path}` does not
/// exist" for a path-like one that names nothing.
void validate_command_entry(const std::filesystem::path& root, std::string_view entry, std::string_view kind,
                            std::vector<std::string>& problems);

/// The path test alone for an entry of a loaded plugin: fails with "{kind}
/// path `{path}` does not exist".
tl::expected<void, PluginError> validate_command_path(const std::filesystem::path& root, std::string_view entry,
                                                      std::string_view kind);

/// A path-like entry as the path it names (`root` joined with it unless it
/// is absolute, not normalised: "./x" becomes "{root}/./x"); any other entry
/// unchanged.
std::string resolve_hook_entry(const std::filesystem::path& root, std::string_view entry);

}  // namespace plugins
