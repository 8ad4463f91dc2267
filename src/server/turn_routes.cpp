#include "server/turn_routes.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/failover.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/later.hpp"
#include "server/routes.hpp"
#include "server/sessions.hpp"
#include "server/skill_catalog.hpp"
#include "server/turn.hpp"
#include "server/turn_folder.hpp"
#include "store/server_store.hpp"

namespace server {

// Defined with the session routes, which decode images too.
support::DecodeStatus decode_json(support::JsonSource& src, ImageInput& out);

namespace {

using ordered = nlohmann::ordered_json;
constexpr const char* kProvider = "tarvik";
constexpr auto kBroadcasterLinger = std::chrono::seconds(2);

struct SendMessageRequest {
  std::string message;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> cwd;
  std::optional<std::string> system;
  std::optional<std::string> effort;
  std::optional<std::vector<ImageInput>> images;
};

struct SimpleChatRequest {
  std::string message;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> system;
  std::optional<bool> include_tools;
  std::optional<std::string> cwd;
  std::optional<std::string> effort;
  std::optional<std::vector<ImageInput>> images;
};

support::DecodeStatus decode_json(support::JsonSource& src, SimpleChatRequest& out) {
  return support::read_record(
      src, out, "SimpleChatRequest", support::field("message", &SimpleChatRequest::message),
      support::field("model", &SimpleChatRequest::model), support::field("provider", &SimpleChatRequest::provider),
      support::field("system", &SimpleChatRequest::system),
      support::field("include_tools", &SimpleChatRequest::include_tools),
      support::field("cwd", &SimpleChatRequest::cwd), support::field("effort", &SimpleChatRequest::effort),
      support::field("images", &SimpleChatRequest::images));
}

support::DecodeStatus decode_json(support::JsonSource& src, SendMessageRequest& out) {
  return support::read_record(
      src, out, "SendMessageRequest", support::field("message", &SendMessageRequest::message),
      support::field("model", &SendMessageRequest::model), support::field("provider", &SendMessageRequest::provider),
      support::field("cwd", &SendMessageRequest::cwd), support::field("system", &SendMessageRequest::system),
      support::field("effort", &SendMessageRequest::effort), support::field("images", &SendMessageRequest::images));
}

Response json_ok(int status, const ordered& body) {
  return json_response(status, body.dump(-1, ' ', false, ordered::error_handler_t::replace));
}

bool may_resume(const SessionRecord& record) {
  return record.row.status == "interrupted" && !record.session.messages.empty() &&
         record.session.messages.back().role == runtime::MessageRole::User;
}

// A failed turn's text as a hosted tenant may read it: no server paths.
void in_tenant_terms(const TurnEnvironment& env, const std::string& user_id, TurnOutcome& outcome) {
  if (env.hosted && !outcome.result) {
    outcome.result = tl::make_unexpected(tenant_visible_text(outcome.result.error(), env.config_home, user_id, env.managed_home));
  }
}

// Stores what the turn came to and tells the session's watchers, unless the
// session was deleted or another turn stored it meanwhile (this one was
// cancelled then, and the cancel route has answered for it).
void report_outcome(const AppState& state, const SessionRecord& admitted, TurnOutcome outcome) {
  const std::string& id = admitted.row.id;
  SessionRecord record = std::move(outcome.record);
  record.row.created_at = admitted.row.created_at;
  record.row.updated_at = server_store::now_millis();
  const std::string model = record.row.model;
  auto publish = [&](SessionEventBody body) {
    state.broadcaster_for(id)->publish(SessionEvent{id, admitted.row.conversation_id, std::move(body)});
  };
  record.row.status = outcome.result ? "completed" : "failed";
  auto stored = update_session(state.store(), record);
  if (stored && !*stored) return;
  // An outcome the store refused (no room for it) still ends the session's
  // run: a status change is never refused, so it reads failed, not running.
  if (!stored) (void)state.store().settle_running_session(admitted.row.user_id, id, "failed");
  if (!outcome.result) {
    publish(ErrorEvent{outcome.result.error()});
    publish(StateEvent{model, kProvider, "failed", outcome.result.error()});
    return;
  }
  if (!stored) {
    const std::string text = fmt::format("failed to persist session: {}", stored.error().message);
    publish(ErrorEvent{text});
    publish(StateEvent{model, kProvider, "failed", text});
    return;
  }
  for (const auto& message : outcome.result->assistant_messages) publish(MessageEvent{message});
  for (const auto& message : outcome.result->tool_results) publish(MessageEvent{message});
  publish(StateEvent{model, kProvider, "completed", std::nullopt});
}

constexpr std::size_t kPreviewChars = 200;

// The answer of a chat turn: its text, each tool call with the result that
// answered it (matched by the call's id, so two calls of one tool each get
// their own), and its usage.
ordered chat_answer(const SessionRecord& record, const runtime::TurnSummary& summary) {
  std::string text;
  bool first_text = true;
  ordered calls = ordered::array();
  std::map<std::string, std::size_t> by_id;
  for (const auto& message : summary.assistant_messages) {
    for (const auto& block : message.blocks) {
      if (const auto* t = std::get_if<runtime::TextBlock>(&block)) {
        if (!first_text) text += "\n\n";
        text += t->text;
        first_text = false;
      } else if (const auto* use = std::get_if<runtime::ToolUseBlock>(&block)) {
        ordered call;
        call["tool"] = use->name;
        call["input_preview"] = api::truncate_utf8(use->input, kPreviewChars);
        call["output_preview"] = nullptr;
        call["status"] = "completed";
        call["duration_ms"] = 0;
        by_id.emplace(use->id, calls.size());
        calls.push_back(std::move(call));
      }
    }
  }
  for (const auto& message : summary.tool_results) {
    for (const auto& block : message.blocks) {
      const auto* result = std::get_if<runtime::ToolResultBlock>(&block);
      if (!result) continue;
      auto found = by_id.find(result->tool_use_id);
      if (found == by_id.end()) continue;
      auto& call = calls[found->second];
      call["output_preview"] = api::truncate_utf8(result->output, kPreviewChars);
      if (result->is_error) call["status"] = "error";
    }
  }
  ordered answer;
  answer["response"] = text.empty() ? std::string("No response generated.") : text;
  answer["model"] = record.row.model;
  answer["provider"] = kProvider;
  answer["tool_calls"] = std::move(calls);
  ordered usage;
  usage["input_tokens"] = summary.usage.input_tokens;
  usage["output_tokens"] = summary.usage.output_tokens;
  usage["total_tokens"] = static_cast<std::uint64_t>(summary.usage.input_tokens) + summary.usage.output_tokens;
  answer["usage"] = std::move(usage);
  answer["session_id"] = record.row.id;
  answer["conversation_id"] = record.row.conversation_id;
  return answer;
}

// A cwd no folder is made for, read before anything of the turn is taken
// or stored: 400 with why.
std::optional<Response> refuse_cwd(const TurnEnvironment& env, const std::string& user_id,
                                   const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  if (auto names = turn_folder_names_in(*cwd, env.workspaces, user_id, env.own_folder_name); !names) {
    return error_response(400, names.error());
  }
  return std::nullopt;
}

// Makes the turn's folder before anything of the turn is stored, so a cwd
// refused for the tenant's room (507) or as it reads (400) stores nothing
// and costs the model nothing.
std::optional<Response> refuse_turn_folder(const AppState& state, const TurnEnvironment& env,
                                           const std::string& user_id, std::string_view cwd) {
  auto made =
      make_turn_folder(env.hosted ? &state.store() : nullptr, env.workspaces, user_id, cwd, env.own_folder_name);
  if (made) return std::nullopt;
  std::string text = std::move(made.error().message);
  if (env.hosted) text = tenant_visible_text(text, env.config_home, user_id, env.managed_home);
  return error_response(made.error().status, text);
}

Response cancelled_by_user() { return error_response(500, "cancelled by user"); }

// What a chat answers once its turn has ended: the stored outcome, or why
// there is none. The session is let go once the outcome is stored, before
// the answer, so a message that follows the answer finds it free.
Response finish_chat(const AppState& state, const TurnEnvironment& env, const SessionTurn& turn,
                     const SessionRecord& admitted, TurnOutcome outcome) {
  const std::string& id = admitted.row.id;
  in_tenant_terms(env, admitted.row.user_id, outcome);
  // As a message turn: a turn cancelled or deleted stores nothing (the
  // session may have another turn by now).
  if (turn.cancel.is_cancelled()) return cancelled_by_user();
  state.clear_cancelled(id);

  SessionRecord record = std::move(outcome.record);
  record.row.created_at = admitted.row.created_at;
  record.row.updated_at = server_store::now_millis();
  record.row.status = outcome.result ? "completed" : "failed";
  // Over what the chat stored when it began, never an insert: a chat
  // deleted while its turn ran stays deleted.
  auto saved = update_session(state.store(), record);
  release_session(state, turn);
  if (saved && !*saved) {
    if (turn.cancel.is_cancelled()) return cancelled_by_user();
    return error_response(404, fmt::format("session `{}` not found", id));
  }
  if (!saved && saved.error().kind == server_store::ErrorKind::kNoRoom) {
    // The chat's own session, made for it, goes with its refused outcome:
    // a refusal for room stores nothing. A delete is never refused.
    (void)state.store().delete_session(admitted.row.user_id, id);
    return store_error_response(saved.error());
  }
  if (!outcome.result) return error_response(500, outcome.result.error());
  if (!saved) return error_response(500, saved.error().message);
  return json_ok(200, chat_answer(record, *outcome.result));
}

// The turn waits for a worker in its tenant's queue and runs there; the
// request holds no thread meanwhile: its answer is sent when the turn ends.
// The new session is running from before its message is stored until the
// outcome is, as a message turn's.
Response simple_chat(const AppState& state, const std::shared_ptr<TurnRuntime>& turns, const std::string& default_cwd,
                     std::string_view route, const Request& request) {
  auto user = authenticate(state, request);
  if (!user) return std::move(user.error());
  auto body = json_body<SimpleChatRequest>(request);
  if (!body) return std::move(body.error());
  const std::string cwd = body->cwd ? *body->cwd : default_cwd;
  if (auto refused = refuse_cwd(turns->env(), user->id, cwd)) return std::move(*refused);
  if (auto refused =
          refuse_model_run_without_room(state.store(), turns->env().hosted, user->id, route, request.body.size())) {
    return std::move(*refused);
  }
  // Its place in the queue is taken before anything is stored: a chat its
  // queue has no room for leaves no session behind, however many come at
  // once.
  auto place = turns->reserve(user->id);
  if (!place) return queue_refusal_response(place.error());
  if (auto refused = refuse_turn_folder(state, turns->env(), user->id, cwd)) return std::move(*refused);
  const std::string model = resolve_effective_model(body->model, body->provider);
  auto created = create_session(state.store(), user->id, CreateSessionRequest{model, body->provider, body->cwd, body->system},
                                model, default_cwd);
  if (!created) return store_error_response(created.error());
  const std::string id = created->row.id;
  // Nobody else has a turn on the new session: the claim holds. A cancel
  // that found it stored before this is this chat's.
  SessionHold hold = claim_session(state, id, SessionOrigin::kMadeForThisRun);
  if (!hold) return error_response(409, fmt::format("session `{}` already has a running turn", id));
  auto stored = append_user_message(state.store(), user->id, id, body->message, model, body->cwd, body->system,
                                    body->images);
  // Deleted since it was made: the delete has ended this chat.
  if (!stored && hold->cancel.is_cancelled()) return cancelled_by_user();
  if (!stored) {
    // The session was made for this chat alone: it goes with the message
    // refused, so a refusal stores nothing. A delete is never refused.
    (void)state.store().delete_session(user->id, id);
    return store_error_response(stored.error());
  }
  auto executions = resolve_provider_executions(state.store(), user->id, stored->row.model);
  if (!executions) return error_response(provider_resolution_status(executions.error()), executions.error());
  EventSender sender = state.broadcaster_for(id);
  const auto thinking = parse_effort_budget(body->effort);

  const support::CancelFlag cancel = hold->cancel;
  auto answer = std::make_shared<LaterAnswer>([cancel] {
    return cancel.is_cancelled() ? cancelled_by_user()
                                 : error_response(500, "task join error: the turn ended without an outcome");
  });
  // The runtime by address: destroying it runs or drops what is queued and
  // joins its workers, so it outlives the task.
  const TurnRuntime* runtime = turns.get();
  auto task = [state, runtime, admitted = std::move(*stored), executions = std::move(*executions),
               sender = std::move(sender), thinking, hold, answer]() mutable {
    auto outcome =
        run_session_turn_with_failover(state, runtime->env(), admitted, executions, sender, thinking, hold->cancel);
    // The turn stays registered until its outcome is stored: a cancel or
    // delete meanwhile is an abort, which the chat answers as one.
    sender.reset();
    Response response = finish_chat(state, runtime->env(), *hold, admitted, std::move(outcome));
    // The session's streams end with the chat, unless another turn holds
    // the session by now.
    state.drop_idle_broadcaster(admitted.row.id);
    answer->send(std::move(response));
  };
  queue_session_turn(state, turns, std::move(*place), *hold, std::move(task));
  return answer->placeholder();
}

}  // namespace

void add_turn_routes(Router& router, const AppState& state, const RouteOptions& options) {
  const std::shared_ptr<TurnRuntime>& turns = options.turns;
  // The pool's tasks refer to the runtime by address: it outlives them, since
  // destroying it joins them.
  const TurnRuntime* runtime = turns.get();
  for (const char* path : {"/v1/chat", "/v1/query"}) {
    router.add("POST", path, [state, turns, default_cwd = options.default_cwd, path](const Request& request) {
      return simple_chat(state, turns, default_cwd, path, request);
    });
  }

  router.add("POST", "/sessions/{id}/message", [state, turns, runtime, after = options.after](const Request& request) {
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto body = json_body<SendMessageRequest>(request);
    if (!body) return std::move(body.error());
    if (body->cwd && !is_blank(*body->cwd)) {
      if (auto refused = refuse_cwd(runtime->env(), user->id, body->cwd)) return std::move(*refused);
    }
    if (auto refused = refuse_model_run_without_room(state.store(), runtime->env().hosted, user->id,
                                                     "/sessions/{id}/message", request.body.size())) {
      return std::move(*refused);
    }
    const std::string& id = request.params.at("id");
    auto loaded = load_session(state.store(), user->id, id);
    if (!loaded) return error_response(500, loaded.error().message);
    if (!*loaded) return error_response(404, fmt::format("session `{}` not found", id));
    auto reconciled = state.reconcile_session(std::move(**loaded));
    if (!reconciled) return error_response(500, reconciled.error().message);
    const std::string model = resolve_effective_model(body->model ? body->model : std::optional(reconciled->row.model),
                                                      body->provider);
    auto executions = resolve_provider_executions(state.store(), user->id, model);
    if (!executions) return error_response(provider_resolution_status(executions.error()), executions.error());

    // The queue place first: a message refused leaves nothing stored.
    auto place = runtime->reserve(user->id);
    if (!place) return queue_refusal_response(place.error());
    SessionHold hold = claim_session(state, id);
    if (!hold) return error_response(409, fmt::format("session `{}` already has a running turn", id));
    const bool resume = is_blank(body->message);
    if (resume && !may_resume(*reconciled)) {
      return error_response(400, "message cannot be empty unless resuming an interrupted session turn");
    }
    const std::string& cwd = body->cwd && !is_blank(*body->cwd) ? *body->cwd : reconciled->row.cwd;
    if (auto refused = refuse_turn_folder(state, runtime->env(), user->id, cwd)) return std::move(*refused);
    auto stored = resume ? prepare_session_run(state.store(), user->id, id, model, body->cwd, body->system)
                         : append_user_message(state.store(), user->id, id, body->message, model, body->cwd,
                                               body->system, body->images);
    if (!stored) return store_error_response(stored.error());
    SessionRecord admitted = std::move(*stored);
    EventSender sender = state.broadcaster_for(id);
    if (!resume) {
      sender->publish(SessionEvent{id, admitted.row.conversation_id,
                                   MessageEvent{runtime::ConversationMessage::user_text(body->message)}});
    }
    sender->publish(SessionEvent{id, admitted.row.conversation_id,
                                 StateEvent{executions->front().model, kProvider, "running", std::nullopt}});
    const auto thinking = parse_effort_budget(body->effort);

    ordered answer;
    answer["session_id"] = id;
    answer["conversation_id"] = admitted.row.conversation_id;
    answer["model"] = model;
    answer["provider"] = kProvider;
    answer["status"] = "running";

    auto task = [state, runtime, after, admitted = std::move(admitted), executions = std::move(*executions), sender,
                 thinking, hold]() mutable {
      const std::string id = admitted.row.id;
      auto outcome =
          run_session_turn_with_failover(state, runtime->env(), admitted, executions, sender, thinking, hold->cancel);
      // Only this task's own entry: when this turn was aborted, the entry
      // may already be a newer turn's, which must stay abortable.
      state.forget_turn(id, hold->entry);
      // An aborted turn's outcome is neither stored nor reported: the cancel
      // route has already answered for it.
      if (!hold->cancel.is_cancelled()) {
        in_tenant_terms(runtime->env(), admitted.row.user_id, outcome);
        report_outcome(state, admitted, std::move(outcome));
      }
      release_session(state, *hold);
      sender.reset();
      // Late watchers still get the end of the turn; then the channel goes,
      // unless the session started running again meanwhile. A timer, so the
      // turn's worker is free for the next turn at once.
      auto drop_channel = [state, id] { state.drop_idle_broadcaster(id); };
      if (after) {
        after(kBroadcasterLinger, std::move(drop_channel));
      } else {
        drop_channel();
      }
    };
    // A turn cancelled or deleted while it waits for a worker leaves its
    // tenant's queue at once.
    queue_session_turn(state, turns, std::move(*place), *hold, std::move(task));
    return json_ok(202, answer);
  });
}

}  // namespace server
