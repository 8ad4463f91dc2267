#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "repl/command_context.hpp"

// The REPL commands that manage what extends the agent: /agents and /skills
// (listings and scaffolds of definitions), /plugins, and /mcp, which lists
// the configured MCP servers and adds or removes them in the workspace's
// `.tarvik/.mcp.json`. MCP changes take effect in the next process: the
// REPL's runtime never starts MCP servers.
namespace tarvik {

struct ExtensionContext {
  std::filesystem::path cwd;
  /// The user's configuration home (plugins, settings, the user .mcp.json).
  std::filesystem::path config_home;
  /// The workspace's verdict: what its own layers may decide, and whether
  /// plugin commands may use places its settings name.
  runtime::WorkspaceTrust trust = runtime::WorkspaceTrust::Untrusted;
  std::FILE* out = stdout;
};

/// /agents: the shared handler's text. True when the argument asks to
/// create a definition, which the runtime must be rebuilt to load.
CommandResult<bool> run_agents_command(const ExtensionContext& ctx, const std::optional<std::string>& args);
/// /skills: as /agents.
CommandResult<bool> run_skills_command(const ExtensionContext& ctx, const std::optional<std::string>& args);

/// /plugins: the plugin manager's answer; true when the installed or
/// enabled plugins changed and the runtime must be rebuilt. Configuration
/// and plugin errors are returned.
CommandResult<bool> run_plugins_command(const ExtensionContext& ctx, const std::optional<std::string>& action,
                                        const std::optional<std::string>& target);

/// The servers /mcp lists: those of the settings layers, then those of the
/// user's and the workspace's `.mcp.json` under names still free (the
/// workspace's file over the user's), as the next start will see them.
runtime::McpConfigCollection configured_mcp_servers(const runtime::RuntimeConfig& config,
                                                    const std::filesystem::path& cwd,
                                                    const std::filesystem::path& config_home);

/// The /mcp list text for `servers`, in name order.
std::string render_mcp_list(const runtime::McpConfigCollection& servers);

/// /mcp [list | add | create | remove]; the action is matched exactly.
CommandResult<> run_mcp(const ExtensionContext& ctx, const std::optional<std::string>& action,
                        const std::optional<std::string>& rest);
/// /mcp add <name> <command> [args...]: stores a stdio server in the
/// workspace's `.mcp.json`; a file that can't be written is the error.
CommandResult<> mcp_add(const ExtensionContext& ctx, const std::optional<std::string>& rest);

}  // namespace tarvik
