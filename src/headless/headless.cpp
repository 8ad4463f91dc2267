#include "headless/headless.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/process_settings.hpp"
#include "discovery/skills.hpp"
#include "engine/prompt.hpp"
#include "headless/pump.hpp"
#include "mcp/connection.hpp"
#include "orchestrator/front_end.hpp"
#include "orchestrator/state.hpp"
#include "support/clock.hpp"
#include "support/fd.hpp"
#include "support/process.hpp"
#include "support/thread_pool.hpp"

namespace tarvik {
namespace {

using McpConnections = std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>>;

constexpr std::size_t kEventCapacity = 256;
constexpr std::size_t kActionCapacity = 64;
constexpr const char* kSessionStartId = "headless";
constexpr const char* kSessionEndReason = "headless_exit";

// The start-up sidebar's routing and activity: fixed, not the router's,
// whose own table comes with later sidebar updates.
nlohmann::json startup_routing() {
  const auto row = [](const char* tier) { return nlohmann::json{{"model", "auto"}, {"tier", tier}}; };
  return {{"explore", row("fast")}, {"research", row("balanced")}, {"code", row("balanced")}, {"write", row("capable")}};
}

nlohmann::json startup_activity() {
  return {{"backgroundTasks", 0}, {"toolCallCount", 0}, {"mcpServers", 0}, {"creditBalance", ""}};
}

// Standard output is the protocol's alone: the protocol keeps a private copy
// of it and descriptor 1 goes to standard error for the run, so a stray
// print anywhere in the process, or a child that inherits descriptor 1,
// lands among the diagnostics instead of corrupting the stream.
class ProtocolOutput {
 public:
  ProtocolOutput() : fd_(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) {
    std::fflush(stdout);
    if (fd_) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~ProtocolOutput() {
    std::fflush(stdout);
    if (fd_) ::dup2(fd_.get(), STDOUT_FILENO);
  }
  ProtocolOutput(const ProtocolOutput&) = delete;
  ProtocolOutput& operator=(const ProtocolOutput&) = delete;

  int fd() const { return fd_ ? fd_.get() : STDOUT_FILENO; }

 private:
  support::UniqueFd fd_;
};

}  // namespace

std::vector<events::UiEvent> startup_events(const api::StartupAccountInfo& account,
                                            const std::filesystem::path& working_dir,
                                            const std::vector<runtime::SkillDefinition>& skills,
                                            const std::vector<const runtime::AgentDefinition*>& agents) {
  std::vector<events::UiEvent> out;
  out.push_back(events::Banner{kHeadlessBannerVersion,
                               account.display_name,
                               account.email,
                               account.organization,
                               account.company_name,
                               account.model,
                               account.credits,
                               working_dir.string(),
                               std::vector<std::string>{"Type a prompt to get started", "Ctrl+E to toggle sidebar",
                                                        "/help for all commands"}});
  out.push_back(events::StatusUpdate{"idle", std::nullopt, 0, std::nullopt, std::nullopt});

  events::SkillsList skill_list;
  for (const auto& skill : skills) {
    skill_list.skills.push_back(
        {skill.name, skill.description, std::string(runtime::definition_source_label(skill.source))});
  }
  out.push_back(std::move(skill_list));

  events::AgentsList agent_list;
  for (const auto* agent : agents) {
    agent_list.agents.push_back({agent->name, agent->description, agent->model.value_or(""),
                                 std::string(runtime::definition_source_label(agent->source)),
                                 agent->effort.value_or(""), agent->allowed_tools.value_or("")});
  }
  out.push_back(std::move(agent_list));

  out.push_back(events::SidebarUpdate{{}, {}, {}, startup_routing(), startup_activity()});
  return out;
}

tl::expected<void, HeadlessError> run_headless(const std::string& model,
                                               const std::optional<std::set<std::string>>& allowed_tools,
                                               runtime::PermissionMode permission_mode,
                                               tools::ExecutablePath executable,
                                               orchestrator::ApiServerStart api_server) {
  support::ignore_sigpipe();
  // A front end stopped by a signal takes the commands its tools run along.
  support::stop_groups_on_termination_signals();
  // Standard input and output are the terminal UI's: a question asked on
  // them would swallow an action line and corrupt the event stream.
  auto event_channel = support::make_channel<events::UiEvent>(kEventCapacity);
  auto action_channel = support::make_channel<events::Action>(kActionCapacity);

  const std::filesystem::path cwd = runtime::turn_working_dir().value_or(std::filesystem::path("."));
  const auto os = runtime::current_os_name_and_version();
  auto setup = orchestrator::prepare_front_end(orchestrator::FrontEndOptions{
      cwd, model, allowed_tools, permission_mode, support::today_utc(), os.name, os.version, true,
      std::move(executable)});
  if (!setup) {
    if (setup.error().kind == orchestrator::FrontEndError::Kind::BlockedWorkspace) {
      fmt::print(stderr, "[headless] Workspace is blocked by trust policy: {}\n", setup.error().message);
      std::fflush(stderr);
      return tl::make_unexpected(HeadlessError{"Blocked workspace"});
    }
    return tl::make_unexpected(HeadlessError{setup.error().message});
  }
  if (setup->trust.state != runtime::TrustState::Trusted) {
    fmt::print(stderr, "[headless] {}\n", runtime::untrusted_workspace_notice(setup->trust));
    std::fflush(stderr);
  }

  ProtocolOutput output;
  auto orchestrator = std::make_unique<orchestrator::AgentOrchestrator>(setup->config, event_channel.sender,
                                                                       std::move(action_channel.receiver));
  // Input that ends is a front end that has finished, not one that died
  // mid-turn: what runs completes and its events go out before the end.
  orchestrator->finish_work_at_input_end = true;
  orchestrator->api_server = std::move(api_server);
  const auto tasks = orchestrator->tasks;

  // One reading of the configuration serves the session hooks and the MCP
  // servers; when it does not load, neither hook runs and no server starts.
  const auto loaded = orchestrator::load_workspace_config(setup->config.cwd, setup->config.workspace_hooks);
  std::optional<runtime::HookRunner> hooks;
  if (loaded) hooks = runtime::HookRunner::from_feature_config(loaded->feature_config);
  if (hooks) hooks->run_session_start(kSessionStartId);

  // The MCP servers start while the account service is asked.
  // Three long tasks for the session: the MCP start, the orchestrator's
  // loop and the watch on its shutdown; emptied (joined) before the
  // session-end hook.
  std::optional<support::ThreadPool> session_work(std::in_place, 3);
  auto mcp_started = std::make_shared<support::OneShotReceiver<McpConnections>>(
      session_work->spawn([&loaded, &config = setup->config] {
        return loaded ? orchestrator::start_workspace_mcp_servers(config, *loaded, stderr) : McpConnections{};
      }));
  const auto account = api::fetch_startup_account_info(model);
  const auto skills = runtime::load_skills(cwd);
  const auto agent_definitions = runtime::load_agent_definitions(cwd);
  for (auto& event : startup_events(account, cwd, skills, runtime::active_agent_definitions(agent_definitions))) {
    event_channel.sender.send(std::move(event));
  }

  // The orchestrator's loop starts once the start-up events are queued, so
  // they come first, and once the MCP servers are up, so the first turn
  // sees their tools; it ends on quit or after the end of input and lets go
  // of its event sender. The pump below starts at once: a server that is
  // slow to answer its handshake must not hold back the start-up events.
  session_work->submit([orchestrator = std::shared_ptr(std::move(orchestrator)), mcp_started]() mutable {
    orchestrator->use_mcp_connections(mcp_started->recv().value_or(McpConnections{}));
    orchestrator->run();
    orchestrator.reset();
  });
  // Once the orchestrator begins to shut down, the pump is told: from then
  // on a front end that has stopped taking output no longer holds up the
  // agents' last events, and with them the shutdown.
  int stop_pipe[2] = {-1, -1};
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) stop_pipe[0] = stop_pipe[1] = -1;
  support::UniqueFd stop_read(stop_pipe[0]);
  session_work->submit([tasks, stop_write = std::make_shared<support::UniqueFd>(stop_pipe[1])] {
    while (!tasks->stopping().wait_for(std::chrono::hours(1))) {
    }
    const char byte = 0;
    if (*stop_write) {
      [[maybe_unused]] auto ignored = ::write(stop_write->get(), &byte, 1);
    }
  });
  // From here the orchestrator's copy is the only sender: the event channel
  // closes when the orchestrator and its workers are done.
  auto events = std::move(event_channel.receiver);
  { [[maybe_unused]] auto startup_sender = std::move(event_channel.sender); }

  tui::headless::PumpIo io{STDIN_FILENO, output.fd(), stderr};
  io.stop_fd = stop_read.get();
  const auto end = tui::headless::run(std::move(events), std::move(action_channel.sender), io);
  if (end == tui::headless::PumpEnd::OutputFailed) {
    // Nobody sees what the agents do any more: stop them rather than let a
    // turn run on unseen.
    tasks->cancel_all();
  }
  session_work.reset();
  if (hooks) hooks->run_session_end(kSessionEndReason);
  return {};
}

}  // namespace tarvik
