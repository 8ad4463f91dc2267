#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "api/client.hpp"
#include "config/config.hpp"
#include "config/folder_trust.hpp"
#include "config/permission_mode.hpp"
#include "config/turn_roots.hpp"
#include "engine/conversation.hpp"
#include "engine/hooks.hpp"
#include "host/subagent.hpp"
#include "tools/registry.hpp"
#include "tools/subagent_supervisor.hpp"

// Wiring an engine for a front end: the system prompt, the layered
// configuration, the tool registry, the provider client and the permission
// policy, built the same way for every front end. A front end adds only what
// is its own: how model text and tool activity are shown, and who answers a
// permission prompt.
namespace runtime::mcp_bridge {
struct McpConnection;
}  // namespace runtime::mcp_bridge

namespace host {

/// What could not be built; shown as its message.
struct HostError {
  std::string message;
};

/// What a front end asks of an engine.
struct EngineOptions {
  /// Where the system prompt and the configuration are read from.
  std::filesystem::path cwd;
  std::string model;
  /// When present, the only tools offered to the model.
  std::optional<std::set<std::string>> allowed_tools;
  /// Appended as the last system-prompt section when present.
  std::optional<std::string> extra_system_prompt;
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
  /// Today's date and the operating system, as the system prompt states them.
  std::string today;
  std::string os_name;
  std::string os_version;
  /// No conversation holds the terminal: standard input and output carry
  /// the front end's protocol, or only a one-shot run's answer. AskUser then
  /// never asks on the terminal, in this engine or its sub-agents.
  bool protocol_mode = false;
  /// The engine's own executable, which process-isolated sub-agents start;
  /// without it they fail to start.
  tools::ExecutablePath executable;
  /// The system-prompt sections to use as they are, instead of building
  /// them (a front end that reads its prompt once and rebuilds engines).
  std::optional<std::vector<std::string>> system_prompt;
  /// Start the configured MCP servers and offer their tools.
  bool start_mcp_servers = true;
  /// Look for plugins where the configuration's plugin settings say
  /// (external directories, install root, registry, bundled root) instead
  /// of only in their default places under the configuration home.
  bool plugins_from_settings = false;
  /// The folders the engine reads its instruction files, rules, skills,
  /// extensions and memory from (their workspace is `cwd`); none: the
  /// user's own (`runtime::users_roots`). A hosted turn gives its folder
  /// alone.
  std::optional<runtime::TurnRoots> roots;
  /// The caller's verdict on `cwd`, instead of the folder's own trust: a
  /// server turn's folder is Untrusted whatever the user's lists say. A
  /// blocked folder stays blocked.
  std::optional<runtime::WorkspaceTrust> workspace_trust;
  /// The layered configuration as the caller read it, instead of reading it
  /// again (a caller that reads it once per turn and builds from that).
  std::optional<runtime::RuntimeConfig> config;
  /// The provider client to use instead of making one for `model` (a caller
  /// that resolved its candidates itself, or keeps one client across turns).
  std::optional<api::ProviderClient> provider;
  /// MCP tools whose servers the caller runs: registered as they are, and
  /// no server is started.
  std::optional<std::vector<tools::McpRegisteredTool>> mcp_tools;
  /// Offer the IDE companion's server with the configured ones when the
  /// environment has one; its detection is an engine notice.
  bool ide_companion = false;
  /// The sub-agent supervisor to share instead of making one; a present
  /// null one makes Agent calls fail and start nothing.
  std::optional<std::shared_ptr<tools::SubagentSupervisor>> subagents;
  /// Only this engine's sub-agents have nobody to ask: a one-shot run asks
  /// its own questions on the terminal, but a sub-agent's question would
  /// land in the middle of the run's answer.
  bool subagents_without_terminal = false;
  /// Where the configured hooks of this engine's turns start. Default: the
  /// folder the process holds, the workspace of a command-line front end.
  /// A server turn gives the server's own folder and names its turn's
  /// folder: the hooks are the operator's, the folder a tenant's.
  runtime::HookFolder hook_folder;
};

/// Something found while building that the front end may show: an
/// extension's MCP server refused ("warning"), the IDE companion ("info").
struct EngineNotice {
  std::string text;
  std::string level;
};

/// The parts of one engine. The turn engine made by `start_conversation`
/// refers to the model client and tool executor it is given, and those to
/// the registry and provider here: keep this value alive while they run.
struct Engine {
  std::vector<std::string> system_prompt;
  runtime::RuntimeConfig config;
  tools::GlobalToolRegistry registry;
  api::ProviderClient provider;
  std::optional<std::set<std::string>> allowed_tools;
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
  /// The threads of the sub-agents the Agent tool starts, shared with the
  /// registry. The last holder to let go stops and joins them, so none
  /// outlives the engine; `subagents->shutdown()` does so at once.
  std::shared_ptr<tools::SubagentSupervisor> subagents;

  /// The MCP servers that started; the registry's MCP tools call them. A
  /// stdio server stops (its process group killed and reaped) when the last
  /// holder, this engine or a copy of its registry, is gone.
  std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> mcp_connections;
  std::vector<EngineNotice> notices;
  /// The workspace's trust as judged when the engine was built; where it
  /// is not Trusted, `config` holds the user's hooks and MCP servers only
  /// (unless the caller handed in a configuration it read itself).
  runtime::TrustDecision trust;
  /// The working directory the engine was built for (`EngineOptions::cwd`).
  /// Its turns read settings and keep the workspace memory file there, not
  /// wherever the process happens to be.
  std::filesystem::path cwd;
  /// The folders the engine was built from (`EngineOptions::roots`, with
  /// `cwd` as workspace); its turns look for skills and memory there.
  runtime::TurnRoots roots;
  /// Where its turns' hooks start (`EngineOptions::hook_folder`).
  runtime::HookFolder hook_folder;

  /// The definitions offered to the model: the allowed tools only.
  std::vector<api::ToolDefinition> tool_definitions() const;
  /// The active mode with each registered tool's required level.
  runtime::PermissionPolicy permission_policy() const;
  /// The turn layers (memory, skills, compaction...) working in `cwd`.
  runtime::TurnMiddlewareChain turn_middleware() const;
  /// A turn engine over `session` with this engine's prompt, policy and
  /// hooks, its turn layers working in `cwd`.
  runtime::ConversationRuntime start_conversation(runtime::Session session, runtime::ApiClient& client,
                                                  runtime::ToolExecutor& executor) const;
};

/// Builds every part; fails with the display text of the first that could
/// not be built (system prompt, configuration, plugin tools, tool registry,
/// provider client), or "Workspace is blocked by trust policy: <reason>".
/// The workspace's trust is judged first (`Engine::trust`); an untrusted
/// workspace's own hooks and MCP servers are left out. The registry holds
/// the built-in tools, the tools of the enabled plugins, found where the configuration home keeps them, and
/// the tools of the MCP servers that started (`mcp_servers_for`) or were
/// handed in; a server that does not start is left out, never an error. The
/// tools the workspace's extensions exclude are left out in every front end.
///
/// This is the seam every front end builds on, the HTTP server included. A
/// front end asks for an engine here (a hosted turn passes its configuration,
/// allowed set and provider client in `EngineOptions`), then supplies two
/// thin sinks that only show what happens:
///  - a model client: requests from `build_message_request`
///    (host/agent_client.hpp) with `tool_definitions()`, streamed through
///    `Engine::provider`, the reply folded by `host::ReplyFolder`
///    (host/reply_folder.hpp) with the front end's `ReplySink`;
///  - a tool executor deriving from `host::GatedToolExecutor`
///    (host/tool_runner.hpp) with `allowed_tools`: the gate refuses what
///    must not run, masks output and runs batches side by side in the
///    caller's hosted context.
/// `start_conversation` joins them to the turn engine; failover candidates
/// come from `host::ProviderExecutions` (host/provider_execution.hpp).
tl::expected<Engine, HostError> build_engine(const EngineOptions& options);

/// The MCP servers a workspace configures: those of the settings layers,
/// then the `.mcp.json` servers (user, then project) under names still free,
/// then the servers of its extensions under names still free. With
/// `workspace_trusted` false the project's `.mcp.json` and the workspace's
/// extensions add none (`config` is expected to hold the user's servers
/// only, as `ConfigLoader::load` gives it untrusted). An extension server
/// that is refused is named on `diagnostics`.
runtime::McpConfigCollection mcp_servers_for(const std::filesystem::path& cwd, const runtime::RuntimeConfig& config,
                                             bool workspace_trusted, std::FILE* diagnostics);

/// Where the MCP servers of the workspace `cwd` start: in it when it is
/// trusted (none: the engine's own folder); otherwise in the configuration
/// home, or in "/" when that lies inside the workspace.
std::optional<std::filesystem::path> mcp_start_folder(const std::filesystem::path& cwd, bool workspace_trusted);

/// A thread-isolated sub-agent's run: an engine built here with the job's
/// prompt and tools (see host/subagent.hpp). Runs `job` to the end of one
/// turn and records it as "completed" with the
/// text of the turn's last assistant message. Fails with the provider
/// client's error (no credentials), the turn's error (a model call failed,
/// "conversation loop exceeded the maximum number of iterations", or the
/// stop text once `stop` is set) or the failed store write; the caller
/// records the failure.
tl::expected<void, std::string> run_agent_job(const tools::AgentJob& job, const SubagentRunOptions& options,
                                              const tools::StopFlag& stop);

/// An owner of sub-agent threads that run `run_agent_job`; the prompt of
/// each sub-agent states the date `today` gives and the operating system.
/// Process-isolated sub-agents start `executable`.
std::shared_ptr<tools::SubagentSupervisor> make_subagent_supervisor(SubagentRunOptions options,
                                                                    std::function<std::string()> today,
                                                                    std::string os_name, std::string os_version,
                                                                    tools::ExecutablePath executable = {});

}  // namespace host
