#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "engine/session.hpp"
#include "repl/records.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"

// The REPL's files under `.tarvik/sessions` of the workspace: one session
// file per conversation, the listing cache `index.json` and the token-usage
// log `usage.json`.
namespace tarvik {

/// The REPL's current session file: its id is the file stem.
struct SessionHandle {
  std::string id;
  std::filesystem::path path;
  /// A file of the workspace's sessions folder, written through that folder
  /// opened beneath the workspace; false for a file the user named.
  bool managed = false;

  bool operator==(const SessionHandle&) const = default;
};

/// `cwd`/.tarvik/sessions, made where missing (the user's alone, with its
/// `.gitignore`) and opened beneath `cwd`: what is written or removed through
/// it stays inside that folder. Fails when the way there leads out of `cwd`
/// (`.tarvik` or `sessions` a link out) or cannot be made.
tl::expected<support::Beneath, support::IoError> open_sessions_folder(const std::filesystem::path& cwd);

/// The path of `open_sessions_folder`, for showing and for reading.
tl::expected<std::filesystem::path, support::IoError> sessions_dir(const std::filesystem::path& cwd);

/// Writes `session` to the file of `handle`: a managed one through the
/// sessions folder of `cwd`, opened afresh, any other where the user named it.
tl::expected<void, support::IoError> save_session_file(const std::filesystem::path& cwd, const SessionHandle& handle,
                                                       const runtime::Session& session);

/// Reads the session file of `handle`: a managed one through the sessions
/// folder of `cwd` opened beneath it (a file that links out of it is
/// refused), any other where the user named it.
tl::expected<runtime::Session, support::IoError> load_session_file(const std::filesystem::path& cwd,
                                                                   const SessionHandle& handle);

/// A new handle "session-<millis>" at `now_millis` (clamped at 0) in the
/// sessions directory. Nothing is written.
tl::expected<SessionHandle, support::IoError> create_managed_session_handle(const std::filesystem::path& cwd,
                                                                            std::int64_t now_millis);

/// What a typed reference names: the path itself when anything exists there
/// (relative to `cwd`), else "<reference>.json" in the sessions directory;
/// fails with "session not found: <reference>" when neither exists, or with
/// the error of creating the directory.
tl::expected<SessionHandle, support::IoError> resolve_session_reference(const std::filesystem::path& cwd,
                                                                        const std::string& reference);

/// `index.json` as written: compact, ids in byte order, each entry's
/// `message_count` before `modified_epoch_secs`.
std::string render_session_index(const SessionIndex& index);
/// The index of the sessions folder; a missing, unreadable or malformed
/// file, or one that links out of the folder, is empty.
SessionIndex load_session_index(const support::Beneath& sessions);
/// Replaces index.json of the sessions folder in one rename.
tl::expected<void, support::IoError> save_session_index(const support::Beneath& sessions, const SessionIndex& index);

/// The most rows `usage.json` keeps; the oldest go first.
inline constexpr std::size_t kUsageLogLimit = 500;

/// `usage.json` as written: two-space indentation, each row's fields in
/// declaration order.
std::string render_usage_log(const UsageLog& log);
/// The log of the sessions folder; a missing, unreadable or malformed file,
/// or one that links out of the folder, is empty.
UsageLog load_usage_log(const support::Beneath& sessions);

/// The log's day key: whole days since the Unix epoch in decimal; a time
/// before the epoch gives "0".
std::string usage_day_key(std::int64_t epoch_seconds);

/// Adds one turn's own tokens to the row of (`date`, `model`), counting one
/// more turn there, or appends a row for it; then keeps the newest
/// `kUsageLogLimit` rows. Counts saturate instead of wrapping.
void add_turn_usage(UsageLog& log, const std::string& date, const std::string& model, std::uint64_t input_tokens,
                    std::uint64_t output_tokens);

/// Reads usage.json of the sessions folder (empty when unusable), adds the
/// turn and writes it back in one rename; the write's error, which callers
/// may ignore.
tl::expected<void, support::IoError> record_turn_usage(const support::Beneath& sessions, const std::string& date,
                                                       const std::string& model, std::uint64_t input_tokens,
                                                       std::uint64_t output_tokens);

}  // namespace tarvik
