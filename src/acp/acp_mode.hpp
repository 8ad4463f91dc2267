#pragma once

#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "acp/acp_server.hpp"
#include "config/permission_mode.hpp"
#include "orchestrator/state.hpp"
#include "tools/subagent_supervisor.hpp"

// The engine's Agent Client Protocol mode (`tarvik --acp`): editor clients,
// the engine's own process-isolated sub-agents and the children of the
// control socket all start it.
namespace tarvik {

/// The mode's inputs as the command line resolved them.
struct AcpModeOptions {
  std::string model;
  /// Persistence is set up only for a present, non-empty id.
  std::optional<std::string> session_id;
  /// The stored conversation id; the session id when absent.
  std::optional<std::string> conversation_id;
  std::optional<std::set<std::string>> allowed_tools;
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
  /// The engine's own executable, which the model's process-isolated
  /// sub-agents start; without it they fail to start.
  tools::ExecutablePath executable;
  /// What /localai serves the HTTP API with; empty: it cannot.
  orchestrator::ApiServerStart api_server;
};

/// Why the mode could not start; shown as its message.
struct AcpModeError {
  std::string message;
};

/// Prepares the orchestrator (trust verdict, system prompt, the stored
/// session when a session id is given) and serves the protocol on `io`
/// until the server ends. Fails only before the server runs: "Blocked
/// workspace" (after "[acp] Workspace is blocked by trust policy: …" on
/// `io.diagnostics`), the prompt-build error, "failed to open session store:
/// …", the store's error, "serialize empty session: …". A server error is
/// reported as "[acp] Error: …" and the mode still succeeds.
tl::expected<void, AcpModeError> run_acp_server(const AcpModeOptions& options,
                                                const runtime::acp_server::ServerIo& io = {});

}  // namespace tarvik
