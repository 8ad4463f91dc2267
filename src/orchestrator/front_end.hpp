#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "config/folder_trust.hpp"
#include "config/permission_mode.hpp"
#include "engine/hooks.hpp"
#include "orchestrator/state.hpp"
#include "tools/subagent_supervisor.hpp"

namespace runtime::mcp_bridge {
struct McpConnection;
}  // namespace runtime::mcp_bridge

// What the front ends that put the orchestrator before another program
// (headless JSON lines, the agent protocol) do alike before it runs: judge
// the workspace's trust, build the system prompt, fill the orchestrator's
// configuration, and find the hooks and MCP servers a session may run.
namespace orchestrator {

/// The last system-prompt section of a workspace that is not trusted.
inline constexpr std::string_view kUntrustedWorkspaceNote =
    "Note: This workspace is untrusted. Hooks and skills are disabled. Run /trust to enable.";

struct FrontEndOptions {
  std::filesystem::path cwd;
  std::string model;
  /// When present, the only tools offered to the model.
  std::optional<std::set<std::string>> allowed_tools;
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
  /// Today's date and the operating system, as the system prompt states them.
  std::string today;
  std::string os_name;
  std::string os_version;
  /// Adds "User's IDE: ..." as a section when an editor is detected.
  bool ide_section = false;
  /// The engine's own executable, which process-isolated sub-agents start;
  /// without it they fail to start.
  tools::ExecutablePath executable;
};

/// Why a front end cannot start.
struct FrontEndError {
  enum class Kind { BlockedWorkspace, SystemPrompt };
  Kind kind = Kind::SystemPrompt;
  /// The trust verdict's reason for a blocked workspace; else the
  /// prompt-build error's text.
  std::string message;
};

struct FrontEndSetup {
  runtime::TrustDecision trust;
  /// Ready for AgentOrchestrator: no provider; the workspace's own hooks
  /// left out when it is not trusted; the operating system and executable
  /// for its sub-agents as given.
  OrchestratorConfig config;
};

/// Trust first: a blocked workspace fails before anything is read. Then the
/// system prompt: its sections, the IDE line when asked for and present,
/// and for an untrusted workspace the note last.
tl::expected<FrontEndSetup, FrontEndError> prepare_front_end(const FrontEndOptions& options);

/// The layered configuration of `cwd`; with `workspace_hooks` false (an
/// untrusted workspace) its hooks and MCP servers are those of the user's
/// layers alone.
tl::expected<runtime::RuntimeConfig, runtime::ConfigError> load_workspace_config(const std::filesystem::path& cwd,
                                                                                 bool workspace_hooks);

/// The hook runner of a session's start and end for `config`; none when
/// the configuration does not load (then neither hook runs).
std::optional<runtime::HookRunner> session_hook_runner(const OrchestratorConfig& config);

/// Starts the MCP servers the workspace configures, for
/// AgentOrchestrator::use_mcp_connections; a server that does not start is
/// left out (and may be named on `diagnostics`). None when the
/// configuration does not load.
std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> start_workspace_mcp_servers(
    const OrchestratorConfig& config, std::FILE* diagnostics);

/// The same with the configuration already loaded for `config`.
std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> start_workspace_mcp_servers(
    const OrchestratorConfig& config, const runtime::RuntimeConfig& loaded, std::FILE* diagnostics);

}  // namespace orchestrator
