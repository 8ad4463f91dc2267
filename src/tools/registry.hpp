#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// McpRegisteredTool owns its schema by value, so the full JSON header is
// needed here.
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api/types.hpp"
#include "plugins/plugin_tool.hpp"
#include "engine/tool_outcome.hpp"
#include "config/permission_mode.hpp"

// The one table of every tool a turn may offer the model: the built-in
// catalogue, the tools of enabled plugins and those of connected MCP servers,
// less the names an extension asked to leave out. Each front end builds one
// for its conversation or turn. Names are compared byte for byte everywhere
// except in the --allowedTools values.
namespace runtime::mcp_bridge {
struct McpConnection;
}  // namespace runtime::mcp_bridge

namespace tools {

struct ExecuteCodeSandboxOverrides;
class SubagentSupervisor;

/// One tool of a connected MCP server.
struct McpRegisteredTool {
  std::string qualified_name;  // "mcp__{server}__{tool}", the name the model calls
  std::string description;     // empty when the server gave none
  std::string server_name;
  std::string tool_name;
  nlohmann::json input_schema;
  /// The live server the calls go to; none answers the no-connection text.
  /// Shared by the tools of one server and by copies of the registry, so
  /// the server stops when the last of them is gone.
  std::shared_ptr<runtime::mcp_bridge::McpConnection> connection = nullptr;
};

/// One registered tool per tool of each connection, in connection order,
/// each holding its connection.
std::vector<McpRegisteredTool> mcp_registered_tools(
    std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections);

/// Canonical tool names a turn may use; none means no restriction.
using AllowedTools = std::optional<std::set<std::string>>;

struct ToolPermissionSpec {
  std::string name;
  runtime::PermissionMode required = runtime::PermissionMode::DangerFullAccess;

  bool operator==(const ToolPermissionSpec&) const = default;
};

struct RegistryError {
  std::string message;
};

class GlobalToolRegistry {
 public:
  /// A registry of the built-in tools and `plugin_tools`, with no MCP tools
  /// and no exclusions. Fails with "plugin tool `{}` conflicts with a
  /// built-in tool name" or "duplicate plugin tool name `{}`" (the conflict
  /// is checked first).
  static tl::expected<GlobalToolRegistry, RegistryError> with_plugin_tools(
      std::vector<plugins::PluginTool> plugin_tools);

  /// Replaces the MCP tools with `tools`.
  void register_mcp_tools(std::vector<McpRegisteredTool> tools);
  /// Agent calls start their sub-agents on `supervisor`, which this
  /// registry (and its copies) keep alive. Without one, Agent calls fail
  /// with the spawn-failure text and start nothing.
  void run_subagents_on(std::shared_ptr<SubagentSupervisor> supervisor) { subagents_ = std::move(supervisor); }
  /// Whether the process's standard input and output carry a front end's
  /// protocol for the callers of this registry: AskUser is then refused
  /// with kAskUserProtocolRefusal instead of asking on the terminal. Copies
  /// keep the setting; other registries in the same process are not
  /// affected.
  void set_protocol_stdio(bool on) { protocol_stdio_ = on; }
  bool protocol_stdio() const { return protocol_stdio_; }
  /// Leaves these names out of `definitions` from now on.
  void exclude_tools(const std::vector<std::string>& names);

  /// Built-in, then plugin, then MCP tools, without the excluded names.
  /// `allowed` filters the built-in and plugin tools only; MCP tools are
  /// always offered.
  std::vector<api::ToolDefinition> definitions(const AllowedTools& allowed) const;

  /// The level each built-in and plugin tool needs (filtered by `allowed`,
  /// exclusions ignored). MCP tools have no entry, so the permission policy
  /// treats them as needing full access.
  std::vector<ToolPermissionSpec> permission_specs(const AllowedTools& allowed) const;

  /// The canonical names behind the --allowedTools values: each value split
  /// at commas and white space, each piece looked up case-, dash- and
  /// blank-insensitively among the built-in and plugin names (a plugin wins
  /// over a built-in with the same key) and the aliases read, write, edit,
  /// glob and grep. No values give none (no restriction); values with no
  /// pieces give an empty set. Fails at the first unknown piece with
  /// "unsupported tool in --allowedTools: {piece} (expected one of: {names})".
  tl::expected<AllowedTools, RegistryError> normalize_allowed_tools(const std::vector<std::string>& values) const;

  /// `execute_with_execute_code_overrides` without overrides.
  runtime::ToolOutcome execute(std::string_view name, nlohmann::json input) const;

  /// Runs a built-in tool (`execute_code` counting as ExecuteCode) through
  /// the dispatcher, else the first plugin tool of that name, else the first
  /// MCP tool of that name on its server (its result text, or its error
  /// text as the tool error). An MCP tool without a connection fails with
  /// the no-connection text, any other name with "unsupported tool: {name}".
  /// Excluded names still run. The input is the tool's (see `ToolRunner`).
  runtime::ToolOutcome execute_with_execute_code_overrides(std::string_view name, nlohmann::json input,
                                                           const ExecuteCodeSandboxOverrides* overrides) const;

  const std::vector<plugins::PluginTool>& plugin_tools() const { return plugin_tools_; }
  const std::vector<McpRegisteredTool>& mcp_tools() const { return mcp_tools_; }
  const std::set<std::string>& excluded_tools() const { return excluded_tools_; }

 private:
  explicit GlobalToolRegistry(std::vector<plugins::PluginTool> plugin_tools) : plugin_tools_(std::move(plugin_tools)) {}

  std::vector<plugins::PluginTool> plugin_tools_;
  std::vector<McpRegisteredTool> mcp_tools_;
  std::set<std::string> excluded_tools_;
  std::shared_ptr<SubagentSupervisor> subagents_;
  bool protocol_stdio_ = false;
};

/// The lookup key of an --allowedTools piece: Unicode white space trimmed,
/// "-" turned into "_", ASCII letters lower-cased.
std::string normalize_tool_name(std::string_view name);

}  // namespace tools
