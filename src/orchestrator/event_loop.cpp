#include "orchestrator/state.hpp"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/json.hpp"
#include "orchestrator/labels.hpp"
#include "support/overloaded.hpp"

// The event loop: one action at a time, in arrival order. While a slash
// command or a command chain is awaited, answers to the questions it (or its
// agents) asked are delivered at once and every other action is held until
// it has finished. A quit is held like the rest, so that what was sent
// before it is not lost.
namespace orchestrator {
namespace {

// The loop's one input: the front end's actions and spawn requests, merged
// by pump threads, and the end of the command being awaited.
struct CommandFinished {};
struct InputClosed {};
using LoopInput = std::variant<events::Action, events::AgentSpawnRequest, CommandFinished, InputClosed>;

constexpr std::size_t kInboxCapacity = 64;

events::SystemMessage info(std::string text) { return {std::move(text), "info"}; }
events::SystemMessage warning(std::string text) { return {std::move(text), "warning"}; }

bool is_answer(const events::Action& action) {
  return std::holds_alternative<events::PermissionResponse>(action) ||
         std::holds_alternative<events::ModifyToolArgs>(action) ||
         std::holds_alternative<events::AskUserResponse>(action);
}

template <class T>
std::thread pump(support::Receiver<T> from, support::Sender<LoopInput> to, bool report_close) {
  return std::thread([from = std::move(from), to = std::move(to), report_close] {
    while (auto value = from.recv()) {
      if (!to.send(LoopInput(std::move(*value)))) return;
    }
    if (report_close) to.send(InputClosed{});
  });
}

}  // namespace

void AgentOrchestrator::resolve_permission_with(const std::string& request_id, events::PermissionDecision decision) {
  std::lock_guard lock(registry->mu);
  registry->value.resolve_permission(request_id, std::move(decision));
}

void AgentOrchestrator::run() {
  sync_sidebar_snapshot();
  emit_sidebar_update();

  auto [inbox_tx, inbox_rx] = support::make_channel<LoopInput>(kInboxCapacity);
  std::vector<std::thread> pumps;
  pumps.push_back(pump(action_rx, inbox_tx, true));
  // A closed spawn channel just stops that input; actions go on.
  if (spawn_rx) pumps.push_back(pump(*spawn_rx, inbox_tx, false));

  std::deque<LoopInput> held;
  bool awaiting = false;
  // A slash command changes the orchestrator's settings on its own thread;
  // a spawn request copies them, so it waits for the command as actions do.
  bool awaiting_command = false;
  const auto finished = [tx = inbox_tx] { tx.send(CommandFinished{}); };

  bool stop = false;
  bool input_ended = false;
  // A quit waits among the held actions; it, not the end of input that
  // usually follows it, ends the loop once they have run.
  bool quit_held = false;
  while (!stop) {
    // After the end of input, a command still awaited may yet hand work to
    // the primary agent, and held actions are still handled, in order.
    if (input_ended && !awaiting && held.empty()) break;
    LoopInput input = CommandFinished{};
    if (!awaiting && !held.empty()) {
      input = std::move(held.front());
      held.pop_front();
    } else if (auto next = inbox_rx.recv()) {
      input = std::move(*next);
    } else {
      break;
    }
    std::visit(support::overloaded{
                   [&](events::Action& action) {
                     if (std::holds_alternative<events::Quit>(action) && awaiting_command) {
                       // What was sent before the quit still runs, in order:
                       // the quit waits its turn behind it. A picker the
                       // command waits on can have no answer any more, so it
                       // is given up now, and the command changes nothing.
                       // (A command chain's agent runs are not waited for:
                       // a quit ends them at once.)
                       {
                         std::lock_guard lock(registry->mu);
                         registry->value.close_answers();
                       }
                       held.push_back(std::move(action));
                       quit_held = true;
                     } else if (std::holds_alternative<events::Quit>(action)) {
                       stop = true;
                     } else if (awaiting && !is_answer(action)) {
                       held.push_back(std::move(action));
                     } else if (auto* slash = std::get_if<events::SlashCommand>(&action)) {
                       awaiting_command = awaiting = tasks->spawn(support::CancelFlag{}, [this, command = std::move(slash->command),
                                                                       finished] {
                         try {
                           slash_commands(*this, command);
                         } catch (...) {
                           std::fputs("[orchestrator] slash command failed\n", stderr);
                         }
                         finished();
                       });
                     } else if (auto* moe = std::get_if<events::MoeDispatch>(&action)) {
                       awaiting = start_moe_dispatch(moe->commands, finished);
                     } else {
                       handle(std::move(action));
                     }
                   },
                   [&](events::AgentSpawnRequest& request) {
                     if (awaiting_command) {
                       held.push_back(std::move(request));
                     } else {
                       handle_spawn_request(std::move(request));
                     }
                   },
                   [&](CommandFinished&) { awaiting = awaiting_command = false; },
                   [&](InputClosed&) {
                     if (quit_held) return;
                     if (!finish_work_at_input_end) {
                       stop = true;
                       return;
                     }
                     input_ended = true;
                     std::lock_guard lock(registry->mu);
                     registry->value.close_answers();
                   },
               },
               input);
  }

  // Pumps first: nothing further is read once the loop has decided to end.
  inbox_rx.close();
  action_rx.close();
  if (spawn_rx) spawn_rx->close();
  for (auto& thread : pumps) thread.join();
  if (input_ended) tasks->wait_all();
  shutdown();
}

void AgentOrchestrator::shutdown() {
  {
    std::lock_guard lock(registry->mu);
    std::vector<std::string> ids;
    for (const auto& [id, agent] : registry->value.agents()) ids.push_back(id);
    for (const auto& id : ids) registry->value.abort_agent(id);
  }
  tasks->shutdown();
  // No command is left that could start another, and the servers must not
  // outlive the orchestrator whose front end started them.
  api_servers.clear();
  // Last, once no turn is left that could start another: a sub-agent may
  // not outlive the engine whose turn started it.
  if (subagents) subagents->shutdown();
}

void AgentOrchestrator::handle(events::Action action) {
  std::visit(
      support::overloaded{
          [&](events::SubmitPrompt& a) {
            submit_to_primary(std::move(a.text), std::move(a.model_override), a.effort_budget);
          },
          [&](events::PermissionResponse& a) {
            resolve_permission_with(a.request_id,
                                    a.allow ? events::PermissionDecision(events::AllowTool{})
                                            : events::PermissionDecision(events::DenyTool{}));
          },
          [&](events::ModifyToolArgs& a) {
            resolve_permission_with(a.request_id, events::AllowWithArgs{std::move(a.new_args)});
          },
          [&](events::CancelAgent& a) { cancel_agent(a.agent_id); },
          [&](events::SlashCommand&) {},  // awaited by run()
          [&](events::UpdateModel& a) {
            config.model = a.model;
            config.provider = std::move(a.provider);
            router = router::ModelRouter::from_default_model(a.model);
            sync_sidebar_snapshot();
            emit_sidebar_update();
          },
          [&](events::HydrateSession& a) { hydrate_session(a.session_json); },
          [&](events::UpdatePermissions& a) {
            if (auto mode = parse_permission_mode(a.mode)) config.permission_mode = *mode;
          },
          [&](events::MoeDispatch&) {},  // awaited by run()
          [&](events::InjectSkill& a) { inject_skill(a.command); },
          [&](events::VoiceTranscribed&) {},
          [&](events::KnowledgeFeedback&) {},
          [&](events::AskUserResponse& a) {
            std::lock_guard lock(registry->mu);
            registry->value.resolve_ask_user(a.request_id, std::move(a.response));
          },
          [&](events::ToggleContextFile& a) { toggle_context_file(a.path, a.action); },
          [&](events::ChangeRouting& a) { change_routing(a.category, a.tier); },
          [&](events::ClearChat&) {
            session->replace(runtime::Session{});
            ui_tx.send(info("Chat cleared."));
          },
          [&](events::RunInBackground& a) { run_in_background(a.text); },
          [&](events::Quit&) {},  // ends run()
      },
      action);
}

void AgentOrchestrator::cancel_agent(const std::optional<std::string>& requested) {
  std::string agent_id = requested.value_or("");
  bool primary = false;
  bool nothing_running = false;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(registry->mu);
    auto& agents = registry->value;
    // No agent named: the primary agent, whose running turn is the one a
    // front end without agent ids means.
    if (!requested) agent_id = agents.primary_agent_id().value_or("");
    const auto* agent = agents.get(agent_id);
    primary = agent && agent->agent_type == events::AgentType::Primary;
    // The follow-up state is held while the run is aborted, so the run
    // either ends before (and nothing is running) or sees the cancel when
    // it ends, and then reports nothing of its own.
    std::unique_lock follow(follow_up->mu, std::defer_lock);
    if (primary) follow.lock();
    if (!requested && !(primary && follow_up->value.running)) {
      nothing_running = true;
    } else {
      agents.abort_agent(agent_id);
      agents.set_status(agent_id, events::AgentStatus::Failed);
      if (primary) dropped = follow_up->value.cancel_run();
    }
  }
  if (nothing_running) {
    ui_tx.send(info(std::string(kNothingToCancel)));
    return;
  }
  if (dropped > 0) {
    ui_tx.send(info(fmt::format("Cancelled primary agent and cleared {} queued follow-up(s).", dropped)));
  }
  if (!ui_tx.send(events::AgentFailed{agent_id, std::string(kCancelledByUser)})) {
    std::fputs("[orchestrator] TUI channel closed — event dropped\n", stderr);
  }
  emit_sidebar_update();
}

void AgentOrchestrator::hydrate_session(const std::string& session_json) {
  // The record form, as the session store and /export write it: a message
  // without usage carries "usage" as null.
  auto restored = runtime::session_from_record_text(session_json);
  if (!restored) {
    ui_tx.send(warning(fmt::format("Failed to restore session context: {}", restored.error().message)));
    return;
  }
  session->replace(std::move(*restored));
}

void AgentOrchestrator::toggle_context_file(const std::string& path, const std::string& action) {
  const auto add = [&] {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
      ui_tx.send(warning(fmt::format("File not found: {}", path)));
      return;
    }
    context_files.insert(path);
    ui_tx.send(info(fmt::format("Context file added: {}", path)));
  };
  const auto remove = [&] {
    context_files.erase(path);
    ui_tx.send(info(fmt::format("Context file removed: {}", path)));
  };
  if (action == "add") {
    add();
  } else if (action == "remove" || context_files.count(path) > 0) {
    remove();
  } else {
    add();
  }
  // Front ends read each entry as an object, never as a bare path.
  std::vector<nlohmann::json> files;
  files.reserve(context_files.size());
  for (const auto& file : context_files) files.push_back(nlohmann::json{{"action", "added"}, {"path", file}});
  ui_tx.send(events::ContextFilesUpdate{std::move(files)});
  sync_sidebar_snapshot();
  emit_sidebar_update();
}

void AgentOrchestrator::change_routing(const std::string& category, const std::string& tier) {
  const auto parsed_category = router::category_from_str_opt(category);
  const auto parsed_tier = router::tier_from_str_opt(tier);
  if (!parsed_category || !parsed_tier) {
    ui_tx.send(warning(fmt::format(
        "Invalid routing: category={}, tier={}. Use explore/research/code/write + fast/balanced/capable.", category,
        tier)));
  } else {
    router.table.row(*parsed_category).tier = *parsed_tier;
    ui_tx.send(info(fmt::format("Routing updated: {} -> {}", category, tier)));
  }
  sync_sidebar_snapshot();
  emit_sidebar_update();
}

}  // namespace orchestrator
