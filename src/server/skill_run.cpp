/*
 * Runs the selected hosted skills of one deep execution as parallel side turns and merges what
 * they return. Each skill has its provider executions resolved, then its turn set up from the
 * shared run and its own definition, and the turn's summary turned into an envelope. Outcomes land
 * in one slot per skill, so the merge sees selection order whatever order the skills end in. The
 * run, state, environment, sender and stop flag are shared by reference across the tasks, so they
 * must stay alive until the parallel call returns.
 */
#include "server/skill_run.hpp"

#include <functional>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "discovery/skills.hpp"
#include "server/routes.hpp"
#include "support/thread_pool.hpp"
#include "support/json_parse.hpp"
#include "tools/emit_artifact.hpp"
#include "tools/registry.hpp"

namespace server {

namespace {

using json = nlohmann::json;

// A skill turn is short and single-purpose: text that repeats this often is
// a loop.
constexpr std::size_t kSkillLoopContentThreshold = 30;
constexpr std::uint32_t kSkillMaxModelCalls = 100;
// Must match the name the tool is registered under, since the allowed set is matched by name.
constexpr const char* kStructuredOutputTool = "StructuredOutput";

// Absent text, text that does not parse and a JSON null all come back as no value. The user
// message and the system prompt both go through here, so they agree on whether there is a context.
std::optional<json> context_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto value = support::parse_json_bounded(*text);
  if (!value || value->is_null()) return std::nullopt;
  return std::move(*value);
}

// The text block comes first, then the images in request order.
runtime::ConversationMessage skill_user_message(const DeepSkillRun& run) {
  runtime::ConversationMessage message;
  message.role = runtime::MessageRole::User;
  message.blocks.emplace_back(runtime::TextBlock{skill_user_text(run.query, context_value(run.context))});
  for (const auto& image : run.images) message.blocks.emplace_back(runtime::ImageBlock{image.media_type, image.data});
  return message;
}

void publish(const EventSender& sender, const DeepSkillRun& run, SessionEventBody body) {
  sender->publish(SessionEvent{run.session_id, run.conversation_id, std::move(body)});
}

}  // namespace

// Intersects three sets of names: the skill's own, the registry's and the hosted-safe one. If a
// skill names A and B, both registered, and only A is hosted-safe, the result is A and
// StructuredOutput.
tl::expected<std::set<std::string>, std::string> hosted_skill_tools(const runtime::SkillDefinition& skill,
                                                                    const tools::GlobalToolRegistry& registry,
                                                                    bool hosted) {
  const std::set<std::string> safe = hosted_safe_allowed_tools(hosted);
  std::set<std::string> candidates = safe;
  if (skill.allowed_tools) {
    auto normalized = registry.normalize_allowed_tools(split_allowed_tools(*skill.allowed_tools));
    if (!normalized) {
      return tl::make_unexpected(
          fmt::format("invalid allowed-tools for `{}`: {}", skill.name, normalized.error().message));
    }
    // An empty optional here means no restriction was given, so the candidates stay the
    // hosted-safe set.
    if (*normalized) candidates = std::move(**normalized);
  }
  std::set<std::string> available;
  for (const auto& definition : registry.definitions(std::nullopt)) available.insert(definition.name);
  std::set<std::string> allowed;
  for (const auto& name : candidates) {
    if (available.count(name) && safe.count(name)) allowed.insert(name);
  }
  // Added after the filter, so the skill can hand over its result even when its own list leaves
  // this tool out.
  allowed.insert(kStructuredOutputTool);
  return allowed;
}

HostedSkillOutcome run_hosted_skill_turn(const AppState& state, const TurnEnvironment& env, const DeepSkillRun& run,
                                         const runtime::SkillDefinition& skill,
                                         const std::vector<host::ResolvedProviderExecution>& executions,
                                         const EventSender& sender, const support::CancelFlag& stop) {
  // Cancelled already: no turn is built only to stop it.
  if (stop.is_cancelled()) return tl::make_unexpected(std::string("cancelled by user"));
  SideTurn side;
  side.session_id = run.session_id;
  side.conversation_id = run.conversation_id;
  side.user_id = run.user_id;
  side.workspace = run.workspace;
  side.visible_skills = run.visible_skills;
  const bool hosted = env.hosted;
  // Holds the skill by reference, which is sound only while this call's caller keeps the
  // definition alive.
  side.choose_tools = [&skill, hosted](const tools::GlobalToolRegistry& registry) {
    return hosted_skill_tools(skill, registry, hosted);
  };
  side.extra_system_prompt = {
      fmt::format("# Hosted Skill `{}`\n\n{}", skill.name, runtime::execute_skill(skill, run.query)),
      structured_output_section(skill.name, context_value(run.context).has_value()),
  };
  side.thinking = skill_effort_budget(skill.effort);
  side.loop_content_threshold = kSkillLoopContentThreshold;
  side.max_model_calls = kSkillMaxModelCalls;
  side.user_message = skill_user_message(run);

  // The capture list belongs to this thread; an earlier turn's leftovers
  // must not join this skill's artifacts.
  tools::clear_emit_artifact_cache();
  auto summary = run_side_turn(state, env, side, executions, sender, stop);
  // Drained before the error check, so a failed turn's artifacts do not stay behind on this
  // thread, which may go on to run another skill.
  auto captured = tools::drain_emit_artifact_cache();
  if (!summary) return tl::make_unexpected(std::move(summary.error()));

  HostedSkillRunResult result;
  result.skill = skill.name;
  auto structured = structured_result(*summary);
  // A turn that ended without a structured result still succeeds: its prose is wrapped in an
  // envelope instead.
  result.envelope = structured ? std::move(*structured) : prose_envelope(*summary, skill.name);
  add_captured_artifacts(result.envelope, captured);
  result.usage = summary->usage;
  return result;
}

HostedSkillOutcome run_hosted_skill(const AppState& state, const TurnEnvironment& env, const DeepSkillRun& run,
                                    const HostedSkillCatalogEntry& entry, const EventSender& sender,
                                    const support::CancelFlag& stop) {
  // A skill's failure reaches its tenant (the route's answer, the merged
  // errors): told in the tenant's terms, as a session turn's is, though it
  // came from a settings file or a store of the server's.
  const auto failed = [&](std::string text) -> HostedSkillOutcome {
    if (env.hosted) text = tenant_visible_text(text, env.config_home, run.user_id, env.managed_home);
    return tl::make_unexpected(std::move(text));
  };
  const runtime::SkillDefinition& skill = entry.definition;
  // Resolved before the start event, so a start is not published for a skill that has no provider
  // to run on.
  const std::string model = resolve_effective_model(skill.model, std::nullopt);
  auto executions = resolve_provider_executions(state.store(), run.user_id, model);
  if (!executions) return failed(std::move(executions.error()));

  publish(sender, run, SkillStartEvent{skill.name, "deep"});
  auto outcome = run_hosted_skill_turn(state, env, run, skill, *executions, sender, stop);
  // The event carries only the status; the error text goes out through the returned outcome, after
  // the tenant rewrite.
  if (!outcome) {
    publish(sender, run, SkillCompleteEvent{skill.name, "failed"});
    return failed(std::move(outcome.error()));
  }
  publish(sender, run, SkillCompleteEvent{outcome->skill, "completed"});
  // The replace handler matters: with the default strict one, dump throws on invalid UTF-8, and
  // model text could then end the task without an outcome.
  publish(sender, run,
          StructuredOutputEvent{outcome->skill, envelope_to_value(outcome->envelope)
                                                    .dump(-1, ' ', false, json::error_handler_t::replace)});
  return outcome;
}

tl::expected<std::pair<SkillExecuteResponseDraft, ExecutionSession>, std::string> execute_selected_skills_blocking(
    const AppState& state, const TurnEnvironment& env, const DeepSkillRun& run, const EventSender& sender,
    const support::CancelFlag& stop) {
  std::vector<HostedSkillOutcome> outcomes;
  {
    // The skills run at once on the shared pool (and this thread); the call
    // returns once every skill has ended, so none outlives the run or what
    // it refers to.
    std::vector<std::optional<HostedSkillOutcome>> finished(run.selected.size());
    std::vector<std::function<void()>> tasks;
    tasks.reserve(run.selected.size());
    for (std::size_t i = 0; i < run.selected.size(); ++i) {
      // Entry and slot are bound to this index's elements, and neither vector is resized while
      // tasks run, so the references hold and no two tasks write the same slot.
      tasks.emplace_back([&state, &env, &run, &stop, &entry = run.selected[i], &sender, &slot = finished[i]] {
        slot = run_hosted_skill(state, env, run, entry, sender, stop);
      });
    }
    support::run_parallel(std::move(tasks), run.selected.size());
    for (auto& outcome : finished) {
      if (!outcome) {
        // A skill that threw leaves no outcome; the others' are dropped.
        outcomes.assign(1, tl::make_unexpected(std::string("skill execution thread panicked")));
        break;
      }
      outcomes.push_back(std::move(*outcome));
    }
  }
  // With two skills and one failure the size is 2, so the merge receives both outcomes. A thrown
  // skill was reduced to a single failed entry above, so it fails the run however many were
  // selected.
  if (outcomes.size() == 1 && !outcomes.front()) return tl::make_unexpected(outcomes.front().error());

  SkillExecuteResponseDraft draft = merge_skill_outcomes(outcomes, run.output_format);
  ExecutionSession session;
  session.session_id = run.session_id;
  session.conversation_id = run.conversation_id;
  // Resolved without any skill's model, as the skills may each have used a different one.
  session.model = resolve_effective_model(std::nullopt, std::nullopt);
  session.cwd = run.working_dir;
  session.conversation.messages.push_back(runtime::ConversationMessage::user_text(run.query));
  runtime::ConversationMessage answer;
  answer.role = runtime::MessageRole::Assistant;
  // Copies the Markdown, because the draft itself is moved into the result below.
  answer.blocks.emplace_back(runtime::TextBlock{draft.content.markdown});
  session.conversation.messages.push_back(std::move(answer));
  return std::make_pair(std::move(draft), std::move(session));
}

}  // namespace server
