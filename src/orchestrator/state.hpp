#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "config/permission_mode.hpp"
#include "discovery/agents_config.hpp"
#include "events/action.hpp"
#include "events/ui_event.hpp"
#include "host/provider_execution.hpp"
#include "orchestrator/registry.hpp"
#include "orchestrator/router.hpp"
#include "orchestrator/shared.hpp"
#include "orchestrator/sidebar.hpp"
#include "orchestrator/steering.hpp"
#include "orchestrator/tasks.hpp"
#include "orchestrator/worker_link.hpp"
#include "support/sync.hpp"
#include "tools/registry.hpp"
#include "tools/subagent_supervisor.hpp"

namespace orchestrator::worker {
struct TurnInputs;
}  // namespace orchestrator::worker

// The orchestrator behind the headless and agent-protocol front ends: its
// configuration, its state, and how a submitted prompt becomes the request
// of one primary run.
namespace orchestrator {

/// Copied whole into every worker turn.
struct OrchestratorConfig {
  std::optional<std::set<std::string>> allowed_tools;  // none: every tool
  std::string model;
  std::filesystem::path cwd;
  std::vector<std::string> system_prompt;
  std::optional<std::string> provider;
  std::optional<std::uint32_t> loop_detection;  // none: 200
  runtime::PermissionMode permission_mode = runtime::PermissionMode::DangerFullAccess;
  /// False in a workspace that is not trusted: the hooks of its own
  /// configuration layers (project and local) do not run, the user's do,
  /// and git runs none of the programs the repository's configuration names.
  bool workspace_hooks = true;
  /// The operating system as the system prompts of sub-agents state it.
  std::string os_name;
  std::string os_version;
  /// The engine's own executable, which process-isolated sub-agents start;
  /// without it they fail to start.
  tools::ExecutablePath executable;
  /// Shown by the configuration screen; none: unlimited.
  std::optional<std::uint32_t> max_turns;
};

/// One primary run: the prompt with its context files, its summary, and the
/// routed model and thinking budget.
struct PrimaryRunContext {
  std::string prompt;
  std::string task_summary;
  std::string model;
  std::optional<std::uint32_t> thinking_budget;
};

/// One question put to the user by a slash command's picker or input.
struct AskUserPrompt {
  std::string question;
  std::optional<std::vector<events::AskUserOption>> options;
  std::optional<std::string> default_value;
  bool allow_free_text = false;
  std::optional<std::string> placeholder;
  bool multi_select = false;

  /// A closed list: only an option's value can come back.
  static AskUserPrompt picker(std::string question, std::vector<events::AskUserOption> options,
                              std::optional<std::string> default_value);
  /// A list the user may filter, or answer with text of their own.
  static AskUserPrompt searchable_picker(std::string question, std::vector<events::AskUserOption> options,
                                         std::optional<std::string> default_value, std::string placeholder);
  /// A text box without options.
  static AskUserPrompt input(std::string question, std::optional<std::string> default_value,
                            std::string placeholder);
};

/// An option with only its value and label.
events::AskUserOption ask_option(std::string value, std::string label);

class AgentOrchestrator;

/// A running HTTP API server; dropping the last handle stops it.
using ApiServerHandle = std::shared_ptr<void>;
/// Starts the engine's HTTP API on `port`, serving on threads of its own;
/// the start's failure as text. Filled in by the program, so that the
/// orchestrator needs no server of its own.
using ApiServerStart = std::function<tl::expected<ApiServerHandle, std::string>(std::uint16_t port)>;

/// The slash-command dispatcher's entry point: handles one command, sending
/// its own replies; may call submit_to_primary and ask_user. It runs on a
/// thread of its own while the event loop keeps delivering answers, and has
/// the orchestrator to itself meanwhile apart from the shared handles.
using SlashCommandHandler = std::function<void(AgentOrchestrator&, const std::string& command)>;

namespace slash {
/// The built-in dispatcher (see orchestrator/slash_dispatch.hpp).
void handle_slash_command(AgentOrchestrator& orchestrator, const std::string& command);
}  // namespace slash

/// Context files longer than this are cut (on a character boundary).
inline constexpr std::size_t kContextFileMaxBytes = 102'400;

class AgentOrchestrator {
 public:
  /// Loads the workspace's agent definitions, routes every tier to the
  /// configured model and sets up the owner of the sub-agents. Sends
  /// nothing and starts nothing.
  AgentOrchestrator(OrchestratorConfig config, support::Sender<events::UiEvent> ui_tx,
                    support::Receiver<events::Action> action_rx);

  /// The request of a primary run for a submitted prompt: an override is
  /// the model unchanged (empty included) with the budget as given; without
  /// one the prompt's category picks the tier and, unless a budget is given,
  /// the effort.
  PrimaryRunContext resolve_primary_request(std::string text, std::optional<std::uint32_t> effort_budget,
                                            std::optional<std::string> model_override) const;

  /// `text` after one block per readable context file ("<context_file
  /// path=...>"). Files that cannot be read or are not UTF-8 are left out.
  std::string augment_prompt_with_context(std::string_view text) const;

  /// Replaces the snapshot's files and routing from the context-file set
  /// and the router; sends nothing.
  void sync_sidebar_snapshot();

  /// Serves the action channel until quit or until the channel is closed,
  /// then stops every agent and sub-agent and joins every thread it
  /// started. Call once.
  void run();

  /// Starts a primary run for the prompt, or queues it as a follow-up while
  /// one runs (refused, with a warning, when 8 wait). Reports everything as
  /// events; returns once the run is started or the prompt queued.
  void submit_to_primary(std::string text, std::optional<std::string> model_override,
                         std::optional<std::uint32_t> effort_budget);

  /// Puts the question to the front end and waits for the answer (at most
  /// the user-wait limit). Returns the answer trimmed; the empty text when
  /// none came in time or the orchestrator is shutting down.
  std::string ask_user(const AskUserPrompt& prompt);

  /// Offers the tools of servers already started (host::build_engine starts
  /// them) to every worker turn, so no turn starts servers of its own.
  void use_mcp_connections(std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections);

  /// Sends one sidebar_update built from the current state.
  void emit_sidebar_update() const;

  /// Hands the decision to the permission prompt waiting under the id.
  void resolve_permission_with(const std::string& request_id, events::PermissionDecision decision);

  /// The inputs of a worker turn of `agent_id` with this orchestrator's
  /// handles; `primary` adds the follow-up state and the sidebar.
  worker::TurnInputs turn_inputs(std::string agent_id, steering::QueuedPrompt prompt, OrchestratorConfig run_config,
                                 SharedSession conversation, support::CancelFlag cancel, bool primary) const;

  OrchestratorConfig config;
  router::ModelRouter router;
  std::vector<runtime::AgentDefinition> agent_definitions;
  Shared<registry::AgentRegistry> registry;
  support::Sender<events::UiEvent> ui_tx;
  support::Receiver<events::Action> action_rx;
  SharedSession session;
  std::unordered_set<std::string> context_files;
  Shared<steering::PrimaryFollowUpState> follow_up;
  Shared<SidebarSnapshot> sidebar;
  /// A second input, for front ends whose agents ask for more agents.
  std::optional<support::Receiver<events::AgentSpawnRequest>> spawn_rx;
  SlashCommandHandler slash_commands = slash::handle_slash_command;
  /// The response style last chosen with /output-style; none until then.
  std::optional<std::string> output_style;
  worker::WorkerLimits limits;
  /// The tools of the MCP servers started for this orchestrator (see
  /// use_mcp_connections); every worker turn offers them.
  std::vector<tools::McpRegisteredTool> mcp_tools;
  std::shared_ptr<TaskSet> tasks = std::make_shared<TaskSet>();
  /// Where the Agent tool of every worker turn starts its sub-agents. A
  /// sub-agent outlives the turn that started it but not the orchestrator:
  /// run() stops it, and joins its thread and child engine, as it ends.
  std::shared_ptr<tools::SubagentSupervisor> subagents;
  /// The provider clients every worker turn of this orchestrator uses: one
  /// connection to the gateway across turns.
  std::shared_ptr<host::ProviderExecutions> providers = std::make_shared<host::ProviderExecutions>();
  /// What the end of the action channel means. False: every agent is
  /// stopped at once, for a client that has gone. True: what runs is let
  /// finish (questions it asks are closed, since no answer can come) and
  /// then the loop ends, for a front end whose input simply ended.
  bool finish_work_at_input_end = false;
  /// What /localai starts the HTTP API server with; empty: no server here.
  ApiServerStart api_server;
  /// The servers /localai started; they serve until the orchestrator ends.
  std::vector<ApiServerHandle> api_servers;

 private:
  void handle(events::Action action);
  /// Stops the agent and reports it failed. Without an id: the primary
  /// agent's running turn, or a message that nothing was running.
  void cancel_agent(const std::optional<std::string>& requested);
  void toggle_context_file(const std::string& path, const std::string& action);
  void change_routing(const std::string& category, const std::string& tier);
  void hydrate_session(const std::string& session_json);
  void run_in_background(const std::string& text);
  void inject_skill(const std::string& command);
  void handle_spawn_request(events::AgentSpawnRequest request);
  /// Starts the chain on its own thread; `done` is called when it ends.
  /// False when the text holds no chain (it went to the primary instead).
  bool start_moe_dispatch(const std::vector<std::string>& commands, std::function<void()> done);
  void start_background_task(std::string agent_id, std::string prompt, std::string summary,
                             std::optional<std::uint32_t> budget, OrchestratorConfig run_config, bool sidebar_at_end,
                             bool loud);
  void start_primary_run(std::string agent_id, PrimaryRunContext context, std::uint64_t run_id);
  void shutdown();
};

/// The permission mode a word names, ASCII case ignored: "ro", "readonly",
/// "read-only"; "ask", "prompt", "default"; "ws", "workspace",
/// "workspace-write"; "full", "yolo", "danger-full-access"; "allow",
/// "allow-all". None for anything else, the empty word included.
std::optional<runtime::PermissionMode> parse_permission_mode(std::string_view word);

}  // namespace orchestrator
