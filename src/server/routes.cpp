/*
 * Fills the router with the handlers for health, registration, the caller's own account and
 * sessions, and decodes the JSON bodies they take. A session handler first finds its caller, then
 * reaches the session through the store under that caller's id, and only then touches what the
 * state keeps by session id alone: the running turn, the cancel mark, the permission mode and the
 * broadcaster. That order is what keeps one user out of another's session. Reads also repair rows
 * left as running by a turn that is gone, and share built answers between requests by a version
 * string made from the row.
 */
#include "server/routes.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers.hpp"
#include "config/server_settings.hpp"
#include "server/accounts.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/event_stream.hpp"
#include "server/sessions.hpp"
#include "server/turn.hpp"
#include "server/turn_folder.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace server {

namespace {

using ordered = nlohmann::ordered_json;
constexpr const char* kVersion = "2.0.44";
// Reported for new sessions, snapshots and session answers whatever provider the request named;
// the session listing is the exception and reports the one stored in the row.
constexpr const char* kProvider = "tarvik";

// Request records.

struct RegisterUserRequest {
  std::optional<std::string> display_name;
};
struct SetPermissionModeBody {
  std::string mode;
};
struct AskUserResponseBody {
  std::string request_id;
  std::string response;
};

support::DecodeStatus decode_json(support::JsonSource& src, RegisterUserRequest& out) {
  return support::read_record(src, out, "RegisterUserRequest",
                              support::field("display_name", &RegisterUserRequest::display_name));
}
support::DecodeStatus decode_json(support::JsonSource& src, SetPermissionModeBody& out) {
  return support::read_record(src, out, "SetPermissionModeBody", support::field("mode", &SetPermissionModeBody::mode));
}
support::DecodeStatus decode_json(support::JsonSource& src, AskUserResponseBody& out) {
  return support::read_record(src, out, "AskUserResponseBody",
                              support::field("request_id", &AskUserResponseBody::request_id),
                              support::field("response", &AskUserResponseBody::response));
}

}  // namespace

// Found by argument-dependent lookup from the decoder, so they live in the
// records' namespace.
support::DecodeStatus decode_json(support::JsonSource& src, CreateSessionRequest& out) {
  return support::read_record(src, out, "CreateSessionRequest", support::field("model", &CreateSessionRequest::model),
                              support::field("provider", &CreateSessionRequest::provider),
                              support::field("cwd", &CreateSessionRequest::cwd),
                              support::field("system", &CreateSessionRequest::system));
}
support::DecodeStatus decode_json(support::JsonSource& src, ImageInput& out) {
  return support::read_record(src, out, "ImageInput", support::field("media_type", &ImageInput::media_type),
                              support::field("data", &ImageInput::data));
}

namespace {


std::string session_not_found(std::string_view id) { return fmt::format("session `{}` not found", id); }

// Compact output. Bytes that aren't valid UTF-8, which a stored name or path may hold, come out as
// the replacement character; with the library's default handler dump would throw instead.
Response json_ok(int status, const ordered& body) { return json_response(status, body.dump(-1, ' ', false, ordered::error_handler_t::replace)); }

// Loads the caller's session, answering 404 or 500 when that fails.
tl::expected<SessionRecord, Response> caller_session(const AppState& state, const std::string& user_id,
                                                     const std::string& session_id) {
  // The result has two layers: an error means the store failed (500), an empty optional means
  // there is no such session for this user (404). Another user's session id therefore reads the
  // same as an unknown one.
  auto loaded = load_session(state.store(), user_id, session_id);
  if (!loaded) return tl::make_unexpected(error_response(500, loaded.error().message));
  if (!*loaded) return tl::make_unexpected(error_response(404, session_not_found(session_id)));
  return std::move(**loaded);
}

// Used both for the event published on creation and for the first frame of an event stream, so the
// two have the same shape.
SessionEvent snapshot_of(const SessionRecord& record) {
  return SessionEvent{record.row.id, record.row.conversation_id,
                      SnapshotEvent{record.session, record.row.model, kProvider, record.row.cwd, record.row.status}};
}

}  // namespace

// The provider has no say in the result. A missing model is passed on as an empty string, so the
// choice of a default is left to the alias lookup.
std::string resolve_effective_model(const std::optional<std::string>& model,
                                    const std::optional<std::string>& /*provider*/) {
  return api::resolve_model_alias(model.value_or(""));
}

void add_routes(Router& router, const AppState& state, const RouteOptions& options) {
  // Wraps a handler that needs a caller: a failed authentication is answered at once and `body`
  // doesn't run. The state and `body` are copied into the closure because handlers are called long
  // after add_routes has returned. `body` must be copyable and callable as const, since the result
  // is kept in a std::function.
  const auto with_user = [state](auto body) {
    return [state, body](const Request& request) -> Response {
      auto user = authenticate(state, request);
      if (!user) return std::move(user.error());
      return body(request, *user);
    };
  };

  router.add("GET", "/health", [state](const Request&) {
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at()).count();
    ordered body;
    body["status"] = "ok";
    // Clamped before the cast: a negative count turned unsigned would read as an enormous uptime.
    body["uptime_seconds"] = static_cast<std::uint64_t>(uptime < 0 ? 0 : uptime);
    body["version"] = kVersion;
    return json_ok(200, body);
  }, Access::kOpen);

  router.add("POST", "/users/register", [state](const Request& request) {
    // The body is decoded before the mode is looked at, so in hosted mode a malformed body gets
    // its own error and not the 403.
    auto parsed = optional_json_body<RegisterUserRequest>(request);
    if (!parsed) return std::move(parsed.error());
    if (runtime::hosted_auth_enabled()) {
      return error_response(403, "direct user registration is disabled in hosted auth mode; sign in with an Tarvik account");
    }
    // No body and a body without a display name are the same case: the user is created with an
    // empty name.
    const std::string name = *parsed && (*parsed)->display_name ? *(*parsed)->display_name : std::string();
    auto created = state.store().create_user(name);
    if (!created) return store_error_response(created.error());
    ordered body;
    body["user_id"] = created->first;
    body["api_key"] = created->second;
    return json_ok(201, body);
  }, Access::kOpen);

  router.add("GET", "/me", with_user([](const Request&, const server_store::UserRecord& user) {
               ordered body;
               body["user_id"] = user.id;
               body["display_name"] = user.display_name;
               body["created_at"] = user.created_at;
               return json_ok(200, body);
             }));
  // Only the name comes from the user's record; the other fields are fixed. The same handler is
  // added under two paths below, each holding its own copy.
  const auto account = with_user([](const Request&, const server_store::UserRecord& user) {
    ordered body;
    body["email"] = "";
    body["name"] = user.display_name;
    body["plan"] = "pro";
    body["creditsRemaining"] = 0;
    return json_ok(200, body);
  });
  router.add("GET", "/api/ai/account", account);
  router.add("GET", "/ai/account", account);

  add_account_routes(router, state, options.outside, options.otp_starts);

  router.add("POST", "/sessions", [state, default_cwd = options.default_cwd,
                                   turns = options.turns](const Request& request) {
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto parsed = optional_json_body<CreateSessionRequest>(request);
    if (!parsed) return std::move(parsed.error());
    // No body counts as a body with every field unset, so a bare POST creates a session with the
    // default directory and the default model.
    const CreateSessionRequest create = parsed->value_or(CreateSessionRequest{});
    // A cwd no folder is made for is refused before a session holds it.
    if (auto names = turn_folder_names_in(create.cwd ? *create.cwd : default_cwd, turns->env().workspaces, user->id,
                                          turns->env().own_folder_name);
        !names) {
      return error_response(400, names.error());
    }
    // Resolved before the session is created, so the row, the snapshot and the answer below carry
    // the resolved name and not the alias the caller sent.
    const std::string model = resolve_effective_model(create.model, create.provider);
    auto record = create_session(state.store(), user->id, create, model, default_cwd);
    if (!record) return store_error_response(record.error());
    // Published only once the session is stored, so a listener never hears of one that could not
    // be created.
    state.broadcaster_for(record->row.id)->publish(snapshot_of(*record));
    ordered body;
    body["session_id"] = record->row.id;
    body["conversation_id"] = record->row.conversation_id;
    body["model"] = record->row.model;
    body["provider"] = kProvider;
    return json_ok(201, body);
  });

  router.add("GET", "/sessions", with_user([state](const Request&, const server_store::UserRecord& user) {
               auto listed = state.store().list_sessions(user.id);
               if (!listed) return error_response(500, listed.error().message);
               ordered sessions = ordered::array();
               // Taken by reference: the corrections to the status below are made in the listing
               // itself and then copied into the answer.
               for (auto& summary : *listed) {
                 if (state.is_running(summary.id)) {
                   // A skill run stores its row only when it ends.
                   summary.status = "running";
                 } else if (summary.status == "running") {
                   // Only a row still stored as running and taken by no turn
                   // is repaired: a turn that ended since the listing was
                   // read keeps its outcome, and one that started since is
                   // left running. The listing shows the repair even when
                   // storing it fails.
                   auto settled = state.settle_stale_running(user.id, summary.id, "interrupted");
                   // An error or a true result both show "interrupted". False means the row was no
                   // longer a stale one, so the listing is out of date and the two branches below
                   // find the present status: a turn that has just started shows "running", one
                   // that has just ended shows its stored outcome, say "idle". If that row can't
                   // be read or is gone, the listed "running" stays.
                   if (!settled || *settled) {
                     summary.status = "interrupted";
                   } else if (state.is_running(summary.id)) {
                     summary.status = "running";
                   } else if (auto fresh = state.store().load_session_head(user.id, summary.id); fresh && *fresh) {
                     summary.status = (*fresh)->status;
                   }
                 }
                 ordered item;
                 item["id"] = summary.id;
                 item["conversation_id"] = summary.conversation_id;
                 item["created_at"] = summary.created_at;
                 item["updated_at"] = summary.updated_at;
                 item["model"] = summary.model;
                 item["provider"] = summary.provider;
                 item["status"] = summary.status;
                 item["message_count"] = summary.message_count;
                 sessions.push_back(std::move(item));
               }
               ordered body;
               body["sessions"] = std::move(sessions);
               return json_ok(200, body);
             }));

  router.add("GET", "/sessions/{id}", with_user([state](const Request& request, const server_store::UserRecord& user) {
               const std::string& id = request.params.at("id");
               // The row without its conversation says whether an answer
               // built earlier is still this state's; the conversation is
               // read only to build a new one.
               auto head = state.store().load_session_head(user.id, id);
               if (!head) return error_response(500, head.error().message);
               if (!*head) return error_response(404, session_not_found(id));
               // The builder can only return text or null, so the response that explains a null is
               // passed out through this variable.
               std::optional<Response> failed;
               // Captures this handler's locals by reference, so it must not be kept or called
               // after the handler returns.
               const auto build = [&]() -> SharedText {
                 auto record = caller_session(state, user.id, id);
                 if (!record) {
                   failed = std::move(record.error());
                   return nullptr;
                 }
                 auto repaired = state.reconcile_session(std::move(*record));
                 if (!repaired) {
                   failed = error_response(500, repaired.error().message);
                   return nullptr;
                 }
                 return std::make_shared<const std::string>(session_answer_text(*repaired, kProvider));
               };
               const auto& row = **head;
               // A stale "running" row is repaired (and so changes) as it is
               // read; a skill run's row reads "running" only while its turn
               // holds it.
               const bool running = state.is_running(id);
               // The row is read first and the turn checked after it. A row that says "running"
               // with no turn behind it was left by one that ended without storing its outcome, or
               // is about to be overtaken by one just ending; reconciling sorts that out.
               const bool stale = row.status == "running" && !running;
               // Whatever the answer depends on has to be in this string, or a client could be
               // given an old copy. A message count going from 4 to 5 gives a new string and so a
               // new build. The running flag is included because it can change while the row stays
               // as it is.
               const std::string version =
                   fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", row.user_id, row.revision, row.updated_at,
                               row.status, row.message_count, row.model, row.cwd, row.conversation_id, running);
               // Answers not yet taken by their clients share one copy.
               SharedText answer = stale ? build() : state.shared_answer(id, version, build);
               // A null answer with no recorded response still has to be answered, hence the
               // general 500.
               if (!answer) return std::move(failed).value_or(error_response(500, "failed to load session"));
               // The empty body only sets up the status and content type; the text goes in
               // shared_body, so a large session isn't copied for each client.
               Response response = json_response(200, std::string());
               response.shared_body = std::move(answer);
               return response;
             }));

  router.add("DELETE", "/sessions/{id}",
             with_user([state](const Request& request, const server_store::UserRecord& user) {
               const std::string& id = request.params.at("id");
               // The delete names the user, so it is also the ownership check: the calls below
               // take only the session id and must not run for a session the caller doesn't own.
               auto deleted = state.store().delete_session(user.id, id);
               if (!deleted) return error_response(500, deleted.error().message);
               if (!*deleted) return error_response(404, session_not_found(id));
               // A turn still running would go on spending and write its
               // outcome later: stop it now.
               state.abort_turn(id);
               state.mark_cancelled(id);
               state.clear_session_running(id);
               state.remove_broadcaster(id);
               return empty_response(204);
             }));

  router.add("POST", "/sessions/{id}/cancel",
             with_user([state](const Request& request, const server_store::UserRecord& user) {
               const std::string& id = request.params.at("id");
               // The record itself isn't used. Loading it proves the session is the caller's
               // before calls that go by id alone.
               auto record = caller_session(state, user.id, id);
               if (!record) return std::move(record.error());
               // Marked before the abort, so the cancel mark is already in place when the turn
               // comes to a stop.
               state.mark_cancelled(id);
               const bool aborted = state.abort_turn(id);
               state.clear_session_running(id);
               auto sender = state.broadcaster_for(id);
               // Listeners get the state change first and the error after it, with wording that
               // depends on whether a turn was really aborted. Both are sent, and 204 answered,
               // even when nothing was running.
               sender->publish(SessionEvent{id, "", StateEvent{"", "", "cancelled",
                                                               aborted ? "Cancelled — turn aborted mid-stream."
                                                                       : "Cancelling — finishing any in-flight tool call."}});
               sender->publish(SessionEvent{id, "", ErrorEvent{"cancelled by user"}});
               return empty_response(204);
             }));

  router.add("POST", "/sessions/{id}/permission-mode", [state](const Request& request) {
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto body = json_body<SetPermissionModeBody>(request);
    if (!body) return std::move(body.error());
    const std::string& id = request.params.at("id");
    // Checked because the mode is stored by session id alone. The body is decoded earlier, so a
    // malformed one is reported even when the session doesn't exist.
    auto record = caller_session(state, user->id, id);
    if (!record) return std::move(record.error());
    state.set_permission_mode(id, body->mode);
    state.broadcaster_for(id)->publish(SessionEvent{
        id, "", StateEvent{"", "", "idle", fmt::format("Permission mode: {} (effective next turn)", body->mode)}});
    return empty_response(204);
  });

  router.add("POST", "/sessions/{id}/ask-user-response", [state](const Request& request) {
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto body = json_body<AskUserResponseBody>(request);
    if (!body) return std::move(body.error());
    // The session and the user are passed along with the request id, so no session is loaded here
    // to check the owner.
    auto question = state.take_question(body->request_id, request.params.at("id"), user->id);
    if (!question) {
      return error_response(404, fmt::format("ask-user request `{}` is no longer pending", body->request_id));
    }
    // A question may carry no answer channel; the response then goes nowhere and the caller still
    // gets 204.
    if (question->answer) question->answer->send(body->response);
    return empty_response(204);
  });

  // Finds its caller itself and not through with_user, because the key may come in the `token`
  // query: a browser's EventSource can't set an Authorization header. The access value at the end
  // of this route tells the checks that run before the handler to accept that too.
  router.add("GET", "/sessions/{id}/events", [state, options](const Request& request) {
    const bool hosted = runtime::hosted_auth_enabled();
    std::optional<server_store::UserRecord> caller;
    // A blank token counts as none. A token that matches a user settles the caller; an unknown one
    // is refused in hosted mode, while otherwise the request goes on to the usual authentication
    // below, as if the token had not been sent.
    if (auto token = request.query_value("token"); token && !is_blank(*token)) {
      auto found = state.store().authenticate(std::string(support::trim_unicode(*token)));
      if (!found) return error_response(500, found.error().message);
      if (*found) {
        caller = std::move(**found);
      } else if (hosted) {
        return error_response(401, "invalid query bearer token");
      }
    }
    if (!caller) {
      auto user = authenticate(state, request);
      if (!user) return std::move(user.error());
      caller = std::move(*user);
    }
    const std::string& id = request.params.at("id");
    // The caller's session, before anything is held for it.
    auto known = state.store().load_session_head(caller->id, id);
    if (!known) return error_response(500, known.error().message);
    if (!*known) return error_response(404, session_not_found(id));
    // Joined before the snapshot is read, so an event published between
    // the two is sent (or, a message already stored, is in the snapshot);
    // the sender copy is not kept, so the stream doesn't hold the channel
    // open.
    auto stream = open_event_stream(*state.broadcaster_for(id), options.stopping);
    stream->snapshot_from_here();
    // The row without its conversation says whether the snapshot some stream
    // still holds is current; the conversation is read only to build a new
    // one.
    auto head = state.store().load_session_head(caller->id, id);
    // Loaded a second time on purpose. The first read came before the stream joined, so its status
    // and counts may miss an event the stream won't carry either, and the session may have been
    // deleted in between.
    if (!head) return error_response(500, head.error().message);
    if (!*head) return error_response(404, session_not_found(id));
    std::optional<Response> failed;
    // Follows the same steps as the builder for a single session, but yields an event-stream
    // frame. A frame that can't be written becomes an empty string, which is not null, so the
    // check below doesn't take it for a failure.
    const auto build = [&]() -> SharedText {
      auto record = caller_session(state, caller->id, id);
      if (!record) {
        failed = std::move(record.error());
        return nullptr;
      }
      auto repaired = state.reconcile_session(std::move(*record));
      if (!repaired) {
        failed = error_response(500, repaired.error().message);
        return nullptr;
      }
      // A snapshot that can't be written is left out: the stream starts with
      // the events.
      return std::make_shared<const std::string>(to_sse_frame(snapshot_of(*repaired)).value_or(""));
    };
    const auto& row = **head;
    // A stale "running" row is repaired (and so changes) as it is read.
    const bool running = state.is_running(id);
    const bool stale = row.status == "running" && !running;
    // A skill run's row reads "running" only while its turn holds it.
    const std::string version = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", row.updated_at, row.status, row.message_count,
                                            row.model, row.cwd, row.conversation_id, running);
    // A stale row skips the shared copy: building repairs the row, so the version worked out above
    // would no longer describe the text.
    SharedText snapshot = stale ? build() : state.shared_snapshot(id, version, build);
    if (!snapshot) return std::move(failed).value_or(error_response(500, "failed to load session"));
    state.snapshot_read();
    // Must come before the stream is moved into the response below, which is the last use of it
    // here.
    stream->set_snapshot(std::move(snapshot));
    Response response;
    response.status = 200;
    response.content_type = "text/event-stream";
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.source = std::move(stream);
    // After this much quiet the idle text is sent, so a silent session still shows signs of life;
    // with the default of 15000 ms that is one comment every 15 seconds.
    response.idle_interval = options.keep_alive;
    response.idle_text = kKeepAliveComment;
    return response;
  }, Access::kKeyOrQueryToken);
}

}  // namespace server
