#include "acp/acp_mode.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/process_settings.hpp"
#include "engine/prompt.hpp"
#include "orchestrator/front_end.hpp"
#include "orchestrator/state.hpp"
#include "store/session_store.hpp"
#include "support/clock.hpp"
#include "support/process.hpp"
#include "support/strings.hpp"

namespace tarvik {
namespace {

constexpr std::size_t kUiEventCapacity = 256;
constexpr std::size_t kActionCapacity = 64;

struct StoredSessionSetup {
  session_store::SessionStore store;
  std::string session_id;
  std::string conversation_id;
  /// The stored conversation to restore, when the row already existed.
  std::optional<std::string> existing_json;
};

tl::expected<std::optional<StoredSessionSetup>, AcpModeError> open_stored_session(
    const AcpModeOptions& options, const orchestrator::OrchestratorConfig& config) {
  if (!options.session_id || options.session_id->empty()) return std::nullopt;
  auto store = session_store::SessionStore::open_default();
  if (!store) return tl::make_unexpected(AcpModeError{fmt::format("failed to open session store: {}", store.error().message)});
  StoredSessionSetup setup{std::move(*store), *options.session_id,
                           options.conversation_id.value_or(*options.session_id), std::nullopt};
  auto row = setup.store.load_session(setup.session_id);
  if (!row) return tl::make_unexpected(AcpModeError{row.error().message});
  if (*row) {
    // Only the conversation is taken from the row: the ids stay those the
    // command line gave.
    setup.existing_json = std::move((*row)->session_json);
    return setup;
  }
  session_store::NewSession fresh;
  fresh.session_id = setup.session_id;
  fresh.conversation_id = setup.conversation_id;
  fresh.model = options.model;
  fresh.cwd = config.cwd.string();
  fresh.system_prompt = support::join(config.system_prompt, "\n");
  fresh.message_count = 0;
  fresh.session_json = runtime::Session{}.render_json();
  if (auto created = setup.store.create_session(fresh); !created) {
    return tl::make_unexpected(AcpModeError{created.error().message});
  }
  return setup;
}

}  // namespace

tl::expected<void, AcpModeError> run_acp_server(const AcpModeOptions& options,
                                                const runtime::acp_server::ServerIo& io) {
  // A client that goes away must end a write with an error, not the process.
  support::ignore_sigpipe();
  // A front end stopped by a signal takes the commands its tools run along.
  support::stop_groups_on_termination_signals();
  // Standard input and output carry the protocol: no tool may ask there.
  auto ui = support::make_channel<events::UiEvent>(kUiEventCapacity);
  auto actions = support::make_channel<events::Action>(kActionCapacity);

  const auto cwd = runtime::turn_working_dir().value_or(std::filesystem::path("."));
  const auto os = runtime::current_os_name_and_version();
  orchestrator::FrontEndOptions front{cwd, options.model, options.allowed_tools, options.permission_mode,
                                      support::today_utc(), os.name, os.version, false, options.executable};
  auto prepared = orchestrator::prepare_front_end(front);
  if (!prepared) {
    if (prepared.error().kind == orchestrator::FrontEndError::Kind::BlockedWorkspace) {
      fmt::print(io.diagnostics, "[acp] Workspace is blocked by trust policy: {}\n", prepared.error().message);
      std::fflush(io.diagnostics);
      return tl::make_unexpected(AcpModeError{"Blocked workspace"});
    }
    return tl::make_unexpected(AcpModeError{prepared.error().message});
  }
  if (prepared->trust.state != runtime::TrustState::Trusted) {
    fmt::print(io.diagnostics, "[acp] {}\n", runtime::untrusted_workspace_notice(prepared->trust));
    std::fflush(io.diagnostics);
  }

  auto stored = open_stored_session(options, prepared->config);
  if (!stored) return tl::make_unexpected(stored.error());

  orchestrator::AgentOrchestrator orchestrator(std::move(prepared->config), std::move(ui.sender),
                                              std::move(actions.receiver));
  orchestrator.api_server = options.api_server;
  orchestrator.use_mcp_connections(orchestrator::start_workspace_mcp_servers(orchestrator.config, io.diagnostics));
  orchestrator::SharedSession conversation = orchestrator.session;

  std::optional<runtime::acp_server::AcpPersistence> persistence;
  if (*stored) {
    auto& s = **stored;
    // Queued before the loop starts, so it is the first action it reads.
    if (s.existing_json) actions.sender.try_send(events::HydrateSession{std::move(*s.existing_json)});
    persistence = runtime::acp_server::AcpPersistence{std::move(s.store), std::move(s.session_id),
                                                      std::move(s.conversation_id), conversation};
  }

  std::thread loop([&orchestrator] { orchestrator.run(); });
  const auto action_tx = actions.sender;
  auto served = runtime::acp_server::run(std::move(ui.receiver), std::move(actions.sender), std::move(persistence), io);

  // The orchestrator does not outlive the server: closing its input stops
  // every agent it runs, and run() returns once all have been joined.
  action_tx.close();
  loop.join();
  if (!served) {
    fmt::print(io.diagnostics, "[acp] Error: {}\n", served.error().message);
    std::fflush(io.diagnostics);
  }
  return {};
}

}  // namespace tarvik
