/*
 * Runs one batch of tool calls and returns a completed state and a tool-result message for each.
 * `execute_batch` announces the batch, then sends two or more calls through `run_parallel_group`
 * if none is a tail call; otherwise it queues them for `run_one`. Both paths go through `prepare`,
 * the executor and `finish`, and share one `Batch`. `finish` may queue a follow-up call that a
 * hook asked for, so the queue is drained before the batch is reported finished.
 */
#include "engine/scheduler.hpp"

#include <atomic>
#include <deque>
#include <utility>

#include <fmt/format.h>

namespace runtime {

namespace {

// Ten modifications are accepted for one call; an eleventh `PermissionModify` is turned into a
// denial, so a prompter that keeps editing can't loop forever.
constexpr std::uint32_t kMaxModifyIterations = 10;
// Calls of the batch itself have depth 0, so a chain can add five tail calls, at depths 1 to 5.
// Without a limit, a hook that always asks for another call would never let the queue empty.
constexpr std::uint32_t kMaxTailDepth = 5;

// Given when a group executor answers fewer results than it was handed
// calls: every tool call must get a result or the next request is malformed.
constexpr const char* kNoResult = "tool executor returned no result";

// What the steps of one batch share. It refers to the caller's executor, policy, hooks and
// observer without owning them, so it must not outlive the `execute_batch` call that builds it.
struct Batch {
  std::string correlation_id;
  ToolExecutor& executor;
  const PermissionPolicy& policy;
  const HookRunner& hooks;
  PermissionPrompter* prompter;
  SchedulerObserver& observer;
  std::deque<std::pair<PendingCall, std::uint32_t>> queue;
  // Counts over the whole batch, not per call, which keeps tail ids distinct even when one parent
  // id occurs twice.
  std::uint32_t tail_counter = 0;

  // Does nothing for an observer that wants no events; the start and finish of the batch are sent
  // without this check.
  void changed(const ToolCallState& state) {
    if (observer.wants_events()) observer.on_event(CallChanged{correlation_id, state});
  }
  void transition(ToolCallState& state, ToolCallStatus status) {
    state.status = std::move(status);
    changed(state);
  }
};

// The output of a finished call's state, for its message: the observer has
// seen the state with it, and a second holder of a result of megabytes would
// serve nobody.
support::SharedText take_output(ToolCallState& state) {
  // Leaves the state without output, so call it only after the last transition, or the observer
  // would be shown a finished call with nothing in it.
  support::SharedText output = state.output ? std::move(*state.output) : support::SharedText();
  state.output.reset();
  return output;
}

// A call that passed permission and PreToolUse and waits to execute.
struct ReadyCall {
  PendingCall call;
  ToolCallState state;
  HookRunResult pre;
  support::SharedText exec_input;
  std::uint32_t depth = 0;
};

// Ends a call that never reached the executor. PostToolUse is not run for it, but it still gets a
// tool result, marked as an error.
CompletedCall complete_as_error(Batch& batch, ToolCallState state, const PendingCall& call,
                                std::string output) {
  state.finished_at = ToolCallState::Clock::now();
  state.output = std::move(output);
  state.is_error = true;
  batch.transition(state, StatusError{});
  auto message = ConversationMessage::tool_result(call.id, call.tool_name, take_output(state), true);
  return CompletedCall{std::move(state), std::move(message)};
}

// Permission and PreToolUse. Returns the completed (refused) call, or the
// ready call now marked Executing.
std::variant<CompletedCall, ReadyCall> prepare(Batch& batch, const PendingCall& call, ToolCallState state,
                                               std::uint32_t depth) {
  support::SharedText input = call.input;
  std::uint32_t modifications = 0;
  for (;;) {
    // Asked again after every modification, so the verdict that ends the loop was given on the
    // input as last edited.
    PermissionOutcome outcome = batch.policy.authorize(call.tool_name, input, batch.prompter);
    if (auto* modify = std::get_if<PermissionModify>(&outcome)) {
      if (modifications == kMaxModifyIterations) {
        outcome = PermissionDeny{fmt::format("exceeded {} `Modify` iterations for tool `{}` — denying",
                                             kMaxModifyIterations, call.tool_name)};
      } else {
        state.input = std::move(modify->input);
        state.args_modified_by_user = true;
        // The policy and the hooks take text, so the edited value is rendered again. `call.input`
        // keeps the original.
        input = render_compact(*state.input);
        batch.changed(state);
        ++modifications;
        continue;
      }
    }
    if (auto* deny = std::get_if<PermissionDeny>(&outcome)) {
      return complete_as_error(batch, std::move(state), call, std::move(deny->reason));
    }
    break;
  }

  batch.transition(state, StatusScheduled{});
  HookRunResult pre = batch.hooks.run_pre_tool_use(call.tool_name, input);
  if (pre.denied) {
    const std::string denial = fmt::format("PreToolUse hook denied tool `{}`", call.tool_name);
    // A command that denies without a word already gave this very text as
    // its message; the model is told once.
    if (!pre.messages.empty() && pre.messages.back() == denial) pre.messages.pop_back();
    std::string output = merge_hook_messages(pre.messages, denial, true);
    return complete_as_error(batch, std::move(state), call, std::move(output));
  }
  support::SharedText exec_input = input;
  if (pre.tool_input_override) {
    state.input = *pre.tool_input_override;
    state.args_modified_by_hook = true;
    batch.changed(state);
    // From here the hook's input replaces the approved text, both for the executor and for
    // PostToolUse.
    exec_input = render_compact(*pre.tool_input_override);
  }
  state.started_at = ToolCallState::Clock::now();
  batch.transition(state, StatusExecuting{});
  return ReadyCall{call, std::move(state), std::move(pre), std::move(exec_input), depth};
}

// Output folding, PostToolUse, tail calls and the final state. The output
// is moved, never copied, on its way: a tool result may be megabytes.
CompletedCall finish(Batch& batch, ReadyCall ready, ToolAnswer result) {
  const PendingCall& call = ready.call;
  const bool failed = !result.has_value();
  // Kept as the executor shares it (a front end's event of the call may
  // still hold it); only a hook's words make a new text.
  support::SharedText output =
      failed ? support::SharedText(std::move(result.error().message)) : std::move(*result);
  // Text a hook adds has not been through the executor's masking.
  bool untouched = ready.pre.messages.empty();
  if (!ready.pre.messages.empty()) output = merge_hook_messages(ready.pre.messages, output, false);

  // PostToolUse sees the output with the PreToolUse messages already merged in, and runs for
  // failed calls too.
  HookRunResult post = batch.hooks.run_post_tool_use(call.tool_name, ready.exec_input, output, failed);
  if (!post.messages.empty()) {
    output = merge_hook_messages(post.messages, output, post.denied);
    untouched = false;
  }
  if (post.additional_context) {
    // A blank line separates the context from earlier output; with empty output the context stands
    // alone.
    output = output.empty() ? *post.additional_context : output.str() + "\n\n" + *post.additional_context;
    untouched = false;
  }
  if (post.tail_tool_call) {
    if (ready.depth + 1 <= kMaxTailDepth) {
      ++batch.tail_counter;
      // The tail goes to the back of the queue, behind calls already waiting. If call `a` asks for
      // the batch's first tail, that gets the id `a-tail-1`; a tail of that one, asked for next,
      // is `a-tail-1-tail-2`.
      batch.queue.emplace_back(
          PendingCall{fmt::format("{}-tail-{}", call.id, batch.tail_counter), post.tail_tool_call->name,
                      render_compact(post.tail_tool_call->input), true},
          ready.depth + 1);
    } else {
      output = fmt::format("{}\n\n[tail tool call `{}` suppressed: max chain depth {} reached]", output.view(),
                           post.tail_tool_call->name, kMaxTailDepth);
    }
  }

  // A PostToolUse denial marks the result as an error even though the tool has already run and
  // succeeded.
  const bool is_error = failed || post.denied;
  ToolCallState& state = ready.state;
  state.finished_at = ToolCallState::Clock::now();
  state.output = std::move(output);
  state.is_error = is_error;
  if (is_error) batch.transition(state, StatusError{});
  else batch.transition(state, StatusSuccess{});
  auto message = ConversationMessage::tool_result(call.id, call.tool_name, take_output(state), is_error);
  if (untouched && batch.executor.masks_secrets()) {
    std::get<ToolResultBlock>(message.blocks.front()).secrets_masked = true;
  }
  return CompletedCall{std::move(state), std::move(message)};
}

void run_one(Batch& batch, const PendingCall& call, std::uint32_t depth, std::vector<CompletedCall>& results) {
  ToolCallState state = ToolCallState::create(call.id, call.tool_name, call.input);
  // Tail calls were not in the `BatchStarted` list, so this is the observer's first sight of them.
  if (depth > 0) batch.changed(state);
  auto prepared = prepare(batch, call, std::move(state), depth);
  if (auto* done = std::get_if<CompletedCall>(&prepared)) {
    results.push_back(std::move(*done));
    return;
  }
  auto& ready = std::get<ReadyCall>(prepared);
  ToolAnswer result = batch.executor.execute_with_id(call.id, call.tool_name, ready.exec_input);
  results.push_back(finish(batch, std::move(ready), std::move(result)));
}

void run_parallel_group(Batch& batch, std::vector<PendingCall> calls, std::vector<CompletedCall>& results) {
  // One slot per call, by its position in the request. Refused calls fill theirs during
  // preparation and the others after execution, so results keep the request order.
  std::vector<std::optional<CompletedCall>> slots(calls.size());
  std::vector<std::pair<std::size_t, ReadyCall>> ready;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ToolCallState state = ToolCallState::create(calls[i].id, calls[i].tool_name, calls[i].input);
    // Permission and hooks run one call at a time, in order; only the approved calls are handed to
    // the executor together.
    auto prepared = prepare(batch, calls[i], std::move(state), 0);
    if (auto* done = std::get_if<CompletedCall>(&prepared)) slots[i] = std::move(*done);
    else ready.emplace_back(i, std::move(std::get<ReadyCall>(prepared)));
  }
  if (!ready.empty()) {
    std::vector<ToolCallRequest> requests;
    requests.reserve(ready.size());
    for (const auto& [slot, r] : ready) requests.push_back({r.call.id, r.call.tool_name, r.exec_input});
    std::vector<ToolAnswer> outcomes = batch.executor.execute_batch_with_ids(requests);
    for (std::size_t k = 0; k < ready.size(); ++k) {
      // Answers are matched by position. With three ready calls and two answers, the third gets
      // the `kNoResult` error.
      ToolAnswer outcome = k < outcomes.size() ? std::move(outcomes[k])
                                               : ToolAnswer(tl::make_unexpected(ToolError{kNoResult}));
      const std::size_t slot = ready[k].first;
      slots[slot] = finish(batch, std::move(ready[k].second), std::move(outcome));
    }
  }
  for (auto& slot : slots) {
    if (slot) results.push_back(std::move(*slot));
  }
}

}  // namespace

std::string mint_correlation_id() {
  // Shared by the whole process. Relaxed order is enough because only the uniqueness of the number
  // matters.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("batch-{}", counter.fetch_add(1, std::memory_order_relaxed));
}

std::vector<CompletedCall> execute_batch(std::string correlation_id, std::vector<PendingCall> calls,
                                         ToolExecutor& executor, const PermissionPolicy& policy,
                                         const HookRunner& hooks, PermissionPrompter* prompter,
                                         SchedulerObserver& observer) {
  Batch batch{std::move(correlation_id), executor, policy, hooks, prompter, observer, {}, 0};
  std::vector<ToolCallState> initial;
  initial.reserve(calls.size());
  // Built before `calls` is moved from below.
  for (const auto& call : calls) initial.push_back(ToolCallState::create(call.id, call.tool_name, call.input));
  observer.on_event(BatchStarted{batch.correlation_id, std::move(initial)});

  std::vector<CompletedCall> results;
  const bool any_tail = std::any_of(calls.begin(), calls.end(), [](const PendingCall& c) { return c.is_tail_call; });
  if (calls.size() >= 2 && !any_tail) {
    run_parallel_group(batch, std::move(calls), results);
  } else {
    for (auto& call : calls) batch.queue.emplace_back(std::move(call), 0);
  }
  while (!batch.queue.empty()) {
    // Moved out before the pop, since `run_one` needs the call after its queue entry is gone and
    // may append new entries.
    auto [call, depth] = std::move(batch.queue.front());
    batch.queue.pop_front();
    run_one(batch, call, depth, results);
  }
  observer.on_event(BatchFinished{batch.correlation_id});
  return results;
}

}  // namespace runtime
