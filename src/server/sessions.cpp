/*
 * Creates, loads and stores sessions, keeping each stored row and its decoded conversation
 * together in one SessionRecord. Loading decodes the row's session_json into `session`, and both
 * ways of writing encode it back first, so an edit to `session` reaches the row only when it is
 * written. A turn starts through start_run, which loads the session, changes it and writes it at
 * the revision it read, beginning again from the load when that write finds the row changed.
 * Failures travel up as ss::Error, which store_error_response turns into an HTTP status.
 */
#include "server/sessions.hpp"

#include <functional>

#include <fmt/format.h>

#include "server/limits.hpp"
#include "server/writing_routes.hpp"
#include "support/json_pieces.hpp"
#include "support/utf8.hpp"

namespace server {

namespace ss = server_store;

namespace {

// Once `session` is edited, the row's session_json and message_count are stale until this runs.
// Both writers call it first, so the stored text and count describe the same conversation.
void write_conversation(SessionRecord& record) {
  record.row.session_json = runtime::session_record_text(record.session);
  record.row.message_count = static_cast<std::int64_t>(record.session.messages.size());
}

// Reading the row and writing it back is tried this often when another
// writer comes in between (a turn that was cancelled storing its end).
constexpr int kStartAttempts = 3;

// Starts a turn on the stored session: the non-blank model and cwd, the
// system prompt, status "running" and what `change` does to the
// conversation, written over exactly the revision that was read, so the
// turn starts from what is stored and overwrites nothing another wrote.
ss::Result<SessionRecord> start_run(const ss::ServerStore& store, std::string_view user_id,
                                    std::string_view session_id, const std::optional<std::string>& model,
                                    const std::optional<std::string>& cwd,
                                    const std::optional<std::string>& system_prompt,
                                    const std::function<void(runtime::Session&)>& change) {
  // Each attempt begins with a fresh load, so what a lost attempt changed is dropped with its
  // record and a message is never appended twice. For example, a record read at revision 7 is not
  // written once the row stands at 8; the next attempt reads 8 and applies the changes to that.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto loaded = load_session(store, user_id, session_id);
    // Only a lost race is tried again; a failing store ends the start at once.
    if (!loaded) return tl::make_unexpected(loaded.error());
    // A session deleted between the load and the write ends here too: the write reports false and
    // the next load finds nothing.
    if (!*loaded) return tl::make_unexpected(ss::Error{fmt::format("session `{}` not found", session_id)});
    SessionRecord record = std::move(**loaded);
    if (model && !is_blank(*model)) record.row.model = *model;
    if (cwd && !is_blank(*cwd)) record.row.cwd = *cwd;
    // Three cases: an absent prompt leaves the stored one, a blank one removes it, any other
    // replaces it. A blank model or cwd, by contrast, changes nothing.
    if (system_prompt) {
      record.row.system_prompt = is_blank(*system_prompt) ? std::nullopt : system_prompt;
    }
    record.row.status = "running";
    record.row.updated_at = ss::now_millis();
    // Runs once per attempt, so `change` must be repeatable and must not move from what it
    // captures.
    if (change) change(record.session);
    auto written = update_session(store, record);
    if (!written) return tl::make_unexpected(written.error());
    // update_session has already moved the record to the new revision, so the caller can write
    // this same record again when the turn ends.
    if (*written) return record;
  }
  return tl::make_unexpected(ss::Error{fmt::format("failed to store session `{}`: it kept changing", session_id)});
}

}  // namespace

std::string session_answer_text(const SessionRecord& record, std::string_view provider) {
  const auto& row = record.row;
  support::JsonPieces out;
  // The keys are passed as ready JSON with their own braces, commas and colons; only the values go
  // through `string`.
  const auto text = [&](std::string_view key, std::string_view value) {
    out += key;
    out.string(value);
  };
  text("{\"id\":", row.id);
  text(",\"user_id\":", row.user_id);
  text(",\"conversation_id\":", row.conversation_id);
  out += fmt::format(",\"created_at\":{},\"updated_at\":{}", row.created_at, row.updated_at);
  text(",\"model\":", row.model);
  text(",\"provider\":", provider);
  text(",\"cwd\":", row.cwd);
  text(",\"status\":", row.status);
  out += ",\"session\":";
  runtime::append_session_record(out, record.session);
  out += '}';
  return out.join();
}

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

std::optional<Response> refuse_model_run_without_room(const server_store::ServerStore& store, bool hosted,
                                                      std::string_view user_id, std::string_view route,
                                                      std::uint64_t request_bytes) {
  if (!hosted) return std::nullopt;
  // What the run stores of the request (its message, system prompt and
  // images, as sent) comes on top of the room its session and outcome take.
  const std::uint64_t stored = kModelRunRoom + request_bytes;
  // A request of 2,000 bytes asks for kModelRunRoom + 2,000.
  auto room = ask_route_room(store, "POST", route, user_id, server_store::DiskUse{stored, 0});
  if (!room) return store_error_response(room.error());
  // Given back at once, because this was only a question: the session's writes ask for their own
  // room when they are made.
  room->give_back_all();
  // And as the session's writes will ask for it: the disk is asked for the
  // whole row at the message and again at the outcome, so a large message
  // that fits the first ask alone is refused here, not after the model.
  if (auto run = store.room_for_run(user_id, stored); !run) return store_error_response(run.error());
  return std::nullopt;
}

Response store_error_response(const ss::Error& error) {
  return error_response(error.kind == ss::ErrorKind::kNoRoom ? 507 : 500, error.message);
}

ss::Result<std::optional<SessionRecord>> load_session(const ss::ServerStore& store, std::string_view user_id,
                                                      std::string_view session_id) {
  auto row = store.load_session(user_id, session_id);
  if (!row) return tl::make_unexpected(row.error());
  // An unknown session is a success holding nothing, so callers must test both the result and the
  // optional inside it.
  if (!*row) return std::nullopt;
  // A conversation that can't be decoded must not pass for an empty one, or the next write would
  // replace the stored text with it.
  auto session = runtime::session_from_record_text((*row)->session_json);
  if (!session) return tl::make_unexpected(ss::Error{fmt::format("failed to load session: {}", session.error().message)});
  return SessionRecord{std::move(**row), std::move(*session)};
}

ss::Result<void> store_session(const ss::ServerStore& store, SessionRecord& record) {
  write_conversation(record);
  return store.store_session(record.row);
}

ss::Result<bool> update_session(const ss::ServerStore& store, SessionRecord& record) {
  write_conversation(record);
  auto written = store.update_session_at_revision(record.row);
  // The record follows the stored revision: read at 4 and written, both stand at 5, and a second
  // update of the same record can succeed. After false or an error the number stays, and the
  // record has to be loaded again before it can be written.
  if (written && *written) ++record.row.revision;
  return written;
}

ss::Result<SessionRecord> create_session(const ss::ServerStore& store, std::string_view user_id,
                                         const CreateSessionRequest& request, std::string_view model,
                                         std::string_view default_cwd) {
  SessionRecord record;
  // One reading of the clock serves both times, so a new session has equal created_at and
  // updated_at.
  const auto now = ss::now_millis();
  record.row.id = ss::generate_id("session");
  record.row.user_id = std::string(user_id);
  record.row.conversation_id = ss::generate_id("conversation");
  record.row.created_at = now;
  record.row.updated_at = now;
  record.row.model = std::string(model);
  record.row.cwd = request.cwd ? *request.cwd : std::string(default_cwd);
  if (request.system && !is_blank(*request.system)) record.row.system_prompt = request.system;
  record.row.status = "idle";
  record.session = runtime::Session{};
  record.session.version = 1;
  if (auto stored = store_session(store, record); !stored) return tl::make_unexpected(stored.error());
  return record;
}

ss::Result<SessionRecord> append_user_message(const ss::ServerStore& store, std::string_view user_id,
                                              std::string_view session_id, std::string_view text,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& cwd,
                                              const std::optional<std::string>& system_prompt,
                                              const std::optional<std::vector<ImageInput>>& images) {
  runtime::ConversationMessage message;
  message.role = runtime::MessageRole::User;
  // A message always gets at least one block. Blank text beside two images gives just the two
  // image blocks, while blank text without images is kept as one text block.
  if (images && !images->empty()) {
    if (!is_blank(text)) message.blocks.emplace_back(runtime::TextBlock{std::string(text)});
    for (const auto& image : *images) message.blocks.emplace_back(runtime::ImageBlock{image.media_type, image.data});
  } else {
    message.blocks.emplace_back(runtime::TextBlock{std::string(text)});
  }
  // The message is copied into the session, not moved, since start_run may call this again on a
  // freshly loaded one.
  return start_run(store, user_id, session_id, model, cwd, system_prompt,
                   [&](runtime::Session& session) { session.messages.push_back(message); });
}

ss::Result<SessionRecord> prepare_session_run(const ss::ServerStore& store, std::string_view user_id,
                                              std::string_view session_id, const std::optional<std::string>& model,
                                              const std::optional<std::string>& cwd,
                                              const std::optional<std::string>& system_prompt) {
  // The null becomes an empty std::function, which start_run tests before calling.
  return start_run(store, user_id, session_id, model, cwd, system_prompt, nullptr);
}

}  // namespace server
