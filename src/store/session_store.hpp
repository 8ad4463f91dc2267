#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// The sessions of the protocol servers, kept in one SQLite file that every
// engine process of the user shares. The conversation itself is stored as
// opaque JSON text; this layer never parses it.
namespace session_store {

/// Its display text is `message`.
struct Error {
  std::string message;
  /// SQLite's extended result code when SQLite failed, else 0.
  int sqlite_code = 0;
};

template <typename T>
using Result = tl::expected<T, Error>;

enum class SessionStatus { Idle, Running, Completed, Failed };

/// "idle", "running", "completed", "failed".
std::string_view status_text(SessionStatus status);

struct NewSession {
  std::string session_id;
  std::string conversation_id;
  std::string model;
  std::string cwd;
  std::string system_prompt;
  std::int64_t message_count = 0;
  std::string session_json;
};

/// Times are whole seconds since the Unix epoch; `status` is the text as
/// stored, which another program may have written.
struct StoredSession {
  std::string session_id;
  std::string conversation_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string model;
  std::string cwd;
  std::string system_prompt;
  std::string status;
  std::int64_t message_count = 0;
  std::string session_json;
};

struct SessionSummary {
  std::string session_id;
  std::string conversation_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string model;
  std::string cwd;
  std::string status;
  std::int64_t message_count = 0;
};

/// One connection behind one lock; copies share both, and the connection
/// closes with the last copy. Every operation runs one statement under the
/// lock and blocks its thread meanwhile; other processes wait for each
/// other's writes up to five seconds. Text goes in and comes out byte for
/// byte, valid UTF-8 or not.
class SessionStore {
 public:
  /// Opens the user's `sessions.db` (see `runtime::sessions_db_path`),
  /// creating its directory and schema as needed.
  static Result<SessionStore> open_default();
  /// Opens the database at `path` the same way.
  static Result<SessionStore> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const;

  /// Inserts a row with status "idle" and both times now; an existing id
  /// fails with SQLite's uniqueness error.
  Result<void> create_session(const NewSession& session) const;
  /// None when no row has the id.
  Result<std::optional<StoredSession>> load_session(std::string_view session_id) const;
  /// Replaces the conversation and its message count, and stamps the row.
  Result<void> save_session(std::string_view session_id, std::string_view session_json,
                            std::int64_t message_count) const;
  Result<void> touch_status(std::string_view session_id, SessionStatus status) const;
  /// At most `limit` rows, the most recently updated first.
  Result<std::vector<SessionSummary>> list_sessions(std::uint32_t limit) const;

 private:
  struct Shared;
  explicit SessionStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace session_store
