/*
 * Puts questions to the user on behalf of a worker and blocks its thread until an answer, a time
 * limit or a cancel. Both kinds of question work alike: a one-shot sender is registered under a
 * request id in the agent registry, the request event is sent, and the worker waits on the
 * receiver. Permission waits end in an allow, deny or modify decision, while ask-user waits end in
 * JSON text for the model. The scheduler observer here is separate and turns tool-call states into
 * display rows.
 */
#include "orchestrator/worker_prompts.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/tool_input.hpp"
#include "orchestrator/labels.hpp"
#include "orchestrator/request_ids.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"

namespace orchestrator::worker {
namespace {

using Clock = std::chrono::steady_clock;

// A cancel is noticed this often during a wait for the user.
constexpr std::chrono::milliseconds kCancelPoll{100};

// A member of another type counts as absent, so a numeric "label" gives nullopt just as a missing
// one does.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <class T>
support::RecvResult<T> recv_bounded(support::OneShotReceiver<T>& receiver, std::chrono::milliseconds limit,
                                    const support::CancelFlag& cancel) {
  // The deadline is fixed once, so the slices below cannot stretch the wait. With a limit of 250
  // ms the waits are at most 100, 100 and 50 ms, then TimedOut is returned. A limit of zero times
  // out without looking at the receiver.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return {support::RecvStatus::TimedOut, std::nullopt};
    auto got = receiver.recv_for(std::min<Clock::duration>(deadline - now, kCancelPoll));
    // An answer or a closed sender is returned before the cancel is looked at, so an answer that
    // has arrived wins over a cancel. A cancel is reported as Closed, which callers handle like a
    // dismissed dialog.
    if (got.status != support::RecvStatus::TimedOut) return got;
    if (cancel.is_cancelled()) return {support::RecvStatus::Closed, std::nullopt};
  }
}

}  // namespace

std::string_view permission_mode_name(runtime::PermissionMode mode) {
  switch (mode) {
    case runtime::PermissionMode::ReadOnly: return "ReadOnly";
    case runtime::PermissionMode::Prompt: return "Prompt";
    case runtime::PermissionMode::WorkspaceWrite: return "WorkspaceWrite";
    case runtime::PermissionMode::DangerFullAccess: return "DangerFullAccess";
    case runtime::PermissionMode::Allow: return "Allow";
  }
  // Reached only by a value that is none of the enumerators.
  return "Allow";
}

// Reads leniently, skipping entries it cannot use. For ["a", {"label": "B"}, {"value": "c"}] the
// result is two options: "a" as both label and value, and "c" labelled "c". The middle one is
// dropped because it has no "value" to send back.
std::vector<events::AskUserOption> read_ask_user_options(const nlohmann::json& input) {
  std::vector<events::AskUserOption> out;
  const auto it = input.is_object() ? input.find("options") : input.end();
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) {
      out.push_back(events::AskUserOption{item.get<std::string>(), item.get<std::string>()});
      continue;
    }
    if (!item.is_object()) continue;
    auto value = string_member(item, "value");
    if (!value) continue;
    events::AskUserOption option;
    // Has to come before the next line, which moves the value away.
    option.label = string_member(item, "label").value_or(*value);
    option.value = std::move(*value);
    option.description = string_member(item, "description");
    option.detail = string_member(item, "detail");
    option.group = string_member(item, "group");
    option.badge = string_member(item, "badge");
    out.push_back(std::move(option));
  }
  return out;
}

// Anything but a received decision denies the call, so neither silence nor a cancel lets a tool
// run. These two returns also guard the visit below, since got.value is empty in both cases.
runtime::PermissionPromptDecision wait_for_permission(support::OneShotReceiver<events::PermissionDecision>& answer,
                                                      std::chrono::milliseconds limit,
                                                      const support::CancelFlag& cancel) {
  auto got = recv_bounded(answer, limit, cancel);
  if (got.status == support::RecvStatus::TimedOut) return runtime::PermissionDeny{std::string(kPermissionTimedOut)};
  if (got.status == support::RecvStatus::Closed) return runtime::PermissionDeny{std::string(kDialogClosed)};
  return std::visit(support::overloaded{
                        [](events::AllowTool&) -> runtime::PermissionPromptDecision { return runtime::PermissionAllow{}; },
                        [](events::DenyTool&) -> runtime::PermissionPromptDecision {
                          return runtime::PermissionDeny{std::string(kDeniedByUser)};
                        },
                        [](events::AllowWithArgs& a) -> runtime::PermissionPromptDecision {
                          return runtime::PermissionModify{std::move(a.new_args)};
                        },
                    },
                    *got.value);
}

std::string run_ask_user(const nlohmann::json& input, Clock::time_point started, const WorkerLink& link,
                         const std::function<std::string()>& take_call_id) {
  const nlohmann::json empty = nlohmann::json::object();
  // Input that is not an object is read as an empty one: the question is "", there are no options
  // and free text is allowed.
  const nlohmann::json& fields = input.is_object() ? input : empty;
  const std::string question = string_member(fields, "question").value_or("");
  auto options = read_ask_user_options(fields);
  const auto free_text_it = fields.find("allowFreeText");
  // An explicit boolean wins; otherwise free text is allowed just when there are no options, as
  // the user could not answer at all without it. A string such as "yes" is not a boolean and is
  // ignored. This must be worked out before options is moved into the event.
  const bool allow_free_text =
      free_text_it != fields.end() && free_text_it->is_boolean() ? free_text_it->get<bool>() : options.empty();
  const auto multi_it = fields.find("multiSelect");
  const bool multi_select = multi_it != fields.end() && multi_it->is_boolean() && multi_it->get<bool>();

  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  const std::string request_id = ask_user_request_id(link.agent_id, static_cast<std::uint64_t>(elapsed_ns));
  auto slot = support::make_oneshot<std::string>();
  {
    // Registered before the request is sent, so that an answer, however quick, finds its sender.
    // The lock is dropped before the send, which can wait for room in the channel.
    std::lock_guard lock(link.registry->mu);
    link.registry->value.register_ask_user(request_id, std::move(slot.sender));
  }
  link.send_quiet(events::AskUserRequest{request_id, link.agent_id, question, std::move(options),
                                         string_member(fields, "default"), allow_free_text,
                                         string_member(fields, "placeholder"), multi_select});

  auto got = recv_bounded(slot.receiver, link.limits.user_wait, link.cancel);
  // A closed dialog and a timeout become the answer text instead of an error, so the model reads
  // them in "response" and the turn goes on.
  std::string answer = got.status == support::RecvStatus::Received ? std::move(*got.value)
                       : got.status == support::RecvStatus::Closed ? std::string(kAnswerDialogClosed)
                                                                   : std::string(kAnswerTimedOut);

  nlohmann::ordered_json result = {{"question", question}, {"response", answer}};
  // The executor's on_call_finished() returns early for an AskUser call that ran, so the end event
  // and the tool boundary have to come from here, exactly once each.
  link.send(events::ToolCallEnd{link.agent_id, take_call_id(), fmt::format("User answered: {}", answer), false,
                                Clock::now() - started, std::nullopt});
  link.mark_tool_boundary();
  return support::to_compact(result);
}

// Blocks the calling thread for up to limits.user_wait. As with ask-user, the sender is registered
// first and the registry lock released before the event goes out.
runtime::PermissionPromptDecision TuiPermissionPrompter::decide(const runtime::PermissionRequest& request) {
  const std::string request_id = permission_request_id(link_.agent_id, request.tool_name, epoch_millis());
  auto slot = support::make_oneshot<events::PermissionDecision>();
  {
    std::lock_guard lock(link_.registry->mu);
    link_.registry->value.register_permission(request_id, std::move(slot.sender));
  }
  link_.send(events::PermissionRequest{request_id, link_.agent_id, request.tool_name, request.input,
                                       std::string(permission_mode_name(request.required_mode))});
  return wait_for_permission(slot.receiver, link_.limits.user_wait, link_.cancel);
}

// The input preview reads a head of 120 * 4 + 4 = 484, enough for 121 UTF-8 characters of four
// bytes, and is then cut to 120 characters.
events::ToolCallSnapshot ChannelSchedulerObserver::snapshot(const runtime::ToolCallState& state) {
  events::ToolCallSnapshot row;
  row.call_id = state.id;
  row.tool_name = state.tool_name;
  row.status = std::string(runtime::tool_call_status_name(state.status));
  // Read from the head of the input: a whole file to write is not rendered
  // for 120 characters of it.
  constexpr std::size_t kPreviewChars = 120;
  // (A character past the preview's last, whole or not, tells it is cut.)
  row.args_preview = truncate_utf8(state.input.compact_head(kPreviewChars * 4 + 4), kPreviewChars);
  row.args_modified_by_hook = state.args_modified_by_hook;
  row.args_modified_by_user = state.args_modified_by_user;
  row.is_error = state.is_error;
  row.elapsed_ms = state.elapsed_ms();
  // A call without output yet leaves the row's output preview at its default.
  if (state.output) row.output_preview = truncate_utf8(state.output->view(), 200);
  return row;
}

// A started batch sends one row per call, and a later change sends a single row under the batch's
// correlation id. The end of a batch sends nothing. The event is taken by value so that its id can
// be moved out.
void ChannelSchedulerObserver::on_event(runtime::SchedulerEvent event) {
  std::visit(support::overloaded{
                 [&](runtime::BatchStarted& e) {
                   std::vector<events::ToolCallSnapshot> rows;
                   for (const auto& call : e.calls) rows.push_back(snapshot(call));
                   ui_tx_.send(events::ToolCallsUpdate{agent_id_, std::move(e.correlation_id), std::move(rows)});
                 },
                 [&](runtime::CallChanged& e) {
                   ui_tx_.send(events::ToolCallsUpdate{agent_id_, std::move(e.correlation_id), {snapshot(e.call)}});
                 },
                 [](runtime::BatchFinished&) {},
             },
             event);
}

}  // namespace orchestrator::worker
