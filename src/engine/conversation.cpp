/*
 * Carries out a turn: the model is asked, its tool calls run, and their results feed the next
 * request until a reply brings no calls, a hook denies, an error occurs or the iteration limit is
 * reached. session_.messages is the record that requests and middleware work from, and usage_
 * tallies tokens across turns. Hooks and middleware run at fixed points around the request and the
 * tools, so the order of the steps matters. Error returns leave the messages stored so far in
 * place.
 */
#include "engine/conversation.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "engine/scheduler.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

constexpr const char* kIterationLimit = "conversation loop exceeded the maximum number of iterations";

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

}  // namespace

// Rebuilds the tally from the usage stored on messages, so messages removed by compaction no
// longer count in a tracker built from the compacted session.
UsageTracker UsageTracker::from_session(const Session& session) {
  UsageTracker tracker;
  for (const auto& message : session.messages) {
    if (message.usage) tracker.record(*message.usage);
  }
  return tracker;
}

// continue_turn calls this once per reply that reports usage, so a turn with three such replies
// raises turns by 3.
void UsageTracker::record(const TokenUsage& usage) {
  latest_turn = usage;
  cumulative = add_usage(cumulative, usage);
  turns = saturating_add(turns, 1);
}

// Keeps text and tool calls in stream order: "Hel", "lo", a call, then "done" become a text block
// "Hello", the tool block and a text block "done". A later usage event replaces an earlier one;
// the figures are not summed.
tl::expected<std::pair<ConversationMessage, std::optional<TokenUsage>>, RuntimeError> build_assistant_message(
    const std::vector<AssistantEvent>& events) {
  std::string pending;
  std::vector<ContentBlock> blocks;
  std::optional<TokenUsage> usage;
  bool stopped = false;
  for (const auto& event : events) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, TextDelta>) {
            pending += e.text;
          } else if constexpr (std::is_same_v<T, ToolUseEvent>) {
            // Text gathered so far is closed off first, or it would end up after the call it
            // preceded. std::exchange leaves pending empty for the text that follows.
            if (!pending.empty()) blocks.push_back(TextBlock{std::exchange(pending, {})});
            blocks.push_back(ToolUseBlock{e.id, e.name, e.input});
          } else if constexpr (std::is_same_v<T, UsageEvent>) {
            usage = e.usage;
          } else {
            // Event types not named above land here and count as the stop, so a new alternative in
            // AssistantEvent needs its own branch.
            stopped = true;
          }
        },
        event);
  }
  if (!pending.empty()) blocks.push_back(TextBlock{std::move(pending)});
  // A stream that ends early is an error even when blocks arrived, and the partial reply is
  // dropped.
  if (!stopped) return tl::make_unexpected(RuntimeError{"assistant stream ended without a message stop event"});
  return std::make_pair(ConversationMessage{MessageRole::Assistant, std::move(blocks), usage}, usage);
}

std::string extract_assistant_text(const ConversationMessage& message) {
  std::string out;
  for (const auto& block : message.blocks) {
    if (const auto* t = std::get_if<TextBlock>(&block)) {
      if (!out.empty()) out += "\n";
      out += t->text;
    }
  }
  return out;
}

// usage_ is computed from session_, because the parameter has been moved from by then. Members are
// initialised in declaration order, so the class must declare session_ before usage_.
ConversationRuntime::ConversationRuntime(Session session, ApiClient& api_client, ToolExecutor& tool_executor,
                                         PermissionPolicy permission_policy, std::vector<std::string> system_prompt,
                                         HookRunner hooks, TurnMiddlewareChain middleware)
    : session_(std::move(session)),
      api_client_(api_client),
      tool_executor_(tool_executor),
      permission_policy_(std::move(permission_policy)),
      system_prompt_(std::move(system_prompt)),
      hook_runner_(std::move(hooks)),
      middleware_(std::move(middleware)),
      observer_(std::make_unique<NoopSchedulerObserver>()),
      usage_(UsageTracker::from_session(session_)) {}

ConversationRuntime::ConversationRuntime(Session session, ApiClient& api_client, ToolExecutor& tool_executor,
                                         PermissionPolicy permission_policy, std::vector<std::string> system_prompt,
                                         const RuntimeFeatureConfig& features)
    : ConversationRuntime(std::move(session), api_client, tool_executor, std::move(permission_policy),
                          std::move(system_prompt), HookRunner::from_feature_config(features),
                          TurnMiddlewareChain::discover()) {}

ConversationRuntime::ConversationRuntime(Session session, ApiClient& api_client, ToolExecutor& tool_executor,
                                         PermissionPolicy permission_policy, std::vector<std::string> system_prompt)
    : ConversationRuntime(std::move(session), api_client, tool_executor, std::move(permission_policy),
                          std::move(system_prompt), HookRunner(), TurnMiddlewareChain::discover()) {}

// The user message is not taken back when the turn fails, so continue_turn can resume without
// adding it a second time.
tl::expected<TurnSummary, RuntimeError> ConversationRuntime::run_turn(const std::string& user_text,
                                                                      PermissionPrompter* prompter) {
  session_.messages.push_back(ConversationMessage::user_text(user_text));
  return continue_turn(prompter);
}

tl::expected<TurnSummary, RuntimeError> ConversationRuntime::continue_turn(PermissionPrompter* prompter) {
  std::vector<ConversationMessage> assistant_messages;
  std::vector<ConversationMessage> tool_results;
  MiddlewareTurnState state = middleware_.begin_turn();
  middleware_.prepare_session(state, session_);
  // A limit of 0 fails before a request is made, though prepare_session has already run.
  if (max_iterations_ == 0) return tl::make_unexpected(RuntimeError{kIterationLimit});

  std::uint64_t iteration = 1;
  for (;;) {
    middleware_.before_model_request(state, session_);
    std::vector<std::string> sections = middleware_.build_system_prompt(system_prompt_, session_, state);

    HookRunResult before = hook_runner_.run_before_model(support::join(sections, "\n\n"),
                                                         static_cast<std::uint32_t>(std::min<std::uint64_t>(iteration, UINT32_MAX)));
    // Nothing has been sent yet. This denial is returned as an error, while a denial after the
    // reply ends the turn with a normal summary.
    if (before.denied) {
      return tl::make_unexpected(RuntimeError{before.messages.empty() ? "BeforeModel hook denied this turn"
                                                                      : support::join(before.messages, "\n")});
    }
    // Applies to this request only: sections is rebuilt on the next pass, and the text is not
    // stored in the session.
    if (before.additional_context && !is_blank(*before.additional_context)) {
      sections.push_back(*before.additional_context);
    }

    // The request borrows the session's messages for the call instead of
    // copying them (a tool result may be megabytes), and gives them back
    // however the call ends.
    ApiRequest request{std::move(sections), std::move(session_.messages)};
    // The lambda sets when the messages come back: give_back is destroyed as it returns, before
    // later steps read the session. While stream runs, session_.messages has been moved from, so
    // code reached from it must use the request's messages.
    auto events = [&] {
      struct GiveBack {
        ApiRequest& request;
        Session& session;
        ~GiveBack() { session.messages = std::move(request.messages); }
      } give_back{request, session_};
      return api_client_.stream(request);
    }();
    if (!events) return tl::make_unexpected(events.error());
    // Copies what it needs out of the events, which is what allows them to be freed next.
    auto built = build_assistant_message(*events);
    // The events hold the reply's texts and tool inputs a second time (an
    // input may be megabytes): they go before the tools run.
    std::vector<AssistantEvent>().swap(*events);
    if (!built) return tl::make_unexpected(built.error());
    auto& [reply, reply_usage] = *built;

    // Runs first so that the middleware, the hook and the stored copies below all get the reply as
    // this step leaves it.
    middleware_.sanitize_assistant_message(state, reply);
    middleware_.after_model_response(state, session_, reply);

    HookRunResult after = hook_runner_.run_after_model(extract_assistant_text(reply),
                                                       reply_usage ? reply_usage->input_tokens : 0,
                                                       reply_usage ? reply_usage->output_tokens : 0);
    // The hook's messages join the reply after its text was passed to the hook, so they are stored
    // with it and reach later requests.
    if (after.denied || !after.messages.empty()) {
      const std::string joined = support::join(after.messages, "\n");
      if (!is_blank(joined)) reply.blocks.push_back(TextBlock{"\n\n[AfterModel hook] " + joined});
    }
    std::optional<std::string> after_context;
    if (after.additional_context && !is_blank(*after.additional_context)) after_context = after.additional_context;

    // Recorded before the denial check, so a denied reply still counts towards usage.
    if (reply_usage) {
      usage_.record(*reply_usage);
      middleware_.on_usage(state, *reply_usage);
    }

    // Has to be filled before reply is moved away below.
    std::vector<PendingCall> calls;
    for (const auto& block : reply.blocks) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) calls.push_back({use->id, use->name, use->input, false});
    }

    session_.messages.push_back(reply);
    assistant_messages.push_back(std::move(reply));
    if (after_context) {
      session_.messages.push_back(ConversationMessage::user_text(
          "<system_note source=\"AfterModel hook\">\n" + *after_context + "\n</system_note>"));
    }

    if (after.denied) {
      // The reply's tool calls never run, but each still needs a result or
      // the next request to the gateway is malformed.
      for (const auto& call : calls) {
        auto result = ConversationMessage::tool_result(
            call.id, call.tool_name,
            merge_hook_messages(after.messages, fmt::format("AfterModel hook denied tool `{}`", call.tool_name), true),
            true);
        session_.messages.push_back(result);
        tool_results.push_back(std::move(result));
      }
      break;
    }
    if (calls.empty()) break;

    // Covers the whole batch before the first tool runs, and must come before calls is moved into
    // execute_batch.
    for (const auto& call : calls) middleware_.before_tool_execution(state, session_, call.tool_name, call.input);
    auto completed = execute_batch(mint_correlation_id(), std::move(calls), tool_executor_, permission_policy_,
                                   hook_runner_, prompter, *observer_);
    for (auto& done : completed) {
      // Sanitising precedes the middleware callback and both stored copies, so the next request
      // carries the sanitised result.
      middleware_.sanitize_tool_result(state, done.message);
      middleware_.after_tool_result(state, session_, done.message);
      session_.messages.push_back(done.message);
      tool_results.push_back(std::move(done.message));
    }

    ++iteration;
    // With a limit of 2, the tools requested by the second reply still run and their results are
    // stored; then iteration becomes 3 and the turn fails. A later continue_turn starts from those
    // results with a fresh count.
    if (iteration > max_iterations_) return tl::make_unexpected(RuntimeError{kIterationLimit});
  }

  // Reached only through the two breaks; error returns skip it.
  middleware_.finalize_turn(state, session_, assistant_messages, tool_results);
  // Both breaks come before the increment, so iteration equals the number of model requests made.
  // The usage is the running total of the tracker, not this turn's share.
  return TurnSummary{std::move(assistant_messages), std::move(tool_results), iteration, usage_.cumulative,
                     std::move(state).into_metadata()};
}

}  // namespace runtime
