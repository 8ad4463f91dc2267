#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// PluginToolDefinition owns its schema by value, so the full JSON header is
// needed here.
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "plugins/plugin_error.hpp"
#include "support/process.hpp"

// A tool that an enabled plugin declares: offered to the model beside the
// built-in tools and run as a child process of its own when called.
namespace plugins {

/// The level a call of the tool needs, from the manifest's
/// `requiredPermission`.
enum class PluginToolPermission { ReadOnly, WorkspaceWrite, DangerFullAccess };

/// "read-only", "workspace-write", "danger-full-access".
std::string_view tool_permission_label(PluginToolPermission permission);

/// The permission of exactly one of those labels; none for anything else.
std::optional<PluginToolPermission> parse_tool_permission(std::string_view label);

/// What the model is shown of the tool.
struct PluginToolDefinition {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;
};

struct PluginTool {
  std::string plugin_id;
  std::string plugin_name;
  PluginToolDefinition definition;
  /// A path-like command is already resolved against the plugin directory;
  /// anything else is a shell command line.
  std::string command;
  std::vector<std::string> args;
  PluginToolPermission required_permission = PluginToolPermission::DangerFullAccess;
  std::optional<std::filesystem::path> root;  // the plugin directory

  /// Runs the command with `input` as compact JSON on its stdin (written
  /// while its output is read, so neither side can stall the other) and in
  /// TARVIK_TOOL_INPUT, in `root` when there is one, and waits for it without
  /// a time limit. Answers its stdout (invalid UTF-8 replaced, white space
  /// trimmed) when it exits with 0. Fails with the system's text when it
  /// cannot be started, else with "plugin tool `{tool}` from `{plugin id}`
  /// failed for `{command}`: {detail}", the detail being its trimmed stderr
  /// or, when that is empty, "exit status: N" / "signal: N (NAME)".
  tl::expected<std::string, PluginError> execute(const nlohmann::json& input) const;
};

/// The child for `command`: the command itself with `args` when it names an
/// existing file-system entry (relative to the engine's working directory),
/// else `sh -lc command args...`, so the shell sees the first of `args` as $0.
support::Command plugin_command(std::string_view command, const std::vector<std::string>& args);

}  // namespace plugins
