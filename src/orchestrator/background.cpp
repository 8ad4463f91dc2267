/*
 * Starts agents on threads of their own, from a prompt, a skill command, a spawn request or a
 * chain of commands. Each path creates the agent in the registry as Running, announces it with
 * AgentSpawned and settles its model before the thread starts, so the front end hears of an agent
 * before its first status change. Single agents go through start_background_task; a chain runs
 * wave by wave on a coordinating thread. Either way run_background_agent runs the turn and reports
 * the end. Registry changes here are made under its mutex, and events are sent after it is
 * released.
 */
#include "orchestrator/state.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orchestrator/labels.hpp"
#include "orchestrator/moe.hpp"
#include "orchestrator/worker_turn.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

// Agents besides the primary: each has a conversation of its own and one
// thread that runs its turn and reports how it ended.
namespace orchestrator {
namespace {

// fputs needs a terminating NUL, which data() has here only because the view covers a whole string
// literal.
constexpr std::string_view kClosedLine = "[orchestrator] TUI channel closed — event dropped\n";

void send_loud(const support::Sender<events::UiEvent>& ui_tx, events::UiEvent event) {
  if (!ui_tx.send(std::move(event))) std::fputs(kClosedLine.data(), stderr);
}

// The turn of one background agent and its end events. `loud` writes a line
// for each event the front end can no longer take.
void run_background_agent(const worker::TurnInputs& in, bool sidebar_at_end, bool loud,
                          const Shared<steering::PrimaryFollowUpState>& follow_up,
                          const Shared<SidebarSnapshot>& sidebar) {
  const auto send = [&](events::UiEvent event) {
    if (loud) {
      send_loud(in.ui_tx, std::move(event));
    } else {
      in.ui_tx.send(std::move(event));
    }
  };
  send(events::AgentStatusChanged{in.agent_id, events::AgentStatus::Running});
  tl::expected<void, std::string> outcome;
  // An exception that leaves the function of a std::thread ends the whole process, so it is turned
  // into a failed outcome and reported like an error the turn returned.
  try {
    outcome = worker::run_turn_blocking(in);
  } catch (const std::exception& e) {
    outcome = tl::make_unexpected(fmt::format("Agent task panicked: {}", e.what()));
  }
  // A cancelled agent's end was reported by the cancel itself: one end per
  // run, whatever its turn returned on the way out.
  if (in.cancel.is_cancelled()) {
    if (sidebar_at_end) emit_sidebar_update_blocking(in.ui_tx, in.registry, follow_up, sidebar);
    return;
  }
  const auto status = outcome ? events::AgentStatus::Completed : events::AgentStatus::Failed;
  if (outcome) {
    send(events::AgentCompleted{in.agent_id, "completed"});
  } else {
    send(events::AgentFailed{in.agent_id, outcome.error()});
  }
  {
    std::lock_guard lock(in.registry->mu);
    in.registry->value.set_status(in.agent_id, status);
  }
  // Comes after set_status, so the sidebar is built from a registry that already holds the final
  // status.
  if (sidebar_at_end) emit_sidebar_update_blocking(in.ui_tx, in.registry, follow_up, sidebar);
}

// Words are matched exactly; any other, such as "medium" or "High", gets 5000.
std::uint32_t effort_budget(std::string_view word) {
  if (word == "low") return 1000;
  if (word == "high") return 15000;
  if (word == "max") return 50000;
  return 5000;
}

// The definition's tools list wins; the comma-separated allowed_tools text is read only when that
// list is empty. "Read, Bash,," gives Bash and Read: names are trimmed and blank ones dropped. An
// empty result sets no limit, and handle_spawn_request then keeps the configured tools.
std::set<std::string> definition_tools(const runtime::AgentDefinition& definition) {
  std::set<std::string> out(definition.tools.begin(), definition.tools.end());
  if (!out.empty() || !definition.allowed_tools) return out;
  std::string_view rest = *definition.allowed_tools;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto name = support::trim_unicode(rest.substr(0, comma));
    if (!name.empty()) out.emplace(name);
    // Without a comma the whole remainder has been taken; going on would wrap npos + 1 to 0 and
    // read the same text forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void AgentOrchestrator::start_background_task(std::string agent_id, std::string prompt, std::string summary,
                                              std::optional<std::uint32_t> budget, OrchestratorConfig run_config,
                                              bool sidebar_at_end, bool loud) {
  // One cancel flag goes into the turn, the registry and the task set, so cancelling the agent and
  // stopping all tasks reach the same turn.
  support::CancelFlag cancel;
  auto inputs = std::make_shared<worker::TurnInputs>(
      turn_inputs(agent_id, steering::QueuedPrompt{std::move(prompt), std::move(summary), run_config.model, budget},
                  run_config, std::make_shared<SharedConversation>(), cancel, false));
  {
    std::lock_guard lock(registry->mu);
    // Set before the spawn, so the agent can be cancelled from the moment its thread exists.
    registry->value.set_handle(agent_id, cancel);
  }
  tasks->spawn(cancel, [inputs, sidebar_at_end, loud, follow_up = follow_up, sidebar = sidebar] {
    run_background_agent(*inputs, sidebar_at_end, loud, follow_up, sidebar);
  });
}

void AgentOrchestrator::run_in_background(const std::string& text) {
  std::string agent_id;
  {
    std::lock_guard lock(registry->mu);
    agent_id = registry->value.create_agent(events::AgentType::General, background_label(text), std::nullopt);
    registry->value.set_status(agent_id, events::AgentStatus::Running);
  }
  ui_tx.send(events::AgentSpawned{agent_id, std::nullopt, events::AgentType::General,
                                  fmt::format("[background] {}", text)});
  const auto route = router.route_prompt(text);
  OrchestratorConfig run_config = config;
  run_config.model = route.model;
  emit_sidebar_update();
  start_background_task(agent_id, text, steering::summarize_prompt(text, 60), route.thinking_budget,
                        std::move(run_config), true, false);
}

void AgentOrchestrator::inject_skill(const std::string& command) {
  std::string_view text = support::trim_unicode(command);
  const std::string raw(text);
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  // "/review src/a.cpp" gives the name "review" and the args "src/a.cpp". Without white space
  // split is npos, so the name is the whole text and args is empty. One leading slash at most is
  // removed, and raw keeps it.
  const auto split = text.find_first_of(" \t\r\n");
  const std::string name(text.substr(0, split));
  const std::string args(split == std::string_view::npos ? std::string_view{}
                                                         : support::trim_unicode(text.substr(split)));
  const auto [category, type] = moe::classify_command(name);
  const std::string prompt = moe::command_to_prompt(moe::ChainedCommand{std::nullopt, raw, name, args, category, type});

  std::string agent_id;
  {
    std::lock_guard lock(registry->mu);
    agent_id = registry->value.create_agent(type, fmt::format("[injected] /{}", name), std::nullopt);
    registry->value.set_status(agent_id, events::AgentStatus::Running);
  }
  send_loud(ui_tx, events::AgentSpawned{agent_id, std::nullopt, type, fmt::format("[skill injection] /{}", name)});
  const auto route = router.route_prompt(prompt);
  OrchestratorConfig run_config = config;
  run_config.model = route.model;
  start_background_task(agent_id, prompt, fmt::format("/{}", name), route.thinking_budget, std::move(run_config),
                        false, true);
}

void AgentOrchestrator::handle_spawn_request(events::AgentSpawnRequest request) {
  std::string agent_id;
  {
    std::lock_guard lock(registry->mu);
    agent_id = registry->value.create_agent(request.agent_type, request.task, request.parent_id);
    registry->value.set_status(agent_id, events::AgentStatus::Running);
  }
  send_loud(ui_tx, events::AgentSpawned{agent_id, request.parent_id, request.agent_type, request.task});

  OrchestratorConfig run_config = config;
  std::string prompt = request.task;
  std::optional<std::uint32_t> budget;
  const runtime::AgentDefinition* definition = nullptr;
  if (request.definition) {
    // The first enabled definition with the requested name is used. An unknown or disabled name
    // leaves the pointer null, and the request goes on as if it had named none.
    for (const auto& candidate : agent_definitions) {
      if (candidate.name == *request.definition && !candidate.disabled) {
        definition = &candidate;
        break;
      }
    }
  }
  // A definition outranks the model in the request and skips the router: without a model of its
  // own it runs on the configured one, and without an effort word it has no budget. A model named
  // by the request also leaves the budget unset; only the last case takes both from the router.
  if (definition) {
    if (definition->model) run_config.model = *definition->model;
    if (auto tools = definition_tools(*definition); !tools.empty()) run_config.allowed_tools = std::move(tools);
    // The template "Check $ARGUMENTS twice" with the task "a.cpp" becomes "Check a.cpp twice"; an
    // empty template leaves the task itself as the prompt.
    if (!definition->prompt.empty()) prompt = support::replace_all(definition->prompt, "$ARGUMENTS", request.task);
    if (definition->effort) budget = effort_budget(*definition->effort);
  } else if (request.model) {
    run_config.model = *request.model;
  } else {
    const auto route = router.route_agent_task(request.agent_type, request.task);
    run_config.model = route.model;
    budget = route.thinking_budget;
  }
  emit_sidebar_update();
  start_background_task(agent_id, std::move(prompt), steering::summarize_prompt(request.task, 60), budget,
                        std::move(run_config), true, true);
}

bool AgentOrchestrator::start_moe_dispatch(const std::vector<std::string>& commands, std::function<void()> done) {
  const std::string joined = support::join(commands, " ");
  auto parsed = moe::parse_command_chain(joined);
  auto* chain = std::get_if<std::vector<moe::ChainedCommand>>(&parsed);
  // Text that is no chain becomes an ordinary prompt for the primary agent. The false result tells
  // the caller that `done` will not be called; after true it is called later, on the chain's
  // thread.
  if (!chain) {
    submit_to_primary(joined, std::nullopt, std::nullopt);
    return false;
  }

  // The chain runs on its own thread with copies of what it reads, so the
  // event loop stays free to deliver the answers its agents wait for.
  auto plan = std::make_shared<moe::MoePlan>(moe::build_execution_plan(std::move(*chain)));
  auto owner = tasks;
  const support::CancelFlag chain_cancel;
  const auto route_of = [router = router](const std::string& prompt) { return router.route_prompt(prompt); };
  // The lambda reaches registry and turn_inputs through `this`, so the orchestrator has to outlive
  // the task.
  tasks->spawn(chain_cancel, [this, plan, owner, chain_cancel, route_of, run_config = config, ui = ui_tx,
                              done = std::move(done)] {
    const std::size_t total = plan->commands.size();
    const std::size_t waves = plan->waves.size();
    send_loud(ui, events::StreamDelta{"moe", fmt::format("\n[MOE] Dispatching {} agents across {} waves\n", total, waves)});
    // Waves run in order, the agents of one wave side by side: {{0, 1}, {2}} starts 0 and 1
    // together, and 2 only after both have ended. The chain's cancel is looked at between waves,
    // so a wave already running is joined first.
    for (std::size_t w = 0; w < waves && !chain_cancel.is_cancelled(); ++w) {
      const auto& wave = plan->waves[w];
      send_loud(ui, events::StreamDelta{"moe", fmt::format("[MOE] Wave {}/{} — {} agent(s)\n", w + 1, waves, wave.size())});
      std::vector<std::thread> running;
      for (const std::size_t index : wave) {
        const auto& command = plan->commands[index];
        const std::string prompt = moe::command_to_prompt(command);
        std::string agent_id;
        {
          std::lock_guard lock(registry->mu);
          agent_id = registry->value.create_agent(command.agent_type,
                                                  fmt::format("/{}: {}", command.name, command.args), std::nullopt);
          registry->value.set_status(agent_id, events::AgentStatus::Running);
        }
        send_loud(ui, events::AgentSpawned{agent_id, std::nullopt, command.agent_type,
                                           fmt::format("/{} {}", command.name, command.args)});
        OrchestratorConfig agent_config = run_config;
        const auto route = route_of(prompt);
        agent_config.model = route.model;
        // Chain agents keep no handle in the registry: the chain waits for
        // them itself. Shutdown still reaches them through the task set.
        support::CancelFlag cancel;
        owner->watch(cancel);
        // agent_config is moved from in this argument list, and C++ does not fix the order in
        // which arguments are evaluated, so the model is read from route instead.
        auto inputs = std::make_shared<worker::TurnInputs>(
            turn_inputs(agent_id, steering::QueuedPrompt{prompt, fmt::format("/{}", command.name), route.model,
                                                         route.thinking_budget},
                        std::move(agent_config), std::make_shared<SharedConversation>(), cancel, false));
        // The null follow-up and sidebar are allowed because sidebar_at_end is false, and the
        // function uses them for nothing else.
        running.emplace_back([inputs] { run_background_agent(*inputs, false, true, nullptr, nullptr); });
      }
      // Joining holds back the next wave, and it is also required: destroying a std::thread that
      // is still joinable ends the process.
      for (auto& thread : running) thread.join();
    }
    send_loud(ui, events::StreamDelta{"moe", fmt::format("\n[MOE] All {} agents completed.\n", total)});
    send_loud(ui, events::StreamEnd{"moe"});
    done();
  });
  return true;
}

}  // namespace orchestrator
