/*
 * Starts a run of the primary agent, or queues the prompt while one is going, and reports the
 * outcome from the worker task. follow_up holds the running flag, the queue and the run
 * generation; registry holds the agents and their status. Each has its own mutex, and no lock
 * taken here is held while another is taken or an event is sent. start_run gives out a run id that
 * the task compares with the current generation when it ends, so an outdated run cannot report
 * over a newer one.
 */
#include "orchestrator/state.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "orchestrator/labels.hpp"
#include "orchestrator/worker_turn.hpp"

// The primary agent: one run at a time on the shared conversation, prompts
// sent meanwhile queued as follow-ups that the running worker takes up.
namespace orchestrator {
namespace {

events::SystemMessage info(std::string text) { return {std::move(text), "info"}; }
events::SystemMessage warning(std::string text) { return {std::move(text), "warning"}; }

// A worker turn, with anything thrown inside it turned into the failure
// text the front end is shown.
tl::expected<void, std::string> run_agent_turn(const worker::TurnInputs& inputs) {
  // An escaping exception would skip finish_run and the failure events in start_primary_run, so it
  // becomes an ordinary error. The second handler takes whatever does not derive from
  // std::exception.
  try {
    return worker::run_turn_blocking(inputs);
  } catch (const std::exception& e) {
    return tl::make_unexpected(fmt::format("Agent task panicked: {}", e.what()));
  } catch (...) {
    return tl::make_unexpected(std::string("Agent task panicked: unknown error"));
  }
}

}  // namespace

worker::TurnInputs AgentOrchestrator::turn_inputs(std::string agent_id, steering::QueuedPrompt prompt,
                                                  OrchestratorConfig run_config, SharedSession conversation,
                                                  support::CancelFlag cancel, bool primary) const {
  // The values are matched by position, so their order has to follow TurnInputs. Only a primary
  // turn is then given the follow-up queue and the sidebar.
  worker::TurnInputs in{std::move(agent_id), std::move(prompt), std::move(run_config), ui_tx, registry,
                        std::move(conversation), nullptr, nullptr, std::move(cancel), limits};
  if (primary) {
    in.follow_up = follow_up;
    in.sidebar = sidebar;
  }
  in.mcp_tools = mcp_tools;
  in.subagents = subagents;
  in.providers = providers;
  return in;
}

void AgentOrchestrator::use_mcp_connections(
    std::vector<std::shared_ptr<runtime::mcp_bridge::McpConnection>> connections) {
  mcp_tools = tools::mcp_registered_tools(std::move(connections));
}

void AgentOrchestrator::emit_sidebar_update() const { emit_sidebar_update_blocking(ui_tx, registry, follow_up, sidebar); }

void AgentOrchestrator::submit_to_primary(std::string text, std::optional<std::string> model_override,
                                          std::optional<std::uint32_t> effort_budget) {
  // Resolved before the busy check, so a queued prompt keeps the model and thinking budget it was
  // sent with.
  PrimaryRunContext context = resolve_primary_request(std::move(text), effort_budget, std::move(model_override));

  bool busy = false;
  {
    std::lock_guard lock(follow_up->mu);
    busy = follow_up->value.running;
  }
  if (busy) {
    tl::expected<std::size_t, steering::QueueFull> queued;
    {
      std::lock_guard lock(follow_up->mu);
      queued = follow_up->value.enqueue(steering::QueuedPrompt{context.prompt, context.task_summary, context.model,
                                                               context.thinking_budget});
    }
    // The returned number goes into both messages: 2 makes the status end in "[2 queued]". When
    // the queue is full the prompt is not kept, and the warning is the user's only sign of it.
    if (queued) {
      ui_tx.send(info(fmt::format("Primary agent is still running. Queued follow-up {} of {}.", *queued,
                                  steering::kFollowUpCapacity)));
      ui_tx.send(events::StatusUpdate{"thinking", primary_status_label(context.task_summary, *queued), 0,
                                      std::nullopt, std::nullopt});
    } else {
      ui_tx.send(warning(queued.error().message()));
    }
    emit_sidebar_update();
    return;
  }

  std::uint64_t run_id = 0;
  {
    std::lock_guard lock(follow_up->mu);
    run_id = follow_up->value.start_run();
  }

  std::string agent_id;
  bool created = false;
  {
    std::lock_guard lock(registry->mu);
    auto& agents = registry->value;
    // The primary agent keeps its id from run to run and only gets a new task. created carries the
    // result out of the lock, so AgentSpawned is sent just for a new agent and ahead of its status
    // event.
    if (auto id = agents.primary_agent_id()) {
      agent_id = std::move(*id);
      agents.set_task(agent_id, context.task_summary);
    } else {
      agent_id = agents.create_agent(events::AgentType::Primary, context.task_summary, std::nullopt);
      created = true;
    }
    agents.set_status(agent_id, events::AgentStatus::Running);
  }
  if (created) {
    ui_tx.send(events::AgentSpawned{agent_id, std::nullopt, events::AgentType::Primary, context.task_summary});
  }
  ui_tx.send(events::AgentStatusChanged{agent_id, events::AgentStatus::Running});
  emit_sidebar_update();
  start_primary_run(std::move(agent_id), std::move(context), run_id);
}

void AgentOrchestrator::start_primary_run(std::string agent_id, PrimaryRunContext context, std::uint64_t run_id) {
  support::CancelFlag cancel;
  {
    std::lock_guard lock(registry->mu);
    // The same flag goes to the registry, the turn inputs and the task. Registering it before
    // spawn means it can be found from the moment the work starts.
    registry->value.set_handle(agent_id, cancel);
  }
  auto inputs = std::make_shared<worker::TurnInputs>(
      turn_inputs(agent_id, steering::QueuedPrompt{context.prompt, context.task_summary, context.model,
                                                   context.thinking_budget},
                  config, session, cancel, true));
  tasks->spawn(cancel, [inputs, run_id] {
    const auto& in = *inputs;
    auto outcome = run_agent_turn(in);

    // A run that was cancelled, or replaced by a newer run, has already
    // been reported as ended; anything it said now would end the run the
    // user is watching.
    std::size_t dropped = 0;
    {
      std::lock_guard lock(in.follow_up->mu);
      auto& state = in.follow_up->value;
      // The check and finish_run share one lock, so start_run cannot bring in a newer run between
      // them.
      if (in.cancel.is_cancelled() || state.generation != run_id) return;
      // Follow-ups are discarded only on failure. The count is kept because the warning is sent
      // later, after the lock is released and the failure itself has been reported.
      if (!outcome) dropped = state.clear_queue();
      state.finish_run(run_id, !outcome);
    }

    const auto set_status = [&in](events::AgentStatus status) {
      std::lock_guard lock(in.registry->mu);
      in.registry->value.set_status(in.agent_id, status);
    };
    if (outcome) {
      in.ui_tx.send(events::StreamEnd{in.agent_id});
      in.ui_tx.send(events::AgentCompleted{in.agent_id, "completed"});
      set_status(events::AgentStatus::Completed);
      // Comes after set_status, so the registry handed to the sidebar update already says
      // Completed.
      emit_sidebar_update_blocking(in.ui_tx, in.registry, in.follow_up, in.sidebar);
      return;
    }
    in.ui_tx.send(events::AgentFailed{in.agent_id, outcome.error()});
    set_status(events::AgentStatus::Failed);
    emit_sidebar_update_blocking(in.ui_tx, in.registry, in.follow_up, in.sidebar);
    if (dropped > 0) {
      in.ui_tx.send(warning(
          fmt::format("Dropped {} queued follow-up(s) because the active primary run failed.", dropped)));
    }
  });
}

}  // namespace orchestrator
