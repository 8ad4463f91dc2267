#pragma once

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "api/client.hpp"
#include "api/provider_kind.hpp"
#include "config/config.hpp"
#include "engine/session.hpp"
#include "host/engine.hpp"
#include "host/provider_execution.hpp"
#include "host/turn_failover.hpp"
#include "orchestrator/state.hpp"
#include "orchestrator/steering.hpp"
#include "orchestrator/worker_link.hpp"
#include "tools/registry.hpp"
#include "tools/subagent_supervisor.hpp"

// One agent's turn on a blocking thread: the prompt, then every follow-up
// queued meanwhile, each run through provider failover on one engine that
// host builds from the configuration read once for the turn.
namespace orchestrator::worker {

using host::ResolvedProviderExecution;

/// A failed turn: its text and the session as the turn left it, every tool
/// call that ran in it.
struct TurnFailure {
  std::string message;
  runtime::Session session;
};

inline constexpr std::uint32_t kAttemptsPerExecution = host::kTurnAttemptsPerExecution;
inline constexpr std::uint64_t kMaxIterations = 100;
inline constexpr std::uint32_t kDefaultLoopDetection = 200;

/// Everything a worker turn is handed.
struct TurnInputs {
  std::string agent_id;
  steering::QueuedPrompt prompt;
  OrchestratorConfig config;
  support::Sender<events::UiEvent> ui_tx;
  Shared<registry::AgentRegistry> registry;
  SharedSession session;
  /// Primary agent only; null for background agents.
  Shared<steering::PrimaryFollowUpState> follow_up;
  Shared<SidebarSnapshot> sidebar;
  /// The agent's cancel handle (the one stored in the registry).
  support::CancelFlag cancel;
  WorkerLimits limits;
  /// The orchestrator's MCP tools, their servers already running.
  std::vector<tools::McpRegisteredTool> mcp_tools;
  /// Where the Agent tool starts sub-agents: the orchestrator's, shared by
  /// every turn. None: Agent calls fail and start nothing.
  std::shared_ptr<tools::SubagentSupervisor> subagents;
  /// The orchestrator's provider clients, kept across its turns so that
  /// they share connections. None: each turn resolves clients of its own.
  std::shared_ptr<host::ProviderExecutions> providers;
};

/// The engine of one turn, built by host from the configuration `config`
/// the turn read once: the orchestrator's MCP tools and sub-agents, the
/// allowed set, the extensions' exclusions and the IDE companion's notice.
tl::expected<host::Engine, host::HostError> build_turn_engine(const TurnInputs& inputs,
                                                              const runtime::RuntimeConfig& config,
                                                              const std::string& model,
                                                              const api::ProviderClient& provider);

/// One prompt as one turn on `engine` from `base`, its model calls failing
/// over through `executions`, three attempts each, counted across the turn:
/// a failed call is asked again with the tool calls that ran before it
/// kept, never run again. Each attempt gets a model client of its own and
/// says its model; retries and switches are reported as "retrying" and
/// "failover" status updates. A turn stopped for a follow-up counts as
/// completed.
tl::expected<runtime::Session, TurnFailure> run_prompt_with_failover(
    const TurnInputs& inputs, const steering::QueuedPrompt& prompt, const runtime::Session& base,
    const host::Engine& engine, const std::vector<ResolvedProviderExecution>& executions);

/// Runs the prompt and then each queued follow-up in turn. Only one run at a
/// time works on a conversation: a second waits for the first to return.
/// The result of each turn is stored into the shared conversation unless
/// the conversation was cleared or restored meanwhile, or the agent was
/// cancelled. Fails with the configuration's error, "no provider
/// credentials configured for model `{}`", kCancelledError, or the last
/// attempt's failure.
tl::expected<void, std::string> run_turn_blocking(const TurnInputs& inputs);

}  // namespace orchestrator::worker
