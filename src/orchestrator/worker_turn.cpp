/*
 * Takes one agent from its prompt to an idle status, running queued follow-ups on the way. The
 * configuration is loaded once; a pass of the loop then resolves providers, builds an engine, runs
 * the prompt with failover and stores the session under the generation it was copied with. The
 * session travels from turn to turn in `base`, while the cancel flag and the follow-up queue
 * belong to the caller and are consulted again on each pass. Model, status and notice events go
 * out along the way.
 */
#include "orchestrator/worker_turn.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/failover.hpp"
#include "host/turn_failover.hpp"
#include "engine/conversation.hpp"
#include "orchestrator/front_end.hpp"
#include "orchestrator/labels.hpp"
#include "orchestrator/worker_client.hpp"
#include "orchestrator/worker_executor.hpp"
#include "orchestrator/worker_prompts.hpp"
#include "tools/registry.hpp"

namespace orchestrator::worker {
namespace {

events::StatusUpdate status(std::string phase, std::optional<std::string> label) {
  return events::StatusUpdate{std::move(phase), std::move(label), 0, std::nullopt, std::nullopt};
}

// Each call makes a new, empty deque, so two links built from the same inputs do not share it.
// Parts of a turn that must see the same one need copies of a single link, as the model clients,
// executor and prompter get.
WorkerLink link_for(const TurnInputs& inputs) {
  return WorkerLink{inputs.agent_id,
                    inputs.ui_tx,
                    inputs.registry,
                    inputs.follow_up,
                    inputs.sidebar,
                    make_shared_guarded<std::deque<std::string>>(),
                    inputs.cancel,
                    inputs.limits};
}

tl::expected<runtime::RuntimeConfig, std::string> load_config(const OrchestratorConfig& config) {
  auto loaded = load_workspace_config(config.cwd, config.workspace_hooks);
  if (!loaded) return tl::make_unexpected(loaded.error().message);
  return std::move(*loaded);
}

}  // namespace

// Called anew for each prompt, since a follow-up may name another model. `provider` is the first
// resolved execution's client; the turn's own model calls go through the clients made for each
// attempt instead.
tl::expected<host::Engine, host::HostError> build_turn_engine(const TurnInputs& inputs,
                                                              const runtime::RuntimeConfig& config,
                                                              const std::string& model,
                                                              const api::ProviderClient& provider) {
  host::EngineOptions options;
  options.cwd = inputs.config.cwd;
  options.model = model;
  options.allowed_tools = inputs.config.allowed_tools;
  options.permission_mode = inputs.config.permission_mode;
  options.system_prompt = inputs.config.system_prompt;
  options.config = config;
  options.provider = provider;
  options.mcp_tools = inputs.mcp_tools;
  options.ide_companion = true;
  // Every orchestrator front end speaks a protocol on standard input and
  // output; its AskUser goes to the front end, never to the terminal.
  options.protocol_mode = true;
  options.subagents = inputs.subagents;
  return host::build_engine(options);
}

tl::expected<runtime::Session, TurnFailure> run_prompt_with_failover(
    const TurnInputs& inputs, const steering::QueuedPrompt& prompt, const runtime::Session& base,
    const host::Engine& engine, const std::vector<ResolvedProviderExecution>& executions) {
  const WorkerLink link = link_for(inputs);
  const host::FailoverNotify notify = [&inputs](const api::FailoverAttempt&, api::FailoverNotice notice) {
    inputs.ui_tx.send(status(std::move(notice.phase), std::move(notice.text)));
  };
  // Each attempt has a model client of its own and says which model it
  // asks; the tool calls, their guard and the session are the turn's.
  const host::AttemptClientMaker make_client = [&](const ResolvedProviderExecution& execution,
                                                   const api::FailoverAttempt&) {
    link.send_quiet(events::ModelInfo{execution.model, "tarvik"});
    link.send_quiet(status("thinking", truncate_utf8(prompt.task_summary, 60)));
    return std::make_unique<ChannelApiClient>(link, execution.client, execution.model, engine.tool_definitions(),
                                              prompt.thinking_budget);
  };

  // The registry is the engine's, shared by every turn the engine runs.
  auto tools = std::shared_ptr<const tools::GlobalToolRegistry>(&engine.registry, [](const auto*) {});
  // `tools` has a deleter that does nothing, so it does not keep the registry alive: `engine` has
  // to outlive this executor, which it does because the executor ends with this function.
  ChannelToolExecutor executor(link, tools, engine.allowed_tools, inputs.config.cwd);
  TuiPermissionPrompter prompter(link);
  // The conversation sees only the failover client, which stands between it and the clients made
  // for each attempt. A switch of provider therefore does not start the conversation over.
  return host::run_turn_with_failover(
      executions, host::FailoverWording::Worker, notify, make_client,
      [&](host::FailoverTurnClient& client) -> tl::expected<runtime::Session, TurnFailure> {
        auto turn = engine.start_conversation(base, client, executor);
        turn.with_max_iterations(kMaxIterations);
        turn.with_observer(std::make_unique<ChannelSchedulerObserver>(inputs.agent_id, inputs.ui_tx));
        auto result = turn.run_turn(prompt.prompt, &prompter);
        // Stopping for a follow-up arrives here as an error with exactly this message. Returning
        // its session as a success lets the caller store it and go on to the queue; as a failure
        // it would end the run with the follow-up still waiting.
        if (result || result.error().message == kFollowUpBoundary) return std::move(turn).into_session();
        std::string message = std::move(result.error().message);
        return tl::make_unexpected(TurnFailure{std::move(message), std::move(turn).into_session()});
      });
}

// Succeeds only when no follow-up is left to take. An error or a cancel returns at once and does
// not take further follow-ups from the queue.
tl::expected<void, std::string> run_turn_blocking(const TurnInputs& inputs) {
  // A cancelled run may still be finishing its tool call; the next one on
  // the same conversation starts from what it leaves.
  auto claim = inputs.session->claim_runs();
  const WorkerLink link = link_for(inputs);

  auto loaded = load_config(inputs.config);
  if (!loaded) return tl::make_unexpected(loaded.error());
  const runtime::RuntimeFeatureConfig& features = loaded->feature_config;
  // Without a shared set, the one made here still serves every prompt of this run, follow-ups
  // included.
  const auto providers = inputs.providers ? inputs.providers : std::make_shared<host::ProviderExecutions>();

  // Copied only after the claim is held, so it includes what an earlier run stored. The generation
  // that comes with it lets a later store notice that the conversation was replaced in between.
  SharedConversation::Copy base = inputs.session->copy();
  steering::QueuedPrompt prompt = inputs.prompt;
  for (;;) {
    if (inputs.cancel.is_cancelled()) return tl::make_unexpected(std::string(kCancelledError));
    // Resolved per prompt because the model can change with it. The empty check has to come before
    // `front()` below, which is undefined on an empty list.
    auto executions = providers->resolve(prompt.model, features);
    if (executions.empty()) {
      return tl::make_unexpected(fmt::format("no provider credentials configured for model `{}`", prompt.model));
    }
    auto engine = build_turn_engine(inputs, *loaded, prompt.model, executions.front().client);
    if (!engine) return tl::make_unexpected(std::move(engine.error().message));
    for (const auto& notice : engine->notices) {
      // A warning with the text "bad entry" is sent as "Extension MCP config error: bad entry";
      // other levels keep their text as it is. The level itself is passed on unchanged.
      link.send_quiet(events::SystemMessage{
          notice.level == "warning" ? fmt::format("Extension MCP config error: {}", notice.text) : notice.text,
          notice.level});
    }
    auto outcome = run_prompt_with_failover(inputs, prompt, base.session, *engine, executions);

    // Nothing a cancelled run did is stored: the user has moved on.
    if (inputs.cancel.is_cancelled()) return tl::make_unexpected(std::string(kCancelledError));
    if (!outcome) {
      // A failed turn is stored too, so the tool calls it got through stay in the conversation.
      // The result is not looked at because the run ends here either way.
      inputs.session->store_back(std::move(outcome.error().session), base.generation);
      return tl::make_unexpected(std::move(outcome.error().message));
    }
    // `*outcome` is not moved into the store, since the next line still needs it.
    // `base.generation` stays as it was, so the following turn's store is checked against the same
    // generation.
    if (inputs.session->store_back(*outcome, base.generation)) {
      base.session = std::move(*outcome);
    } else {
      // Cleared or restored during the turn: what comes next builds on that.
      base = inputs.session->copy();
    }

    std::optional<steering::QueuedPrompt> next;
    std::size_t still_queued = 0;
    if (inputs.follow_up) {
      // The pick and the count are taken under one lock, so they describe the same state of the
      // queue. A background agent has no queue: `next` stays empty and its run ends after one
      // prompt.
      std::lock_guard lock(inputs.follow_up->mu);
      next = inputs.follow_up->value.next_follow_up();
      still_queued = inputs.follow_up->value.queue.size();
    }
    if (!next) {
      link.send_quiet(status("idle", std::nullopt));
      return {};
    }
    {
      // The inner scope gives up the registry lock before the sidebar update, which is handed the
      // same registry and may need that lock.
      std::lock_guard lock(inputs.registry->mu);
      inputs.registry->value.set_status(inputs.agent_id, events::AgentStatus::Running);
      inputs.registry->value.set_task(inputs.agent_id, next->task_summary);
    }
    if (inputs.follow_up && inputs.sidebar) {
      emit_sidebar_update_blocking(inputs.ui_tx, inputs.registry, inputs.follow_up, inputs.sidebar);
    }
    link.send_quiet(status("thinking", primary_status_label(next->task_summary, still_queued)));
    prompt = std::move(*next);
  }
}

}  // namespace orchestrator::worker
