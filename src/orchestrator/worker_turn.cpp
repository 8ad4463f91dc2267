#include "orchestrator/worker_turn.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "api/failover.hpp"
#include "api/oauth_refresh.hpp"
#include "api/providers.hpp"
#include "config/config_paths.hpp"
#include "discovery/extensions.hpp"
#include "engine/conversation.hpp"
#include "engine/ide_companion.hpp"
#include "orchestrator/front_end.hpp"
#include "orchestrator/labels.hpp"
#include "orchestrator/loop_detection.hpp"
#include "orchestrator/worker_client.hpp"
#include "orchestrator/worker_executor.hpp"
#include "orchestrator/worker_prompts.hpp"
#include "plugins/manager.hpp"
#include "tools/plugin_tools.hpp"
#include "tools/registry.hpp"

namespace orchestrator::worker {
namespace {

events::StatusUpdate status(std::string phase, std::optional<std::string> label) {
  return events::StatusUpdate{std::move(phase), std::move(label), 0, std::nullopt, std::nullopt};
}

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

// The candidates' clients. The credential is the one the command line would
// start with: an expired saved login is renewed here with the configured
// OAuth settings. A candidate without a usable credential is left out.
std::vector<ResolvedProviderExecution> resolve_executions(std::string_view model,
                                                          const runtime::RuntimeFeatureConfig& features) {
  std::vector<ResolvedProviderExecution> out;
  for (auto& candidate : api::model_route_candidates(model)) {
    auto auth = api::resolve_startup_auth_source(
        [&]() -> tl::expected<std::optional<runtime::OAuthConfig>, api::ApiError> { return features.oauth; });
    if (!auth) continue;
    out.push_back(ResolvedProviderExecution{candidate.model,
                                            api::ProviderClient::from_auth_source(candidate.provider, std::move(*auth)),
                                            candidate.provider});
  }
  return out;
}

}  // namespace

tl::expected<runtime::Session, TurnAttemptFailure> run_single_turn_attempt(const TurnInputs& inputs,
                                                                           const steering::QueuedPrompt& prompt,
                                                                           runtime::Session session,
                                                                           const runtime::RuntimeFeatureConfig& features,
                                                                           ResolvedProviderExecution execution) {
  const auto failure = [&session](std::string message) {
    return tl::make_unexpected(TurnAttemptFailure{std::move(message), session});
  };
  const WorkerLink link = link_for(inputs);
  const auto& config = inputs.config;

  auto loaded = load_config(config);
  if (!loaded) return failure(loaded.error());
  auto registry = tools::registry_with_enabled_plugins(
      plugins::PluginManagerConfig{runtime::default_config_home(), loaded->feature_config.plugins.enabled_plugins},
      stderr);

  const auto extensions = runtime::load_extensions(config.cwd);
  for (const auto& extension : extensions) registry.exclude_tools(extension.manifest.exclude_tools);
  registry.register_mcp_tools(inputs.mcp_tools);
  registry.run_subagents_on(inputs.subagents);
  auto servers = runtime::merge_extension_mcp_servers(loaded->feature_config.mcp, extensions);
  for (const auto& warning : servers.warnings) {
    link.send_quiet(events::SystemMessage{fmt::format("Extension MCP config error: {}", warning), "warning"});
  }
  if (runtime::inject_if_present(servers.servers)) {
    link.send_quiet(
        events::SystemMessage{runtime::diagnostic_summary().value_or("IDE companion detected"), "info"});
  }

  auto tools = std::make_shared<const tools::GlobalToolRegistry>(std::move(registry));
  auto loop_guard = make_shared_guarded(loop_detection::LoopDetectionService{});

  link.send_quiet(events::ModelInfo{execution.model, "tarvik"});
  link.send_quiet(status("thinking", truncate_utf8(prompt.task_summary, 60)));

  ChannelApiClient client(link, std::move(execution.client), execution.model, tools->definitions(config.allowed_tools),
                          prompt.thinking_budget);
  runtime::PermissionPolicy policy(config.permission_mode);
  for (const auto& spec : tools->permission_specs(config.allowed_tools)) policy.with_tool_requirement(spec.name, spec.required);
  ChannelToolExecutor executor(link, tools, loop_guard, config.cwd);
  TuiPermissionPrompter prompter(link);

  runtime::ConversationRuntime turn(session, client, executor, std::move(policy), config.system_prompt, features);
  turn.with_max_iterations(kMaxIterations);
  turn.with_observer(std::make_unique<ChannelSchedulerObserver>(inputs.agent_id, inputs.ui_tx));
  auto result = turn.run_turn(prompt.prompt, &prompter);
  if (result || result.error().message == kFollowUpBoundary) return std::move(turn).into_session();
  std::string message = std::move(result.error().message);
  return tl::make_unexpected(TurnAttemptFailure{std::move(message), std::move(turn).into_session()});
}

tl::expected<runtime::Session, TurnAttemptFailure> run_prompt_with_failover(
    const TurnInputs& inputs, const steering::QueuedPrompt& prompt, const runtime::Session& base,
    const runtime::RuntimeFeatureConfig& features, const std::vector<ResolvedProviderExecution>& executions) {
  const auto notify = [&inputs](api::FailoverNotice notice) {
    inputs.ui_tx.send(status(std::move(notice.phase), std::move(notice.text)));
  };
  return api::run_with_failover(
      executions, kAttemptsPerExecution,
      [&](ResolvedProviderExecution execution, const api::FailoverAttempt&) {
        return run_single_turn_attempt(inputs, prompt, base, features, std::move(execution));
      },
      [&](const api::FailoverAttempt& attempt, const TurnAttemptFailure& failure) {
        notify(api::worker_retry_notice(attempt, failure.message));
      },
      [&](const api::FailoverAttempt& attempt, const TurnAttemptFailure& failure) {
        notify(api::worker_switch_notice(attempt, failure.message));
      });
}

tl::expected<void, std::string> run_turn_blocking(const TurnInputs& inputs) {
  // A cancelled run may still be finishing its tool call; the next one on
  // the same conversation starts from what it leaves.
  auto claim = inputs.session->claim_runs();
  const WorkerLink link = link_for(inputs);

  auto loaded = load_config(inputs.config);
  if (!loaded) return tl::make_unexpected(loaded.error());
  const runtime::RuntimeFeatureConfig features = loaded->feature_config;

  SharedConversation::Copy base = inputs.session->copy();
  steering::QueuedPrompt prompt = inputs.prompt;
  for (;;) {
    if (inputs.cancel.is_cancelled()) return tl::make_unexpected(std::string(kCancelledError));
    auto executions = resolve_executions(prompt.model, features);
    if (executions.empty()) {
      return tl::make_unexpected(fmt::format("no provider credentials configured for model `{}`", prompt.model));
    }
    auto outcome = run_prompt_with_failover(inputs, prompt, base.session, features, executions);

    // Nothing a cancelled run did is stored: the user has moved on.
    if (inputs.cancel.is_cancelled()) return tl::make_unexpected(std::string(kCancelledError));
    if (!outcome) {
      inputs.session->store_back(std::move(outcome.error().session), base.generation);
      return tl::make_unexpected(std::move(outcome.error().message));
    }
    if (inputs.session->store_back(*outcome, base.generation)) {
      base.session = std::move(*outcome);
    } else {
      // Cleared or restored during the turn: what comes next builds on that.
      base = inputs.session->copy();
    }

    std::optional<steering::QueuedPrompt> next;
    std::size_t still_queued = 0;
    if (inputs.follow_up) {
      std::lock_guard lock(inputs.follow_up->mu);
      next = inputs.follow_up->value.next_follow_up();
      still_queued = inputs.follow_up->value.queue.size();
    }
    if (!next) {
      link.send_quiet(status("idle", std::nullopt));
      return {};
    }
    {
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
