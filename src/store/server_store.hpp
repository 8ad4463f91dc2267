#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "store/disk_ledger.hpp"
#include "store/server_keys.hpp"
#include "support/sqlite.hpp"

// The HTTP server's store, `knowledge.db` in the server's home: users with
// hashed API keys, their provider credentials with encrypted secrets, and
// their conversation sessions. The store keeps a few open connections, each
// with its compiled statements, for as long as any copy of it lives (copies
// share them); any thread may call any operation. Writes of this process
// take turns on one lock rather than on SQLite's busy wait. Errors are
// display texts naming the operation. The conversation is kept as opaque JSON
// text here.
namespace server_store {

/// One `server_sessions` row. Times are Unix milliseconds.
struct SessionRow {
  std::string id;
  std::string user_id;
  std::string conversation_id;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string model;
  std::string cwd;
  std::optional<std::string> system_prompt;  // stored as '' when absent
  std::string status = "idle";
  std::int64_t message_count = 0;
  std::string session_json;
  /// Counts the writes of the row's conversation (not status repairs): a
  /// writer that read the row at one revision can tell whether another
  /// wrote it since.
  std::uint64_t revision = 0;
};

/// A row of the session listing; `provider` is always "tarvik".
struct SessionSummary {
  std::string id;
  std::string conversation_id;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string model;
  std::string provider = "tarvik";
  std::string status;
  std::int64_t message_count = 0;
};

/// The user an API key (or a tenant name) stands for.
struct UserRecord {
  std::string id;
  std::string display_name;
  std::uint64_t created_at = 0;
};

/// A credential as a turn needs it, secrets decrypted ("" when none).
struct StoredProviderCredential {
  std::string api_key;
  std::string auth_token;
  std::optional<std::string> base_url;
  std::optional<ProviderSettings> settings;
};

/// A listed credential; no secret is decrypted for it.
struct ProviderCredentialResponse {
  std::string provider;
  bool has_api_key = false;
  bool has_auth_token = false;
  std::optional<std::string> base_url;
  std::string auth_method;
  bool has_settings = false;
  std::uint64_t updated_at = 0;
  std::string source;  // "oauth" or "user"; the route may say "env"
};

/// What a credential write sets; absent values are stored empty.
struct ProviderCredentialWrite {
  std::optional<std::string> api_key;
  std::optional<std::string> auth_token;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_method;  // "api_key" when absent
  std::optional<ProviderSettings> settings;
};

/// What the store lets one tenant, and all of them together, make it hold.
/// The server's limits name the values; 0 is no bound.
struct StoreBounds {
  /// Bytes one tenant may hold: its sessions (their conversations and
  /// settings) and, as charged by `charge_of`, what `measure_outside`
  /// finds for it. A write that would grow the tenant past it, or past its
  /// fair part of the disk's bytes or inodes, is refused; one that shrinks or keeps its size,
  /// a status change and a delete never are. 0: no tenant is bound (a
  /// local server's one user), by its part of the disk neither.
  std::uint64_t tenant_quota = 0;
  /// Bytes kept free on the store's disk (the store's own free pages count
  /// as free), and the inodes those bytes stand for: a write that would
  /// leave less of either is refused before SQLite would fail it, so
  /// deletes, which are never refused, find room.
  std::uint64_t free_disk_floor = 0;
  /// Bytes set aside in a file beside the store and let go when a delete
  /// finds the disk full all the same (something else filled it).
  std::uint64_t delete_reserve = 0;
  /// What a tenant holds on the disk outside the store (its workspace, its
  /// uploaded skills), walked. May take its time, and is called outside
  /// every lock a write needs: on the tenant's own request for its first
  /// figure, on the store's own thread after that.
  std::function<DiskUse(std::string_view user_id)> measure_outside;
  /// The tenants holding anything outside the store, whose figures are
  /// measured on the store's own thread when the first figure is needed:
  /// every tenant's holding counts in the room the fair parts share.
  std::function<std::vector<std::string>()> outside_tenants;
  /// A tenant's outside figure is the last measure plus what was let in
  /// since; it is measured again (on the store's thread) once this old.
  std::chrono::milliseconds outside_refresh{5000};
};

/// An older store's sessions are moved to this build's layout in commits of
/// about this many bytes of rows, each copied from the log into the file
/// before the next: the pages of the rows moved are free by then, and the
/// next commit fills them, so the file stays near its size and the log
/// near this.
inline constexpr std::uint64_t kMigrationBatchBytes = 8ull * 1024 * 1024;
/// What that move asks to find free above the floor, before it starts and
/// before each commit: a commit's rows in the log and in the file, and the
/// tables' own pages.
inline constexpr std::uint64_t kMigrationRoom = 3 * kMigrationBatchBytes;
/// Least time between two lines saying how far the move is.
inline constexpr std::chrono::milliseconds kMigrationProgressInterval{1000};

/// What the open of a store tells and asks beyond its bounds.
struct OpenOptions {
  /// Where the open says that it moves an older store's sessions to this
  /// build's layout, and how far it is.
  std::FILE* log = stderr;
  /// How the free bytes of the store's disk are found, from the open on
  /// (as set_free_disk_probe); none is statvfs on its folder.
  std::function<std::optional<std::uint64_t>()> free_disk_probe;
};

/// Unix milliseconds now; 0 for a clock before 1970.
std::uint64_t now_millis();

/// "{prefix}-{ms}-{12 hex digits}".
std::string generate_id(std::string_view prefix);

/// Adds `column` to `table` unless it is there. Names must be ASCII letters,
/// digits and "_"; a definition may hold neither ";" nor "--".
Result<void> ensure_table_column(support::sqlite::Database& db, std::string_view table,
                                 std::string_view column, std::string_view definition);

/// Encrypts every plain provider secret in place, timestamps kept.
Result<void> migrate_provider_credentials_encryption(support::sqlite::Database& db);

class ServerStore {
 public:
  /// Creates the folder (0700) and the file (0600) as needed, brings the
  /// schema up to date and encrypts plain secrets. Safe to repeat. An older
  /// store's sessions are moved to this build's layout in place, saying so
  /// on `options.log`; refused before it starts, and before each of its
  /// commits, while the disk has not kMigrationRoom free above the floor
  /// (a move cut short goes on from there at the next open).
  static Result<ServerStore> open(const std::filesystem::path& path, StoreBounds bounds = {},
                                  OpenOptions options = {});

  const std::filesystem::path& path() const { return path_; }

  /// A fresh connection, not one of the store's: busy timeout of 5000 ms,
  /// foreign keys on, commits that wait for no disk flush (write-ahead log).
  Result<support::sqlite::Database> open_connection() const;

  /// Bytes of the user's stored sessions, as the quota counts them, summed
  /// from the store.
  Result<std::uint64_t> session_bytes(std::string_view user_id) const;
  /// The same as the quota keeps it: summed at the tenant's first write
  /// that the quota checks and kept up to date by each write since; none
  /// before that.
  std::optional<std::uint64_t> kept_session_bytes(std::string_view user_id) const;
  /// Room for the tenant to hold `use` more outside its sessions (a file
  /// or folder made in its workspace, an upload's files): refused
  /// (ErrorKind::kNoRoom) as the ledger refuses it (`DiskLedger::admit`:
  /// quota, parts, the room kept for tenants that hold little, the floors). What is let in
  /// is counted at once, so two such writes cannot both take the last
  /// room, and stays counted against the disk until the grant ends; a write
  /// that fails gives its room back through the grant. Takes no writer, but
  /// for one moment the first time any figure is needed.
  Result<RoomGrant> room_for(std::string_view user_id, const DiskUse& use) const;
  /// Room for a model run of the tenant that stores `bytes` in a session
  /// row: its first write (the message) and its last (the outcome) each ask
  /// the disk for the whole row and its log, as every session write does,
  /// after the first has taken its pages; the row's growth is asked of the
  /// quota. Refused as `room_for` is; only looked at, nothing held.
  Result<void> room_for_run(std::string_view user_id, std::uint64_t bytes) const;
  /// Gives back room `room_for` let in, once its grant ended, for what
  /// the write did not make.
  void give_back(std::string_view user_id, const DiskUse& use) const;
  /// The tenant's running figures; none where no quota applies.
  std::optional<TenantHolding> holding(std::string_view user_id) const;
  /// The disk's units and free space as the running figure has them; none
  /// when the kernel could not say.
  std::optional<DiskSpace> disk_space() const;
  /// What the store's write-ahead log may still grow by before it is at its
  /// bound: taken from the disk's free bytes by every write's check, since
  /// the log belongs to no tenant and keeps its size once grown.
  std::uint64_t log_room() const;
  /// Replaces how the store's disk is found (statvfs on its folder); none
  /// restores that. For tests that fill a disk.
  void set_disk_probe(std::function<std::optional<DiskSpace>()> probe) const;
  /// As set_disk_probe for a disk of `probe()` free bytes, no bound on
  /// inodes and blocks of 4096 bytes.
  void set_free_disk_probe(std::function<std::optional<std::uint64_t>()> probe) const;
  /// Called with the tenant each time a write gets the writer: lets a test
  /// see the order writes are taken in.
  void on_writer_grant(std::function<void(const std::string&)> hook) const;
  /// Writes waiting for the writer.
  std::size_t writes_waiting() const;

  // Users.
  /// A new user with a fresh key: (user id, plain key). The key exists only
  /// in this result.
  Result<std::pair<std::string, std::string>> create_user(std::string_view display_name) const;
  /// As `ensure_user_with_display_name` with the id as name, never refused
  /// for room: the owner's row at start-up.
  Result<void> ensure_user(std::string_view user_id) const;
  /// Inserts the user with an unusable key hash ("tenant:{id}") unless a row
  /// with that id exists, which stays as it is (and nothing is written). A
  /// new row is refused for room (ErrorKind::kNoRoom) as other writes are.
  Result<void> ensure_user_with_display_name(std::string_view user_id, std::string_view display_name) const;
  /// The user whose key hash matches `token`; none when no row does.
  Result<std::optional<UserRecord>> authenticate(std::string_view token) const;
  /// Gives `user_id` (created when missing) the key `key`; any earlier key of
  /// the user stops working.
  Result<void> issue_user_key(std::string_view user_id, std::string_view display_name, std::string_view key) const;
  /// Makes the user's key unusable; no such user is no error.
  Result<void> revoke_user_key(std::string_view user_id) const;

  // Sessions.
  /// None when the user has no session with that id.
  Result<std::optional<SessionRow>> load_session(std::string_view user_id, std::string_view session_id) const;
  /// As load_session without the texts that can be megabytes (`session_json`
  /// empty, no `system_prompt`): what tells whether the stored session
  /// changed, without reading them.
  Result<std::optional<SessionRow>> load_session_head(std::string_view user_id, std::string_view session_id) const;
  /// Most recently updated first; of equal times, the most recently created.
  Result<std::vector<SessionSummary>> list_sessions(std::string_view user_id) const;
  /// Inserts the row (at revision 0) or replaces an existing one (keeping
  /// its created_at).
  Result<void> store_session(const SessionRow& row) const;
  /// Replaces an existing row only (keeping its created_at) and says whether
  /// there was one: work that outlives a delete must not bring the row back.
  Result<bool> update_session(const SessionRow& row) const;
  /// As update_session, only while the row is still at `row.revision`
  /// (nobody wrote it since it was read), leaving it at `row.revision + 1`;
  /// false when it was written since or deleted, and then nothing is
  /// written: one turn's outcome never replaces what another stored.
  Result<bool> update_session_at_revision(const SessionRow& row) const;
  /// Whether a row was deleted.
  Result<bool> delete_session(std::string_view user_id, std::string_view session_id) const;
  /// (user id, session id) of every session stored as "running", whoever
  /// it belongs to.
  Result<std::vector<std::pair<std::string, std::string>>> running_sessions() const;
  /// Sets status and updated_at of a row still stored as "running", and
  /// says whether it was: a turn that ended after the caller read the row
  /// has stored its own outcome, which must not be overwritten.
  Result<bool> settle_running_session(std::string_view user_id, std::string_view session_id,
                                      std::string_view status) const;
  /// Sets status and updated_at; a missing row is no error.
  Result<void> update_session_status(std::string_view user_id, std::string_view session_id,
                                     std::string_view status) const;

  // Provider credentials.
  Result<std::optional<StoredProviderCredential>> load_provider_credential(std::string_view user_id,
                                                                           std::string_view provider) const;
  Result<std::vector<ProviderCredentialResponse>> list_provider_credentials(std::string_view user_id) const;
  /// Replaces every column of the user's row for `provider` but created_at.
  Result<void> upsert_provider_credential(std::string_view user_id, std::string_view provider,
                                          const ProviderCredentialWrite& write) const;
  Result<bool> delete_provider_credential(std::string_view user_id, std::string_view provider) const;

 struct Connections;  // the kept connections

 private:
  ServerStore(std::filesystem::path path, StoreBounds bounds);
  std::filesystem::path path_;
  std::shared_ptr<Connections> connections_;
};

}  // namespace server_store
