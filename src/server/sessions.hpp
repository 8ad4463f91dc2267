#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session.hpp"
#include "server/http.hpp"
#include "store/server_store.hpp"

// Sessions as the server's routes and turns see them: a stored row with its
// conversation decoded.
namespace server {

struct SessionRecord {
  server_store::SessionRow row;  // session_json and message_count are written from `session`
  runtime::Session session;
};

/// The optional members of a session creation.
struct CreateSessionRequest {
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> cwd;
  std::optional<std::string> system;
};

/// An image attached to a message: media type and base64 data, kept as given.
struct ImageInput {
  std::string media_type;
  std::string data;
};

/// The user's session; none when the user has none with that id. A stored
/// conversation that doesn't decode fails the load.
server_store::Result<std::optional<SessionRecord>> load_session(const server_store::ServerStore& store,
                                                                std::string_view user_id,
                                                                std::string_view session_id);

/// Writes the row (insert or replace) with the conversation's JSON and count.
server_store::Result<void> store_session(const server_store::ServerStore& store, SessionRecord& record);

/// Writes the row only while it is stored at the revision `record` was read
/// at (then one past it): false when it was deleted or written by another
/// since, in which case nothing is written.
server_store::Result<bool> update_session(const server_store::ServerStore& store, SessionRecord& record);

/// A new idle session of `user_id` with `model`; `cwd` defaults to
/// `default_cwd`, a blank `system` to none.
server_store::Result<SessionRecord> create_session(const server_store::ServerStore& store, std::string_view user_id,
                                                   const CreateSessionRequest& request, std::string_view model,
                                                   std::string_view default_cwd);

/// Loads the session, applies the non-blank model and cwd, the system prompt
/// (blank removes it), marks it "running" and appends the user's message
/// (text and images), written over the revision it read (read again when
/// another writer came in between); "session `{id}` not found" when it is
/// missing.
server_store::Result<SessionRecord> append_user_message(const server_store::ServerStore& store,
                                                        std::string_view user_id, std::string_view session_id,
                                                        std::string_view text, const std::optional<std::string>& model,
                                                        const std::optional<std::string>& cwd,
                                                        const std::optional<std::string>& system_prompt,
                                                        const std::optional<std::vector<ImageInput>>& images);

/// As append_user_message without adding a message (a resumed turn).
server_store::Result<SessionRecord> prepare_session_run(const server_store::ServerStore& store,
                                                        std::string_view user_id, std::string_view session_id,
                                                        const std::optional<std::string>& model,
                                                        const std::optional<std::string>& cwd,
                                                        const std::optional<std::string>& system_prompt);

/// The body of `GET /sessions/{id}`: the row's members ("id", "user_id",
/// "conversation_id", "created_at", "updated_at", "model", "provider",
/// "cwd", "status") then "session", its record, written straight from the
/// session into one buffer of its size (a session holding a tool's answer
/// is tens of megabytes).
std::string session_answer_text(const SessionRecord& record, std::string_view provider);

/// The answer to a failed store call: 507 for a write refused for want of
/// room (the tenant's quota, the disk's floor), which deleting can resolve,
/// else 500.
Response store_error_response(const server_store::Error& error);

/// For a hosted route that runs a model (`route` is its pattern, POST): a
/// 507 where its tenant has not the room a run's session, message and
/// outcome take left (its quota, its part of the disk, the disk's floor),
/// before anything is stored or any model is called, rather than once the
/// model's answer is refused. The room asked is kModelRunRoom beside the
/// `request_bytes` of the request's body, which the run stores of, so a
/// large message is refused before the model as a small one is. The room is
/// only looked at: each write asks again as it is made. None on a local
/// server, bound by the disk alone.
std::optional<Response> refuse_model_run_without_room(const server_store::ServerStore& store, bool hosted,
                                                      std::string_view user_id, std::string_view route,
                                                      std::uint64_t request_bytes);

/// True when `text` is empty after trimming white space.
bool is_blank(std::string_view text);

}  // namespace server
