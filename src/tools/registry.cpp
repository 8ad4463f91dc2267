/*
 * Merges built-in, plugin and MCP tools into one list for the model and routes a call by name back
 * to the source that owns it. The built-in specs are fetched at each listing, the plugin tools are
 * fixed at construction, and the MCP tools are swapped in by registration. normalize_allowed_tools
 * turns command-line values into a set that the registry does not keep: the caller passes it to
 * definitions and permission_specs, and execution does not consult it.
 */
#include "tools/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "exec/web_client.hpp"
#include "mcp/connection.hpp"
#include "support/utf8.hpp"
#include "tools/agent_tool.hpp"
#include "tools/ask_user.hpp"
#include "tools/catalogue.hpp"
#include "tools/dispatch.hpp"
#include "tools/dispatch_util.hpp"

namespace tools {

namespace {

using runtime::PermissionMode;

// An unset `allowed` admits every name, while a set that is present but empty admits none, so the
// two must stay distinct.
bool admitted(const AllowedTools& allowed, const std::string& name) { return !allowed || allowed->count(name) > 0; }

PermissionMode permission_mode(plugins::PluginToolPermission permission) {
  switch (permission) {
    case plugins::PluginToolPermission::ReadOnly: return PermissionMode::ReadOnly;
    case plugins::PluginToolPermission::WorkspaceWrite: return PermissionMode::WorkspaceWrite;
    case plugins::PluginToolPermission::DangerFullAccess: return PermissionMode::DangerFullAccess;
  }
  // Reached when the value matches none of the cases above; it then asks for full access rather
  // than for too little.
  return PermissionMode::DangerFullAccess;
}

// The pieces of one --allowedTools value: split at commas and at every
// Unicode white-space character, empty pieces dropped, bytes kept as given.
std::vector<std::string_view> split_allowed_value(std::string_view value) {
  return support::split_unicode(value, [](char32_t cp) { return cp == U',' || support::is_unicode_whitespace(cp); });
}

}  // namespace

// No underscore is put between words: " Read-File " becomes "read_file", but "AskUser" becomes
// "askuser", which "ask_user" does not match.
std::string normalize_tool_name(std::string_view name) {
  std::string out(support::trim_unicode(name));
  // Working byte by byte is sound for UTF-8, since the bytes of a multi-byte character are never
  // ASCII letters or dashes.
  for (char& c : out) {
    if (c == '-')
      c = '_';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

tl::expected<GlobalToolRegistry, RegistryError> GlobalToolRegistry::with_plugin_tools(
    std::vector<plugins::PluginTool> plugin_tools) {
  std::set<std::string, std::less<>> builtin;
  for (const auto& spec : mvp_tool_specs()) builtin.emplace(spec.name);
  std::set<std::string, std::less<>> seen;
  for (const auto& tool : plugin_tools) {
    // Names are compared as they stand, not normalised: "my-tool" and "my_tool" may both register,
    // though they share one key in normalize_allowed_tools.
    const std::string& name = tool.definition.name;
    if (builtin.count(name) > 0) {
      return tl::make_unexpected(
          RegistryError{fmt::format("plugin tool `{}` conflicts with a built-in tool name", name)});
    }
    if (!seen.insert(name).second) {
      return tl::make_unexpected(RegistryError{fmt::format("duplicate plugin tool name `{}`", name)});
    }
  }
  return GlobalToolRegistry(std::move(plugin_tools));
}

std::vector<McpRegisteredTool> mcp_registered_tools(
    std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections) {
  std::vector<McpRegisteredTool> out;
  // The pointers must not be null, as each is dereferenced unchecked. A connection without tools
  // adds no entry, so nothing in the result keeps it alive.
  for (const auto& connection : connections) {
    for (const auto& tool : connection->tools) {
      out.push_back(McpRegisteredTool{tool.qualified_name, tool.description, connection->server_name, tool.name,
                                      tool.input_schema, connection});
    }
  }
  return out;
}

// Duplicate names are not refused here: definitions would list both, and execution would reach the
// first. Dropping the old entries also drops their hold on their connections.
void GlobalToolRegistry::register_mcp_tools(std::vector<McpRegisteredTool> tools) { mcp_tools_ = std::move(tools); }

void GlobalToolRegistry::exclude_tools(const std::vector<std::string>& names) {
  // Calls add up, and a name that matches no tool is kept without complaint, so it also hides an
  // MCP tool registered later.
  excluded_tools_.insert(names.begin(), names.end());
}

std::vector<api::ToolDefinition> GlobalToolRegistry::definitions(const AllowedTools& allowed) const {
  std::vector<api::ToolDefinition> out;
  for (auto& spec : mvp_tool_specs()) {
    std::string name(spec.name);
    // Exclusion beats admission: a name in both sets is left out.
    if (!admitted(allowed, name) || excluded_tools_.count(name) > 0) continue;
    // The schema is moved out of the spec, which relies on mvp_tool_specs() handing out a list
    // this loop may use up.
    out.push_back({std::move(name), std::string(spec.description), std::move(spec.input_schema)});
  }
  for (const auto& tool : plugin_tools_) {
    const auto& def = tool.definition;
    if (!admitted(allowed, def.name) || excluded_tools_.count(def.name) > 0) continue;
    // Copied, not moved, because the registry still needs the plugin tool for later calls and
    // listings.
    out.push_back({def.name, def.description, def.input_schema});
  }
  for (const auto& tool : mcp_tools_) {
    if (excluded_tools_.count(tool.qualified_name) > 0) continue;
    out.push_back({tool.qualified_name, tool.description, tool.input_schema});
  }
  return out;
}

std::vector<ToolPermissionSpec> GlobalToolRegistry::permission_specs(const AllowedTools& allowed) const {
  std::vector<ToolPermissionSpec> out;
  for (const auto& spec : mvp_tool_specs()) {
    std::string name(spec.name);
    // An excluded tool keeps its entry, since execution can still run it.
    if (admitted(allowed, name)) out.push_back({std::move(name), spec.required_permission});
  }
  for (const auto& tool : plugin_tools_) {
    if (admitted(allowed, tool.definition.name)) {
      out.push_back({tool.definition.name, permission_mode(tool.required_permission)});
    }
  }
  return out;
}

tl::expected<AllowedTools, RegistryError> GlobalToolRegistry::normalize_allowed_tools(
    const std::vector<std::string>& values) const {
  // An empty optional, not an empty set: admitted reads it as no restriction.
  if (values.empty()) return AllowedTools{};

  std::vector<std::string> accepted;
  for (const auto& spec : mvp_tool_specs()) accepted.emplace_back(spec.name);
  for (const auto& tool : plugin_tools_) accepted.push_back(tool.definition.name);

  // Later entries overwrite earlier ones, so a plugin tool wins over a
  // built-in tool with the same key and the aliases win over both.
  std::map<std::string, std::string> lookup;
  // The key is the normalised name and the value the canonical one, so the result can be compared
  // byte for byte with the names in definitions.
  for (const auto& name : accepted) lookup[normalize_tool_name(name)] = name;
  const std::pair<const char*, const char*> aliases[] = {
      {"read", "read_file"},   {"write", "write_file"}, {"edit", "edit_file"},
      {"glob", "glob_search"}, {"grep", "grep_search"},
  };
  for (const auto& [alias, name] : aliases) lookup[alias] = name;

  std::set<std::string> result;
  for (const auto& value : values) {
    for (const std::string_view piece : split_allowed_value(value)) {
      const auto found = lookup.find(normalize_tool_name(piece));
      if (found == lookup.end()) {
        // The message quotes the piece as typed and lists canonical names, without the aliases.
        // Pieces already accepted are discarded with the failure.
        return tl::make_unexpected(RegistryError{fmt::format(
            "unsupported tool in --allowedTools: {} (expected one of: {})", piece, fmt::join(accepted, ", "))});
      }
      // Different spellings collapse here: "read,Read-File" looks up "read" and "read_file", and
      // both insert "read_file".
      result.insert(found->second);
    }
  }
  // The set is present even when no piece was found: the single value "," leads here with an empty
  // result, which admits no built-in or plugin tool.
  return AllowedTools{std::move(result)};
}

runtime::ToolOutcome GlobalToolRegistry::execute(std::string_view name, nlohmann::json input) const {
  return execute_with_execute_code_overrides(name, std::move(input), nullptr);
}

runtime::ToolOutcome GlobalToolRegistry::execute_with_execute_code_overrides(
    std::string_view name, nlohmann::json input, const ExecuteCodeSandboxOverrides* overrides) const {
  // Built-in names are tested first so that no plugin or MCP tool can stand
  // in for a built-in tool.
  if (name == "Agent" && subagents_) {
    // Without a supervisor the test above fails and the call goes on to the dispatcher below. The
    // input is decoded first, so malformed input starts no sub-agent.
    auto record = from_value<AgentInput>(input);
    if (!record) return tl::make_unexpected(std::move(record.error()));
    return run_agent(std::move(*record), subagents_.get());
  }
  if (name == "AskUser" && protocol_stdio_) {
    return tl::make_unexpected(runtime::ToolError{std::string(kAskUserProtocolRefusal)});
  }
  // The overrides reach this branch alone; plugin and MCP tools run without them.
  if (find_builtin_tool(name)) return execute_tool_with_execute_code_overrides(name, std::move(input), overrides);

  for (const auto& tool : plugin_tools_) {
    // with_plugin_tools has refused duplicates, so at most one entry can match.
    if (tool.definition.name != name) continue;
    auto out = tool.execute(input);
    if (!out) return tl::make_unexpected(runtime::ToolError{std::move(out.error().message)});
    return std::move(*out);
  }

  for (const auto& tool : mcp_tools_) {
    if (tool.qualified_name != name) continue;
    if (tool.connection) {
      // The server is called with its own name for the tool, not the qualified one the model used:
      // a tool `t` of server `s` is called as "mcp__s__t" but sent as "t".
      auto out = runtime::mcp_bridge::call_tool(*tool.connection, tool.tool_name, input, tool_call_cancel());
      if (!out) return tl::make_unexpected(runtime::ToolError{std::move(out.error())});
      return std::move(*out);
    }
    return tl::make_unexpected(runtime::ToolError{fmt::format(
        "MCP tool '{}' (server: {}) is registered but no active connection is available. Check that the MCP "
        "server '{}' is running.",
        tool.tool_name, tool.server_name, tool.server_name)});
  }

  return tl::make_unexpected(runtime::ToolError{fmt::format("unsupported tool: {}", name)});
}

}  // namespace tools
