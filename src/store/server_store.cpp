#include "store/server_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "config/secret_store.hpp"
#include "store/writer_turns.hpp"
#include "support/files.hpp"
#include "support/thread_pool.hpp"

namespace server_store {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

// A session's columns in the order SQLite lays them out in its row: what a
// listing or a row's head reads comes first, the texts that can be
// megabytes (the prompt, the conversation) last. A column is read from the
// row's first page unless a long text lies before it: behind one, SQLite
// walks the text's overflow pages to reach it, so a listing would read
// every conversation it lists.
constexpr const char* kSessionColumns =
    " id TEXT PRIMARY KEY,"
    " user_id TEXT NOT NULL,"
    " conversation_id TEXT NOT NULL DEFAULT '',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL,"
    " model TEXT NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'idle',"
    " message_count INTEGER NOT NULL DEFAULT 0,"
    " revision INTEGER NOT NULL DEFAULT 0,"
    " bytes INTEGER NOT NULL DEFAULT 0,"
    " cwd TEXT NOT NULL,"
    " system_prompt TEXT NOT NULL DEFAULT '',"
    " session_json TEXT NOT NULL,"
    " FOREIGN KEY(user_id) REFERENCES server_users(id) ON DELETE CASCADE";

// The columns a session row is copied by when its table is laid out anew.
constexpr const char* kSessionCopied =
    "id, user_id, conversation_id, created_at, updated_at, model, status, message_count, revision, cwd, "
    "system_prompt, session_json";

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS server_users ("
    " id TEXT PRIMARY KEY,"
    " display_name TEXT NOT NULL DEFAULT '',"
    " api_key_hash TEXT NOT NULL UNIQUE,"
    " api_key_preview TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS server_provider_credentials ("
    " user_id TEXT NOT NULL,"
    " provider TEXT NOT NULL,"
    " api_key TEXT NOT NULL DEFAULT '',"
    " auth_token TEXT NOT NULL DEFAULT '',"
    " base_url TEXT NOT NULL DEFAULT '',"
    " auth_method TEXT NOT NULL DEFAULT 'api_key',"
    " settings_json TEXT NOT NULL DEFAULT '{}',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL,"
    " PRIMARY KEY(user_id, provider),"
    " FOREIGN KEY(user_id) REFERENCES server_users(id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS idx_server_users_hash ON server_users(api_key_hash);"
    "CREATE INDEX IF NOT EXISTS idx_server_provider_creds_user ON server_provider_credentials(user_id);";

// What a session row costs the store's file beyond its texts: the row's
// header and numbers, its keys in the two indexes, and the part of a page
// a row leaves unfilled, as a test measures them on rows of every size
// (a tiny row costs about twice its texts).
constexpr std::uint64_t kRowOverheadBytes = 144;
// What the builds that kept sizes in a table of their own counted instead:
// a size they left is theirs plus the difference.
constexpr std::uint64_t kOlderRowOverheadBytes = 64;

// What a session row costs its tenant: its texts and kRowOverheadBytes,
// as `row_bytes` counts it, over the columns of `row`. Kept in the row's
// `bytes`, written with the row: a tenant's total is a sum over the rows'
// heads, where a sum over their texts would read every conversation to
// the end.
std::string row_bytes_sql(std::string_view row) {
  std::string sum = std::to_string(kRowOverheadBytes);
  for (const char* column : {"id", "user_id", "conversation_id", "model", "cwd", "system_prompt", "status",
                             "session_json"}) {
    sum += fmt::format(" + length(CAST({}.{} AS BLOB))", row, column);
  }
  return sum;
}

std::uint64_t row_bytes(const SessionRow& row) {
  return kRowOverheadBytes + row.id.size() + row.user_id.size() + row.conversation_id.size() + row.model.size() + row.cwd.size() +
         row.system_prompt.value_or("").size() + row.status.size() + row.session_json.size();
}

// What a write of a user, a key or a credential costs at most, for the
// disk's floor (no tenant's quota counts them).
constexpr std::uint64_t kSmallWriteBytes = 16 * 1024;

constexpr const char* kCredentialColumns =
    "SELECT provider, api_key, auth_token, base_url, auth_method, settings_json, updated_at "
    "FROM server_provider_credentials WHERE user_id = ?1";

tl::unexpected<Error> fail(std::string message) { return tl::make_unexpected(Error{std::move(message)}); }

tl::unexpected<Error> fail(std::string_view what, const sql::SqliteError& e) {
  return fail(fmt::format("{}: {}", what, e.message));
}

std::int64_t as_int(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Columns written by another program may hold the wrong storage class; the
// row is then refused rather than read as something else.
Result<std::string> text_at(const sql::Statement& st, int index) {
  if (st.column_type(index) != sql::ColumnType::Text) {
    return fail(fmt::format("column `{}` is not text", st.column_name(index)));
  }
  return st.column_text(index);
}

Result<std::uint64_t> time_at(const sql::Statement& st, int index) {
  if (st.column_type(index) != sql::ColumnType::Integer || st.column_int(index) < 0) {
    return fail(fmt::format("column `{}` is not a non-negative integer", st.column_name(index)));
  }
  return static_cast<std::uint64_t>(st.column_int(index));
}

bool safe_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Runs a prepared statement with `values` to its end; the number of changed
// rows.
Result<int> run(sql::Database& db, std::string_view what, std::string_view statement,
                const std::vector<sql::Value>& values) {
  auto st = db.prepare(statement);
  if (!st) return fail(what, st.error());
  if (auto bound = st->bind_all(values); !bound) return fail(what, bound.error());
  if (auto step = st->step(); !step) return fail(what, step.error());
  return db.changes();
}

// Connections kept beyond this many are closed when given back: a burst of
// requests should not leave a crowd of idle connections behind.
constexpr std::size_t kIdleConnections = 8;

// Settings every connection of the store runs with. In write-ahead logging a
// commit with synchronous=NORMAL is not flushed to disk on its own (the log
// is, at each checkpoint): a crash may lose the last commits but never
// corrupts the file, and a turn's writes cost no fsync each.
Result<void> configure(sql::Database& db) {
  if (auto r = db.exec("PRAGMA busy_timeout = 5000;"); !r) return fail("failed to set busy_timeout", r.error());
  // SQLite's default leaves foreign keys off, per connection: without this a
  // session row could outlive (or precede) its user.
  if (auto r = db.exec("PRAGMA foreign_keys = ON;"); !r) return fail("failed to enable foreign keys", r.error());
  if (auto r = db.exec("PRAGMA synchronous = NORMAL;"); !r) return fail("failed to set synchronous", r.error());
  return {};
}

Result<sql::Database> connect(const fs::path& path, sql::Threading threading) {
  auto db = sql::Database::open(path.string(), sql::OpenOptions{sql::OpenMode::ReadWriteCreate, threading, false});
  if (!db) return fail("failed to open server db", db.error());
  if (auto r = configure(*db); !r) return tl::make_unexpected(r.error());
  return std::move(*db);
}

// A kept connection and the statements compiled on it, by their text.
struct Connection {
  sql::Database db;
  std::unordered_map<std::string, sql::Statement> statements;
};

}  // namespace

// The store's log is copied into its file once it holds this many pages,
// SQLite's own mark.
constexpr int kCheckpointPages = 1000;
// Past this many the log is copied while no write comes in between, so it
// can start over rather than grow while writes keep coming.
constexpr int kCheckpointPagesCap = 8 * kCheckpointPages;
// The pages of the log not yet in the file may lie past its end: copying
// them grows the file. On a disk something else filled, that room comes
// from the delete reserve, so the log is copied well before it holds as
// many pages as the reserve has room for.
constexpr std::uint64_t kLogPageBytes = 4096;

struct CheckpointMarks {
  int copy_at = kCheckpointPages;
  int cap = kCheckpointPagesCap;
  // The log's pages a commit copies itself when the checkpoint thread has
  // not kept up (a busy machine): half the reserve. 0: none.
  int hard = 0;
};

CheckpointMarks checkpoint_marks(std::uint64_t delete_reserve) {
  if (delete_reserve == 0) return {};
  const auto half = static_cast<int>(std::min<std::uint64_t>(delete_reserve / 2 / kLogPageBytes, 1 << 30));
  const int cap = std::max(std::min(half, kCheckpointPagesCap), 16);
  return {std::min(kCheckpointPages, std::max(cap / 2, 8)), cap, std::max(half, 16)};
}

struct ServerStore::Connections {
  Connections(fs::path p, StoreBounds b)
      : path(std::move(p)), bounds(std::move(b)), marks(checkpoint_marks(bounds.delete_reserve)),
        ledger(path.parent_path(), LedgerBounds{bounds.tenant_quota, bounds.free_disk_floor, bounds.measure_outside,
                                                bounds.outside_tenants, bounds.outside_refresh}),
        reserve(path.string() + "-reserve"), log(path.string() + "-wal"), ask_at(marks.copy_at),
        checkpoints(std::make_unique<support::ThreadPool>(1)) {}
  fs::path path;
  const StoreBounds bounds;
  const CheckpointMarks marks;
  // Writers of this process queue here instead of in SQLite's busy wait,
  // which sleeps and polls (other processes still meet the busy timeout),
  // and take the writer in turn by tenant.
  WriterTurns writer;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;
  // The disk's figure, every tenant's holding and their parts.
  DiskLedger ledger;
  std::atomic<std::int64_t> page_size{0};  // of the store's file; 0 until asked
  // Held by the writer: the set-aside file and whether it was let go.
  const fs::path reserve;
  bool reserve_released = false;
  const fs::path log;  // SQLite's write-ahead log beside the file
  // Checkpoints run on a thread of their own, with a connection of their
  // own: SQLite's would run in the commit that crosses the mark, holding
  // the writer (every tenant's next write) through two disk flushes.
  std::atomic<bool> checkpoint_asked{false};
  // The log's pages at which the next checkpoint is asked for: another
  // `copy_at` past the last ask, so a log that grows while a copy runs
  // beside the writes is copied once per `copy_at` pages, not once per
  // commit (each copy is two disk flushes). Back to `copy_at` once the log
  // has started over.
  std::atomic<int> ask_at{0};
  // What copying the log into the store's file would grow it by, as the
  // last write near the floor found it: the floor keeps room for it.
  std::atomic<std::uint64_t> log_growth{0};
  // The page size the log's bound is reckoned in until the file is asked.
  std::uint64_t log_page() const {
    const auto page = page_size.load();
    return page > 0 ? static_cast<std::uint64_t>(page) : kLogPageBytes;
  }
  std::optional<sql::Database> checkpointer;  // used by that thread only
  // Held through every checkpoint: a second one at the same time gets
  // SQLITE_BUSY at once, leaving the log as long as it was. Taken after
  // the writer's turn where both are held.
  std::mutex checkpointing;
  // Last, so it is joined before what its tasks use goes.
  std::unique_ptr<support::ThreadPool> checkpoints;
};

namespace {

// A compiled statement in use; reset (bindings cleared) for its next user
// when this ends.
class StatementUse {
 public:
  explicit StatementUse(sql::Statement& st) : st_(&st) {}
  StatementUse(StatementUse&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
  StatementUse& operator=(StatementUse&&) = delete;
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    if (st_ != nullptr) st_->reset();
  }
  sql::Statement& get() const { return *st_; }

 private:
  sql::Statement* st_;
};

enum class Access { Read, Write };

// A connection borrowed from the store for one operation; a write holds the
// store's writer lock for as long.
class Lease {
 public:
  Lease(ServerStore::Connections& pool, std::unique_ptr<Connection> connection, WriterTurns::Turn writer)
      : pool_(&pool), connection_(std::move(connection)), writer_(std::move(writer)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!connection_) return;
    std::lock_guard lock(pool_->mutex);
    if (pool_->idle.size() < kIdleConnections) pool_->idle.push_back(std::move(connection_));
  }

  sql::Database& db() { return connection_->db; }
  // The room its write was let in for, counted until the write is done.
  void hold(RoomGrant grant) { room_ = std::move(grant); }

  Result<StatementUse> statement(std::string_view what, std::string_view text) {
    auto& cache = connection_->statements;
    auto found = cache.find(std::string(text));
    if (found == cache.end()) {
      auto st = connection_->db.prepare(text);
      if (!st) return fail(what, st.error());
      found = cache.emplace(std::string(text), std::move(*st)).first;
    }
    return StatementUse(found->second);
  }

 private:
  ServerStore::Connections* pool_;
  std::unique_ptr<Connection> connection_;
  WriterTurns::Turn writer_;
  RoomGrant room_;  // settled before the writer is given up
};

void checkpoint(ServerStore::Connections& pool) {
  pool.checkpoint_asked = false;  // a commit from now on asks again
  // Not copied: the next commit asks again.
  const auto again = [&pool] { pool.ask_at = pool.marks.copy_at; };
  if (!pool.checkpointer) {
    auto db = connect(pool.path, sql::Threading::CallerLocks);
    if (!db) return again();
    pool.checkpointer.emplace(std::move(*db));
  }
  sqlite3* db = pool.checkpointer->handle();
  int pages = 0;
  int copied = 0;
  {
    std::lock_guard lock(pool.checkpointing);
    if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied) != SQLITE_OK) {
      return again();
    }
  }
  if (pages < pool.marks.cap) return;
  // The log starts over only at a write that finds it copied whole, which
  // writes that keep coming never do: the rest is copied in a turn of the
  // writer's, after the copy above took the most of it.
  auto turn = pool.writer.take({});
  std::lock_guard lock(pool.checkpointing);
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
}

int after_commit(void* arg, sqlite3* db, const char*, int pages) {
  auto* pool = static_cast<ServerStore::Connections*>(arg);
  if (pool->marks.hard > 0 && pages >= pool->marks.hard) {
    // The checkpoint thread has not kept up: past this the reserve would
    // not hold the copy. Copied now, while this commit still has the writer.
    std::lock_guard lock(pool->checkpointing);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  const int copy_at = pool->marks.copy_at;
  int ask_at = pool->ask_at.load();
  if (pages < ask_at - copy_at) {
    // The log started over since the last ask.
    ask_at = copy_at;
    pool->ask_at = ask_at;
  }
  if (pages >= ask_at && !pool->checkpoint_asked.exchange(true)) {
    pool->ask_at = pages + copy_at;
    pool->checkpoints->submit([pool] { checkpoint(*pool); });
  }
  return SQLITE_OK;
}

// A connection the store keeps: its commits leave checkpoints to the
// store's own thread.
std::unique_ptr<Connection> kept(ServerStore::Connections& pool, sql::Database db) {
  sqlite3_wal_hook(db.handle(), after_commit, &pool);
  return std::make_unique<Connection>(Connection{std::move(db), {}});
}

// `tenant` names whose turn a write takes; reads take none.
Result<Lease> borrow(ServerStore::Connections& pool, Access access, std::string_view tenant = {}) {
  WriterTurns::Turn writer;
  if (access == Access::Write) writer = pool.writer.take(tenant);
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.idle.empty()) {
      auto connection = std::move(pool.idle.back());
      pool.idle.pop_back();
      return Lease(pool, std::move(connection), std::move(writer));
    }
  }
  // A leased connection is used by one thread at a time, so SQLite's own
  // per-connection lock would only cost.
  auto db = connect(pool.path, sql::Threading::CallerLocks);
  if (!db) return tl::make_unexpected(db.error());
  return Lease(pool, kept(pool, std::move(*db)), std::move(writer));
}

// As `run`, with the statement compiled once per connection.
Result<int> run(Lease& lease, std::string_view what, std::string_view statement,
                const std::vector<sql::Value>& values) {
  auto st = lease.statement(what, statement);
  if (!st) return tl::make_unexpected(st.error());
  if (auto bound = st->get().bind_all(values); !bound) return fail(what, bound.error());
  if (auto step = st->get().step(); !step) return fail(what, step.error());
  return lease.db().changes();
}

// A single-value query on the lease's connection.
Result<std::int64_t> query_int(Lease& lease, std::string_view what, std::string_view text,
                               const std::vector<sql::Value>& values = {}) {
  auto st = lease.statement(what, text);
  if (!st) return tl::make_unexpected(st.error());
  if (auto bound = st->get().bind_all(values); !bound) return fail(what, bound.error());
  auto step = st->get().step();
  if (!step) return fail(what, step.error());
  if (*step == sql::StepResult::Done || st->get().column_type(0) != sql::ColumnType::Integer) return 0;
  return st->get().column_int(0);
}

// A probe of the free bytes alone, as a probe of the disk's figure: the
// inodes are not watched where it is given.
std::function<std::optional<DiskSpace>()> free_bytes_probe(std::function<std::optional<std::uint64_t>()> probe) {
  if (!probe) return nullptr;
  return [probe = std::move(probe)]() -> std::optional<DiskSpace> {
    auto free = probe();
    if (!free) return std::nullopt;
    DiskSpace space;
    space.free_bytes = *free;
    return space;
  };
}

std::string byte_text(std::uint64_t bytes) {
  if (bytes >= 1024ull * 1024 * 1024) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1 << 30));
  if (bytes >= 1024ull * 1024) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
  return fmt::format("{} bytes", bytes);
}

// The tenant's session bytes as the ledger has them; summed from the store
// the first time and kept (the caller holds the writer, so no write lands
// between the sum and the keeping).
Result<std::uint64_t> tenant_session_bytes(ServerStore::Connections& pool, Lease& lease, std::string_view user) {
  if (auto kept = pool.ledger.session_bytes(user)) return *kept;
  auto held = query_int(lease, "failed to count the tenant's store",
                        "SELECT COALESCE(SUM(bytes), 0) FROM server_sessions WHERE user_id = ?1",
                        {std::string(user)});
  if (!held) return tl::make_unexpected(held.error());
  const auto bytes = static_cast<std::uint64_t>(*held);
  pool.ledger.keep_session_bytes(user, bytes);
  return bytes;
}

Result<std::uint64_t> stored_row_bytes(Lease& lease, std::string_view user, std::string_view session_id) {
  auto bytes = query_int(lease, "failed to count the tenant's store",
                         "SELECT bytes FROM server_sessions WHERE id = ?1 AND user_id = ?2",
                         {std::string(session_id), std::string(user)});
  if (!bytes) return tl::make_unexpected(bytes.error());
  return static_cast<std::uint64_t>(*bytes);
}

// Keeps a tenant's running figure right across one write of one of its
// session rows: the row's bytes before and after, read by its key, never
// a sum. Costs nothing where no figure is kept (no quota). Made and
// applied under the writer.
class RowBytesNote {
 public:
  // A figure whose row cannot be read is dropped, to be summed afresh at
  // the next write: a delete or a status must not fail for its sake.
  static RowBytesNote take(ServerStore::Connections& pool, Lease& lease, std::string_view user,
                           std::string_view session_id) {
    RowBytesNote note(pool, user, session_id);
    if (user.empty() || session_id.empty() || !pool.ledger.session_bytes(user)) return note;
    if (auto before = stored_row_bytes(lease, user, session_id)) {
      note.before_ = *before;
    } else {
      pool.ledger.forget_session_bytes(user);
    }
    return note;
  }
  static RowBytesNote known(ServerStore::Connections& pool, std::string_view user, std::string_view session_id,
                            std::uint64_t before) {
    RowBytesNote note(pool, user, session_id);
    note.before_ = before;
    return note;
  }
  // After a write that, when it changed the row, left it at `after` bytes
  // (0: deleted): what the store's own count of the row is, without
  // reading it again.
  void apply(bool changed, std::uint64_t after) {
    if (changed) settle(after);
  }
  // After the write committed, the row read again. A figure that cannot be
  // read again is dropped, to be summed afresh at the next write.
  void apply(Lease& lease) {
    if (!before_) return;
    settle(stored_row_bytes(lease, user_, session_id_));
  }

 private:
  void settle(Result<std::uint64_t> after) {
    if (!before_) return;
    if (!after) {
      pool_->ledger.forget_session_bytes(user_);
      return;
    }
    pool_->ledger.row_changed(user_, *before_, *after);
  }

  RowBytesNote(ServerStore::Connections& pool, std::string_view user, std::string_view session_id)
      : pool_(&pool), user_(user), session_id_(session_id) {}
  ServerStore::Connections* pool_;
  std::string user_;
  std::string session_id_;
  std::optional<std::uint64_t> before_;
};

// Sets the reserve file's blocks aside; false when the disk has not the room.
bool set_reserve_aside(const fs::path& file, std::uint64_t bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) == 0;
  if (!ok && ::ftruncate(fd, 0) != 0) {
    // Nothing set aside either way.
  }
  ::close(fd);
  return ok;
}

// Reads every tenant's session bytes, once, under the writer the caller
// holds: the room the parts share is what all of them hold.
Result<void> start_figures(ServerStore::Connections& pool, Lease& lease) {
  if (pool.ledger.sums_read()) return {};
  auto st = lease.statement("failed to count the tenants' stores",
                            "SELECT user_id, COALESCE(SUM(bytes), 0) FROM server_sessions GROUP BY user_id");
  if (!st) return tl::make_unexpected(st.error());
  std::vector<std::pair<std::string, std::uint64_t>> sums;
  for (;;) {
    auto step = st->get().step();
    if (!step) return fail("failed to count the tenants' stores", step.error());
    if (*step == sql::StepResult::Done) break;
    if (st->get().column_type(0) != sql::ColumnType::Text) continue;
    sums.emplace_back(st->get().column_text(0), static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                    st->get().column_int(1), 0)));
  }
  pool.ledger.read_sums(std::move(sums));
  return {};
}

// The bytes a write of a row of `bytes` may add to the disk: the log's
// frames for its pages and those of the tree above it (each with its frame
// header), and as much again in the store's file when the log is copied
// there.
constexpr std::uint64_t kTreePages = 8;
constexpr std::uint64_t kFrameHeaderBytes = 24;
constexpr std::uint64_t kLogHeaderBytes = 32;

std::uint64_t store_write_bytes(std::uint64_t bytes, std::uint64_t page) {
  page = std::max<std::uint64_t>(page, 512);
  const std::uint64_t pages = bytes / (page - 64) + 1 + kTreePages;
  return 2 * pages * (page + kFrameHeaderBytes);
}

// What copying the log into the store's file would grow it by: the pages
// the store holds (its log's included) beyond the file's end. Under the
// writer, so no commit comes in between.
Result<std::uint64_t> log_growth(ServerStore::Connections& pool, Lease& lease, std::uint64_t page_size) {
  auto pages = query_int(lease, "failed to read the store's size", "PRAGMA page_count");
  if (!pages) return tl::make_unexpected(pages.error());
  struct stat st {};
  if (::stat(pool.path.c_str(), &st) != 0) return 0;
  const std::uint64_t held = static_cast<std::uint64_t>(std::max<std::int64_t>(*pages, 0)) * page_size;
  const auto file = static_cast<std::uint64_t>(st.st_size);
  return held > file ? held - file : 0;
}

// The most the log file holds: it is copied at the latest at its hard
// mark (else its cap) and starts over once copied, and SQLite reuses the
// file rather than shrink it, so it stays near that size. A write's own
// frames past the mark are in its ask.
std::uint64_t log_bound(const CheckpointMarks& marks, std::uint64_t page) {
  page = std::max<std::uint64_t>(page, 512);
  return static_cast<std::uint64_t>(std::max(marks.hard, marks.cap)) * (page + kFrameHeaderBytes) + kLogHeaderBytes;
}

// What the log file may still grow by before it is at its bound. The log
// belongs to no tenant: counted as taken before it grows, so its growth
// comes out of no room kept for tenants (a file the log fills past its
// bound is on the kernel's figure already).
std::uint64_t log_headroom(const ServerStore::Connections& pool, std::uint64_t page) {
  const std::uint64_t bound = log_bound(pool.marks, page);
  struct stat st {};
  if (::stat(pool.log.c_str(), &st) != 0) return bound;  // not made yet
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return size < bound ? bound - size : 0;
}

// What the log takes from the disk's free bytes in every check: what
// copying it will add to the file, as last found, and its room up to its
// bound.
std::uint64_t log_taken(const ServerStore::Connections& pool) {
  return pool.log_growth.load() + log_headroom(pool, pool.log_page());
}

// What a write will hold: `bytes` in all, of which a session row's (when
// `session_id` names one) counts against its tenant's quota.
struct WriteSize {
  std::uint64_t bytes = 0;
  std::string_view session_id;
};

// The writer for `user`'s write, once the ledger let it in: above the
// disk's floor (the store's free pages count as free, since SQLite fills
// them first) and, for a session, within the tenant's quota and part.
// Asked under the writer, so no other write of this process comes in
// between the count and the write; the room stays counted until the lease
// ends. For a session row `note` is set to keep the tenant's figure right
// once the write is done.
Result<Lease> borrow_with_room(ServerStore::Connections& pool, std::string_view user, WriteSize size,
                               std::optional<RowBytesNote>* note = nullptr) {
  const StoreBounds& bounds = pool.bounds;
  const bool quota = bounds.tenant_quota > 0 && !size.session_id.empty() && !user.empty();
  // Outside the writer: it may walk a folder.
  if (quota) pool.ledger.ensure_measured(user);
  auto lease = borrow(pool, Access::Write, user);
  if (!lease) return lease;
  std::int64_t page_size = pool.page_size.load();
  if (page_size == 0) {
    // Set when the file is made and never changed after (a write-ahead log
    // keeps it), so asked once.
    auto asked = query_int(*lease, "failed to read the store's page size", "PRAGMA page_size");
    if (!asked) return tl::make_unexpected(asked.error());
    page_size = *asked;
    pool.page_size = page_size;
  }
  RoomAsk ask;
  // The whole of what the write may add to the disk, its log included.
  ask.disk = DiskUse{store_write_bytes(size.bytes, static_cast<std::uint64_t>(page_size)), 0};
  if (bounds.free_disk_floor > 0) {
    if (auto space = pool.ledger.disk_now()) {
      const std::uint64_t room = space->free_bytes;
      const std::uint64_t floor = bounds.free_disk_floor;
      // Near the floor, or near the room kept for tenants that hold little,
      // room is kept too for what copying the log's earlier writes into the
      // store's file will add: rows reuse the log's pages and take the disk
      // only when they are copied; and for the room the log may still grow
      // into. Farther from both than the log's bound, neither changes a
      // verdict.
      const std::uint64_t watched = quota ? pool.ledger.watched_bytes(*space) : floor + kDiskFigureNearFloor;
      const bool near = room < watched + ask.disk.bytes + log_bound(pool.marks, static_cast<std::uint64_t>(page_size));
      if (near) {
        auto growth = log_growth(pool, *lease, static_cast<std::uint64_t>(page_size));
        if (!growth) return tl::make_unexpected(growth.error());
        pool.log_growth = *growth;
        ask.log_pending = log_taken(pool);
        ask.log_room = log_headroom(pool, static_cast<std::uint64_t>(page_size));
      }
      // The store's free pages are asked for only when the disk alone has
      // not the room, or a tenant's write is near the room kept: far from
      // both they change nothing.
      if (room < floor + ask.disk.bytes + ask.log_pending || (quota && near)) {
        auto pages = query_int(*lease, "failed to read the store's free pages", "PRAGMA freelist_count");
        if (!pages) return tl::make_unexpected(pages.error());
        ask.store_free = static_cast<std::uint64_t>(std::max<std::int64_t>(*pages, 0)) *
                         static_cast<std::uint64_t>(page_size);
      }
      // The room is back: set the reserve aside again for the next time.
      if (pool.reserve_released && bounds.delete_reserve > 0 &&
          room + ask.store_free >= floor + bounds.delete_reserve + ask.disk.bytes + ask.log_pending) {
        pool.reserve_released = !set_reserve_aside(pool.reserve, bounds.delete_reserve);
        if (!pool.reserve_released) pool.ledger.took(DiskUse{bounds.delete_reserve, 1});
      }
    }
  }
  std::uint64_t old_bytes = 0;
  if (quota) {
    if (auto started = start_figures(pool, *lease); !started) return tl::make_unexpected(started.error());
    auto held = tenant_session_bytes(pool, *lease, user);
    if (!held) return tl::make_unexpected(held.error());
    auto before = stored_row_bytes(*lease, user, size.session_id);
    if (!before) return tl::make_unexpected(before.error());
    old_bytes = *before;
    ask.tenant = user;
    ask.row_growth = size.bytes > old_bytes ? size.bytes - old_bytes : 0;
  }
  // The figure was just read for this write: the ledger need not ask again.
  ask.reread = false;
  auto grant = pool.ledger.admit(ask);
  if (!grant) return tl::make_unexpected(std::move(grant.error()));
  lease->hold(std::move(*grant));
  if (quota) {
    if (note) note->emplace(RowBytesNote::known(pool, user, size.session_id, old_bytes));
  } else if (note && !size.session_id.empty()) {
    note->emplace(RowBytesNote::take(pool, *lease, user, size.session_id));
  }
  return lease;
}

bool disk_full(const sql::SqliteError& e) { return (e.code & 0xff) == SQLITE_FULL; }

void release_reserve(ServerStore::Connections& pool) {
  if (!pool.reserve_released && ::truncate(pool.reserve.c_str(), 0) == 0) pool.reserve_released = true;
}

// Copies the whole log into the file and cuts the log to nothing, which
// gives its room back to the disk. Waits (the busy timeout) for readers
// still on the log; the store's own checkpoint thread is kept out meanwhile.
// The caller holds the writer's turn.
bool empty_log(ServerStore::Connections& pool, sql::Database& db) {
  std::lock_guard lock(pool.checkpointing);
  return sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

// Runs a write that frees or keeps room (a delete, a status) however full
// the disk: SQLite needs room in its log even to delete. When the disk is
// full all the same, the reserve is let go and the log emptied into the
// file, and the write runs once more.
Result<int> run_freeing(ServerStore::Connections& pool, Lease& lease, std::string_view what,
                        std::string_view statement, const std::vector<sql::Value>& values) {
  for (int attempt = 0;; ++attempt) {
    // The failed statement was reset as its use ended, so this connection
    // holds nothing of the log either. The reserve's room may be enough
    // for the log to take this write; else the log is emptied into the
    // file, which the reserve has room for.
    if (attempt == 1) release_reserve(pool);
    if (attempt == 2) (void)empty_log(pool, lease.db());
    auto st = lease.statement(what, statement);
    if (!st) return tl::make_unexpected(st.error());
    if (auto bound = st->get().bind_all(values); !bound) return fail(what, bound.error());
    auto step = st->get().step();
    if (step) return lease.db().changes();
    if (attempt == 2 || !disk_full(step.error())) return fail(what, step.error());
  }
}

// The store holds conversations and secrets: the folder and the file are
// the user's alone. SQLite gives its -wal and -shm files the mode of the
// database file.
Result<void> prepare_private_file(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = support::create_private_directories(parent); !made) {
      return fail(fmt::format("failed to create server db dir: {}", std::strerror(made.error().code)));
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("failed to open server db: {}", std::strerror(errno)));
  ::fchmod(fd, 0600);
  ::close(fd);
  return {};
}

Result<SessionRow> read_session_row(const sql::Statement& st) {
  SessionRow row;
  std::string* texts[] = {&row.id, &row.user_id, &row.conversation_id};
  for (int i = 0; i < 3; ++i) {
    auto v = text_at(st, i);
    if (!v) return tl::make_unexpected(v.error());
    *texts[i] = std::move(*v);
  }
  auto created = time_at(st, 3);
  if (!created) return tl::make_unexpected(created.error());
  auto updated = time_at(st, 4);
  if (!updated) return tl::make_unexpected(updated.error());
  row.created_at = *created;
  row.updated_at = *updated;
  std::string system_prompt;
  std::string* rest[] = {&row.model, &row.cwd, &system_prompt, &row.status};
  for (int i = 0; i < 4; ++i) {
    auto v = text_at(st, 5 + i);
    if (!v) return tl::make_unexpected(v.error());
    *rest[i] = std::move(*v);
  }
  if (!system_prompt.empty()) row.system_prompt = std::move(system_prompt);
  auto json = text_at(st, 9);
  if (!json) return tl::make_unexpected(json.error());
  row.session_json = std::move(*json);
  if (st.column_type(10) == sql::ColumnType::Integer) row.message_count = st.column_int(10);
  if (st.column_type(11) == sql::ColumnType::Integer) row.revision = static_cast<std::uint64_t>(st.column_int(11));
  return row;
}

std::vector<sql::Value> session_values(const SessionRow& row) {
  return {row.id,
          row.user_id,
          row.conversation_id,
          as_int(row.created_at),
          as_int(row.updated_at),
          row.model,
          row.cwd,
          row.system_prompt.value_or(""),
          row.status,
          row.message_count,
          sql::TextView{row.session_json},  // megabytes: bound where the row holds it
          as_int(row_bytes(row))};
}

}  // namespace

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string generate_id(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, now_millis(), random_hex(6));
}

Result<void> ensure_table_column(sql::Database& db, std::string_view table, std::string_view column,
                                 std::string_view definition) {
  if (!safe_identifier(table)) return fail(fmt::format("invalid table name: {}", table));
  if (!safe_identifier(column)) return fail(fmt::format("invalid column name: {}", column));
  if (definition.find(';') != std::string_view::npos || definition.find("--") != std::string_view::npos) {
    return fail(fmt::format("invalid column definition: {}", definition));
  }
  auto st = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return fail(fmt::format("failed to inspect {} schema: {}", table, st.error().message));
  for (;;) {
    auto step = st->step();
    if (!step) return fail(fmt::format("failed to read {} schema: {}", table, step.error().message));
    if (*step == sql::StepResult::Done) break;
    if (st->column_text(1) == column) return {};
  }
  auto added = db.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
  if (!added && added.error().message.find("duplicate column name") == std::string::npos) {
    return fail(fmt::format("failed to add `{}` to {}: {}", column, table, added.error().message));
  }
  return {};
}

namespace {

// Settings that are secrets in their own right: the account's refresh cookie
// yields new tokens, so it is kept encrypted like the key and token columns.
constexpr std::string_view kSecretSettings[] = {"refresh_cookie"};

// Encrypts the secret settings that are still plain; whether any was.
Result<bool> seal_secret_settings(ProviderSettings& settings) {
  bool changed = false;
  for (auto key : kSecretSettings) {
    auto it = settings.find(std::string(key));
    if (it == settings.end() || it->second.empty() || runtime::is_encrypted_secret(it->second)) continue;
    auto sealed = runtime::encrypt_secret(it->second);
    if (!sealed) return fail(fmt::format("failed to encrypt provider {}: {}", key, sealed.error().message));
    it->second = std::move(*sealed);
    changed = true;
  }
  return changed;
}

Result<void> open_secret_settings(ProviderSettings& settings) {
  for (auto key : kSecretSettings) {
    auto it = settings.find(std::string(key));
    if (it == settings.end()) continue;
    auto plain = runtime::decrypt_secret(it->second);
    if (!plain) return fail(fmt::format("failed to decrypt provider {}: {}", key, plain.error().message));
    it->second = std::move(*plain);
  }
  return {};
}

}  // namespace

Result<void> migrate_provider_credentials_encryption(sql::Database& db) {
  struct Row {
    std::string user_id, provider, api_key, auth_token, base_url, auth_method, settings_json;
    std::uint64_t created_at = 0, updated_at = 0;
  };
  std::vector<Row> rows;
  {
    auto st = db.prepare(
        "SELECT user_id, provider, api_key, auth_token, base_url, auth_method, settings_json, created_at, "
        "updated_at FROM server_provider_credentials");
    if (!st) return fail("failed to prepare provider migration query", st.error());
    for (;;) {
      auto step = st->step();
      if (!step) return fail("failed to query provider credentials", step.error());
      if (*step == sql::StepResult::Done) break;
      Row row;
      std::string* texts[] = {&row.user_id,  &row.provider,    &row.api_key,      &row.auth_token,
                              &row.base_url, &row.auth_method, &row.settings_json};
      for (int i = 0; i < 7; ++i) {
        auto v = text_at(*st, i);
        if (!v) return fail(fmt::format("failed to read provider credential row: {}", v.error().message));
        *texts[i] = std::move(*v);
      }
      auto created = time_at(*st, 7);
      auto updated = time_at(*st, 8);
      if (!created) return fail(fmt::format("failed to read provider credential row: {}", created.error().message));
      if (!updated) return fail(fmt::format("failed to read provider credential row: {}", updated.error().message));
      row.created_at = *created;
      row.updated_at = *updated;
      rows.push_back(std::move(row));
    }
  }
  for (auto& row : rows) {
    const bool key_plain = !row.api_key.empty() && !runtime::is_encrypted_secret(row.api_key);
    const bool token_plain = !row.auth_token.empty() && !runtime::is_encrypted_secret(row.auth_token);
    bool settings_plain = false;
    // Settings that don't parse are left for the reads to report.
    if (auto settings = parse_provider_settings(row.settings_json); settings && *settings) {
      auto sealed = seal_secret_settings(**settings);
      if (!sealed) return tl::make_unexpected(sealed.error());
      if (*sealed) {
        settings_plain = true;
        row.settings_json = provider_settings_text(**settings);
      }
    }
    if (!key_plain && !token_plain && !settings_plain) continue;
    if (key_plain) {
      auto sealed = runtime::encrypt_secret(row.api_key);
      if (!sealed) return fail(fmt::format("failed to encrypt provider api key: {}", sealed.error().message));
      row.api_key = std::move(*sealed);
    }
    if (token_plain) {
      auto sealed = runtime::encrypt_secret(row.auth_token);
      if (!sealed) return fail(fmt::format("failed to encrypt provider auth token: {}", sealed.error().message));
      row.auth_token = std::move(*sealed);
    }
    auto written = run(db, "failed to migrate provider credential row",
                       "UPDATE server_provider_credentials SET api_key = ?3, auth_token = ?4, base_url = ?5, "
                       "auth_method = ?6, settings_json = ?7, created_at = ?8, updated_at = ?9 "
                       "WHERE user_id = ?1 AND provider = ?2",
                       {row.user_id, row.provider, row.api_key, row.auth_token, row.base_url, row.auth_method,
                        row.settings_json, as_int(row.created_at), as_int(row.updated_at)});
    if (!written) return tl::make_unexpected(written.error());
  }
  return {};
}

namespace {

// The names of a table's columns, in their order in its rows.
Result<std::vector<std::string>> column_names(sql::Database& db, std::string_view table) {
  auto st = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!st) return fail(fmt::format("failed to inspect {} schema", table), st.error());
  std::vector<std::string> names;
  for (;;) {
    auto step = st->step();
    if (!step) return fail(fmt::format("failed to read {} schema", table), step.error());
    if (*step == sql::StepResult::Done) break;
    names.push_back(st->column_text(1));
  }
  return names;
}

Result<bool> is_table(sql::Database& db, std::string_view name) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st) return fail("failed to inspect the server schema", st.error());
  if (auto b = st->bind(1, std::string(name)); !b) return fail("failed to inspect the server schema", b.error());
  auto step = st->step();
  if (!step) return fail("failed to inspect the server schema", step.error());
  return *step == sql::StepResult::Row;
}

constexpr const char* kSessionLayout[] = {"id",       "user_id",   "conversation_id", "created_at", "updated_at",
                                          "model",    "status",    "message_count",   "revision",   "bytes",
                                          "cwd",      "system_prompt", "session_json"};

// Whether the sessions are stored as `kSessionColumns` lays them out.
Result<bool> sessions_laid_out(sql::Database& db) {
  auto names = column_names(db, "server_sessions");
  if (!names) return tl::make_unexpected(names.error());
  return std::equal(names->begin(), names->end(), std::begin(kSessionLayout), std::end(kSessionLayout));
}

// What `name` is in the store's schema ("table", "view", ...); "" when
// nothing.
Result<std::string> schema_type(sql::Database& db, std::string_view name) {
  auto st = db.prepare("SELECT type FROM sqlite_master WHERE name = ?1");
  if (!st) return fail("failed to inspect the server schema", st.error());
  if (auto b = st->bind(1, std::string(name)); !b) return fail("failed to inspect the server schema", b.error());
  auto step = st->step();
  if (!step) return fail("failed to inspect the server schema", step.error());
  return *step == sql::StepResult::Row ? st->column_text(0) : std::string();
}

// The sizes an older server kept beside the sessions, in a table of that
// name filled by triggers on every write of a row. This build keeps each
// size in its row and must leave that name free: an older server opening
// the store creates the table and indexes it, which it can't do over
// anything else of that name ("views may not be indexed").
constexpr const char* kOlderSizes = "server_session_bytes";
constexpr const char* kDropOlderTriggers =
    "DROP TRIGGER IF EXISTS server_session_bytes_insert;"
    "DROP TRIGGER IF EXISTS server_session_bytes_update;"
    "DROP TRIGGER IF EXISTS server_session_bytes_delete;";

// Gives the rows an older server wrote since this build last ran (it keeps
// their sizes in its table, not in the rows) their sizes, and leaves the
// name of that table free again. Only the rows whose size changed are
// written.
Result<void> take_back_older_sizes(sql::Database& db) {
  constexpr std::string_view what = "failed to take back the sessions' sizes";
  // Asked before the writer is taken: nearly every open finds nothing.
  if (auto type = schema_type(db, kOlderSizes); !type || type->empty()) {
    return type ? Result<void>{} : tl::make_unexpected(type.error());
  }
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(what, tx.error());
  auto type = schema_type(db, kOlderSizes);
  if (!type) return tl::make_unexpected(type.error());
  std::string steps;
  if (*type == "table") {
    // The triggers go first: they would fire on the update below.
    steps = fmt::format(
        "{0}"
        "UPDATE server_sessions SET bytes = b.bytes + {2} FROM {1} AS b"
        " WHERE b.session_id = server_sessions.id AND server_sessions.bytes != b.bytes + {2};"
        "DROP TABLE {1};",
        kDropOlderTriggers, kOlderSizes, kRowOverheadBytes - kOlderRowOverheadBytes);
  } else if (*type == "view") {
    // As the builds between kept it: each size was in its row, counted
    // with their smaller overhead, so the rows they wrote are counted again.
    steps = fmt::format("UPDATE server_sessions SET bytes = {0} WHERE bytes != {0}; DROP VIEW {1};",
                        row_bytes_sql("server_sessions"), kOlderSizes);
  } else {
    return {};
  }
  if (auto r = db.exec(steps); !r) return fail(what, r.error());
  if (auto r = tx->commit(); !r) return fail(what, r.error());
  return {};
}

// The row overhead the sizes in the rows were counted with, for a store
// whose rows an earlier build sized with a smaller one.
constexpr const char* kRowCostTable = "server_row_cost";

// Give a row written with a size other than this build's count of it that
// count as it is written: an earlier build writing the store leaves its
// own sizes (a smaller row overhead) in the rows it writes. This build's
// own writes keep each size its count, so they never fire them.
constexpr const char* kRowCostTriggers[] = {"server_row_cost_insert", "server_row_cost_update"};

std::string row_cost_triggers() {
  std::string steps;
  for (const char* name : kRowCostTriggers) {
    const bool insert = std::string_view(name).ends_with("insert");
    steps += fmt::format(
        "CREATE TRIGGER IF NOT EXISTS {0} AFTER {1} ON server_sessions WHEN NEW.bytes != {2}"
        " BEGIN UPDATE server_sessions SET bytes = {3} WHERE rowid = NEW.rowid; END;",
        name, insert ? "INSERT" : "UPDATE", row_bytes_sql("NEW"), row_bytes_sql("server_sessions"));
  }
  return steps;
}

// Whether the sizes in the rows are this build's: its record of the
// overhead says so and the triggers that keep them so are there (a build
// that copies the sessions into a table of its own drops them).
Result<bool> rows_sized_by_this_build(sql::Database& db) {
  if (auto st = db.prepare(fmt::format("SELECT overhead FROM {} LIMIT 1", kRowCostTable))) {
    auto step = st->step();
    if (!step || *step != sql::StepResult::Row ||
        st->column_int(0) != static_cast<std::int64_t>(kRowOverheadBytes)) {
      return false;
    }
  } else {
    return false;
  }
  auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN (?1, ?2)");
  if (!st) return fail("failed to inspect the server schema", st.error());
  if (auto b = st->bind_all({std::string(kRowCostTriggers[0]), std::string(kRowCostTriggers[1])}); !b) {
    return fail("failed to inspect the server schema", b.error());
  }
  auto step = st->step();
  if (!step) return fail("failed to inspect the server schema", step.error());
  return *step == sql::StepResult::Row && st->column_int(0) == 2;
}

Result<std::optional<std::uint64_t>> writable_bytes(ServerStore::Connections& pool, sql::Database& db);

// Refused while the disk has not kMigrationRoom free above the floor for
// the next commit of `work` (the move, the recount), saying how much it needs.
Result<void> room_for_open_work(ServerStore::Connections& pool, sql::Database& db, std::string_view work,
                                std::string_view goes_on) {
  auto writable = writable_bytes(pool, db);
  if (!writable) return tl::make_unexpected(writable.error());
  const std::uint64_t floor = pool.bounds.free_disk_floor;
  if (!*writable || **writable >= floor + kMigrationRoom) return {};
  return tl::make_unexpected(Error{
      fmt::format("{}, which needs {} free on the store's disk beyond the {} kept free, and {} is free: make room "
                  "there and start again (every session is kept, and {} goes on from where it stopped)",
                  work, byte_text(kMigrationRoom), byte_text(floor), byte_text(**writable), goes_on),
      ErrorKind::kNoRoom});
}

// Counts every row again where its size was counted with another overhead
// than this build's (a store last written by an earlier build): a tenant's
// figure is a sum of the rows' sizes, never of their texts, so each size
// must be this build's. Rewriting a row writes all of it to the log, so
// the rows whose size changes are counted in commits of about
// kMigrationBatchBytes, each log copied into the file before the next,
// after the room for it was checked as the move checks it (none is asked
// when no size changes); the table saying the sizes are this build's is
// written once the last row is counted, so a count cut short goes on at
// the next start.
Result<void> recount_row_sizes(ServerStore::Connections& pool, sql::Database& db) {
  constexpr std::string_view what = "failed to count the sessions' sizes";
  const std::string counted = row_bytes_sql("server_sessions");
  auto this_builds = rows_sized_by_this_build(db);
  if (!this_builds) return tl::make_unexpected(this_builds.error());
  if (*this_builds) return {};
  // Only the rows whose size changes are rewritten, so only they take
  // room: a store whose sizes are all this build's already (an earlier
  // build that sized rows as this one does) asks for none.
  auto sizes = db.prepare(fmt::format(
      "SELECT rowid, bytes FROM server_sessions WHERE rowid > ?1 AND bytes != {} ORDER BY rowid", counted));
  auto recount = db.prepare(fmt::format(
      "UPDATE server_sessions SET bytes = {0} WHERE rowid > ?1 AND rowid <= ?2 AND bytes != {0}", counted));
  if (!sizes) return fail(what, sizes.error());
  if (!recount) return fail(what, recount.error());
  for (std::int64_t last = std::numeric_limits<std::int64_t>::min();;) {
    // The rows of the next commit: about kMigrationBatchBytes of them, as
    // their sizes say (a size off by an overhead is near enough).
    sizes->reset();
    if (auto b = sizes->bind_all({last}); !b) return fail(what, b.error());
    std::int64_t upto = last;
    std::uint64_t batch = 0;
    for (;;) {
      auto step = sizes->step();
      if (!step) return fail(what, step.error());
      if (*step == sql::StepResult::Done) break;
      upto = sizes->column_int(0);
      batch += static_cast<std::uint64_t>(std::max<std::int64_t>(sizes->column_int(1), 0));
      if (batch >= kMigrationBatchBytes) break;
    }
    sizes->reset();
    if (upto == last) break;
    if (auto room = room_for_open_work(pool, db, "the stored sessions' sizes are being counted again for this build",
                                       "the count");
        !room) {
      return room;
    }
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(what, tx.error());
    recount->reset();
    if (auto b = recount->bind_all({last, upto}); !b) return fail(what, b.error());
    if (auto r = recount->step(); !r) return fail(what, r.error());
    recount->reset();
    if (auto r = tx->commit(); !r) return fail(what, r.error());
    // The log starts over before the next commit, as the move's does.
    sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    last = upto;
  }
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(what, tx.error());
  const std::string steps = fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (overhead INTEGER NOT NULL);"
      "DELETE FROM {0};"
      "INSERT INTO {0} (overhead) VALUES ({1});"
      "{2}",
      kRowCostTable, kRowOverheadBytes, row_cost_triggers());
  if (auto r = db.exec(steps); !r) return fail(what, r.error());
  if (auto r = tx->commit(); !r) return fail(what, r.error());
  return {};
}

// The bytes the store can still write: the disk's free bytes (as the
// store's probe or the kernel has them) and the store's own free pages,
// which SQLite fills first. None when the disk can't tell.
Result<std::optional<std::uint64_t>> writable_bytes(ServerStore::Connections& pool, sql::Database& db) {
  const auto space = pool.ledger.ask_disk();
  if (!space) return std::nullopt;
  const std::uint64_t free = space->free_bytes;
  std::int64_t counts[2] = {0, 0};
  const char* pragmas[2] = {"PRAGMA freelist_count", "PRAGMA page_size"};
  for (int i = 0; i < 2; ++i) {
    auto st = db.prepare(pragmas[i]);
    if (!st) return fail("failed to read the store's free pages", st.error());
    auto step = st->step();
    if (!step) return fail("failed to read the store's free pages", step.error());
    if (*step == sql::StepResult::Row) counts[i] = st->column_int(0);
  }
  return free + static_cast<std::uint64_t>(std::max<std::int64_t>(counts[0], 0) * std::max<std::int64_t>(counts[1], 0));
}

Result<void> room_to_move(ServerStore::Connections& pool, sql::Database& db) {
  return room_for_open_work(pool, db, "the stored sessions are being moved to this build's layout", "the move");
}

// Counts the rows of `table`.
Result<std::int64_t> row_count(sql::Database& db, std::string_view table) {
  auto st = db.prepare(fmt::format("SELECT count(*) FROM {}", table));
  if (!st) return fail("failed to count the stored sessions", st.error());
  auto step = st->step();
  if (!step) return fail("failed to count the stored sessions", step.error());
  return *step == sql::StepResult::Row ? st->column_int(0) : 0;
}

// Says on the log how far the move is: at its start, then at most once a
// kMigrationProgressInterval, and at its end.
class MoveProgress {
 public:
  MoveProgress(std::FILE* log, std::int64_t done, std::int64_t total)
      : log_(log), total_(total), started_(Clock::now()), said_(started_) {
    say(fmt::format("[store] moving the stored sessions to this build's layout, in place: {} of {} sessions done",
                    done, total_));
  }
  void moved(std::int64_t done) {
    const auto now = Clock::now();
    if (now - said_ < kMigrationProgressInterval) return;
    said_ = now;
    say(fmt::format("[store] moving the stored sessions: {} of {} sessions done ({}%)", done, total_,
                    total_ > 0 ? done * 100 / total_ : 100));
  }
  void finished(std::int64_t done) {
    say(fmt::format("[store] moved the stored sessions to this build's layout: {} of {} sessions done in {:.1f} s",
                    done, total_, std::chrono::duration<double>(Clock::now() - started_).count()));
  }

 private:
  using Clock = std::chrono::steady_clock;
  void say(const std::string& line) {
    if (log_ == nullptr) return;
    fmt::print(log_, "{}\n", line);
    std::fflush(log_);
  }
  std::FILE* log_;
  std::int64_t total_;
  Clock::time_point started_;
  Clock::time_point said_;
};

// The table the move fills. Its name is one no build ever used for
// anything else: a build from before the move copied the sessions through
// a scratch table it dropped first, so a move cut short and then opened by
// that build would lose what was moved into a table of that name.
constexpr const char* kMovingTable = "server_sessions_moving";
// What the first builds that moved in place named that table: a move one
// of them cut short is taken up under the name above.
constexpr const char* kEarlierMovingTable = "server_sessions_laid_out";

// Moves the sessions of an older store, row by row, into a table laid out
// as `kSessionColumns` with each row's size counted, and gives it the
// sessions' name once the older table is empty. A commit moves about
// kMigrationBatchBytes of rows (each is copied and deleted in the same
// commit, so every row is in one table or the other), and its log is
// copied into the file before the next: the pages the rows leave are free
// for the next commit's, where a copy of the whole table in one commit
// held it twice in the file and once more in the log. A move cut short (a
// crash, a disk filled beside it) goes on at the next open from where it
// stopped. Foreign keys are not checked for the move: a row an older
// server let in is kept, not refused.
Result<void> move_sessions(ServerStore::Connections& pool, sql::Database& db, std::FILE* log) {
  constexpr std::string_view what = "failed to lay out the stored sessions";
  if (auto room = room_to_move(pool, db); !room) return room;
  {
    // The older table's index and sizes go, and the new table comes with
    // its index, in one commit; the older table's rows are read by rowid
    // from here on.
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(what, tx.error());
    auto done = sessions_laid_out(db);
    if (!done) return tl::make_unexpected(done.error());
    if (*done) return {};  // another process moved them meanwhile
    auto moving = is_table(db, kMovingTable);
    if (!moving) return tl::make_unexpected(moving.error());
    if (!*moving) {
      auto earlier = is_table(db, kEarlierMovingTable);
      if (!earlier) return tl::make_unexpected(earlier.error());
      if (*earlier) {
        // Its index goes with it: the older table's went when that move began.
        if (auto r = db.exec(fmt::format("ALTER TABLE {} RENAME TO {};", kEarlierMovingTable, kMovingTable)); !r) {
          return fail(what, r.error());
        }
        moving = true;
      }
    }
    if (!*moving) {
      auto sizes = schema_type(db, kOlderSizes);
      if (!sizes) return tl::make_unexpected(sizes.error());
      const std::string steps = fmt::format(
          "{0}DROP {1} IF EXISTS {2};"
          "DROP INDEX IF EXISTS idx_server_sessions_user;"
          "CREATE TABLE {3} ({4});"
          "CREATE INDEX idx_server_sessions_user ON {3}(user_id, updated_at DESC);",
          kDropOlderTriggers, *sizes == "view" ? "VIEW" : "TABLE", kOlderSizes, kMovingTable, kSessionColumns);
      if (auto r = db.exec(steps); !r) return fail(what, r.error());
    }
    if (auto r = tx->commit(); !r) return fail(what, r.error());
  }
  auto moved = row_count(db, kMovingTable);
  if (!moved) return tl::make_unexpected(moved.error());
  auto left = row_count(db, "server_sessions");
  if (!left) return tl::make_unexpected(left.error());
  std::int64_t done = *moved;
  MoveProgress progress(log, done, done + *left);

  auto next = db.prepare("SELECT rowid FROM server_sessions ORDER BY rowid LIMIT 1");
  auto copy = db.prepare(fmt::format("INSERT INTO {0} (rowid, {1}, bytes) SELECT rowid, {1}, {2} FROM "
                                     "server_sessions WHERE rowid = ?1 RETURNING bytes",
                                     kMovingTable, kSessionCopied, row_bytes_sql("server_sessions")));
  auto remove = db.prepare("DELETE FROM server_sessions WHERE rowid = ?1");
  if (!next) return fail(what, next.error());
  if (!copy) return fail(what, copy.error());
  if (!remove) return fail(what, remove.error());
  for (bool finished = false; !finished;) {
    if (auto room = room_to_move(pool, db); !room) return room;
    auto tx = sql::Transaction::begin(db);
    if (!tx) return fail(what, tx.error());
    std::uint64_t batch = 0;
    std::int64_t in_batch = 0;
    while (batch < kMigrationBatchBytes) {
      next->reset();
      auto step = next->step();
      if (!step) return fail(what, step.error());
      if (*step == sql::StepResult::Done) {
        finished = true;
        break;
      }
      const std::int64_t rowid = next->column_int(0);
      next->reset();
      copy->reset();
      if (auto b = copy->bind_all({rowid}); !b) return fail(what, b.error());
      auto copied = copy->step();
      if (!copied) return fail(what, copied.error());
      if (*copied == sql::StepResult::Row) batch += static_cast<std::uint64_t>(std::max<std::int64_t>(copy->column_int(0), 0));
      // RETURNING's rows are all made by the first step; this one ends it.
      if (auto end = copy->step(); !end) return fail(what, end.error());
      copy->reset();
      remove->reset();
      if (auto b = remove->bind_all({rowid}); !b) return fail(what, b.error());
      if (auto r = remove->step(); !r) return fail(what, r.error());
      remove->reset();
      ++in_batch;
    }
    if (finished) {
      if (auto r = db.exec(fmt::format("DROP TABLE server_sessions; ALTER TABLE {} RENAME TO server_sessions;",
                                       kMovingTable));
          !r) {
        return fail(what, r.error());
      }
    }
    if (auto r = tx->commit(); !r) return fail(what, r.error());
    // The commit's pages go into the file and the log starts over, so the
    // next commit writes into the log's room and the rows' freed pages.
    sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    done += in_batch;
    if (!finished) progress.moved(done);
  }
  progress.finished(done);
  return {};
}

// Puts back the rows a move cut short left in its table when another build
// then laid the sessions out without them (an older build copies only the
// sessions' own table, and one of the first that moved in place finishes
// its own move beside this one's), and drops that table. A row both tables
// hold keeps the sessions' copy, the one written later.
Result<void> take_back_moved_rows(sql::Database& db) {
  constexpr std::string_view what = "failed to take back the sessions of a move cut short";
  for (const char* table : {kMovingTable, kEarlierMovingTable}) {
    auto left = is_table(db, table);
    if (!left) return tl::make_unexpected(left.error());
    if (!*left) continue;
    // Foreign keys are not checked, as for the move: a row an older server
    // let in is kept.
    if (auto r = db.exec("PRAGMA foreign_keys = OFF;"); !r) return fail(what, r.error());
    auto taken = [&]() -> Result<void> {
      auto tx = sql::Transaction::begin(db);
      if (!tx) return fail(what, tx.error());
      const std::string steps = fmt::format(
          "INSERT INTO server_sessions ({1}, bytes) SELECT {1}, bytes FROM {0} WHERE true"
          " ON CONFLICT(id) DO NOTHING;"
          "DROP TABLE {0};",
          table, kSessionCopied);
      if (auto r = db.exec(steps); !r) return fail(what, r.error());
      if (auto r = tx->commit(); !r) return fail(what, r.error());
      return {};
    }();
    if (auto r = db.exec("PRAGMA foreign_keys = ON;"); !r) return fail(what, r.error());
    if (!taken) return taken;
  }
  return {};
}

// Brings the sessions of an older store to the layout of `kSessionColumns`
// (see `move_sessions`), and takes back the sizes an older server kept
// beside them after it, so that an older server can open the store this one
// left.
Result<void> lay_out_sessions(ServerStore::Connections& pool, sql::Database& db, std::FILE* log) {
  if (auto r = db.exec(fmt::format("CREATE TABLE IF NOT EXISTS server_sessions ({});", kSessionColumns)); !r) {
    return fail("failed to initialize server schema", r.error());
  }
  // Older stores lack these; the move reads them.
  if (auto r = ensure_table_column(db, "server_sessions", "conversation_id", "TEXT NOT NULL DEFAULT ''"); !r) {
    return tl::make_unexpected(r.error());
  }
  if (auto r = ensure_table_column(db, "server_sessions", "revision", "INTEGER NOT NULL DEFAULT 0"); !r) {
    return tl::make_unexpected(r.error());
  }
  auto done = sessions_laid_out(db);
  if (!done) return tl::make_unexpected(done.error());
  if (!*done) {
    if (auto r = db.exec("PRAGMA foreign_keys = OFF;"); !r) return fail("failed to lay out the stored sessions", r.error());
    auto moved = move_sessions(pool, db, log);
    // Back on whatever the move did: every connection of the store checks them.
    if (auto r = db.exec("PRAGMA foreign_keys = ON;"); !r) {
      return fail("failed to lay out the stored sessions", r.error());
    }
    if (!moved) return moved;
  }
  if (auto r = take_back_moved_rows(db); !r) return r;
  if (auto r = take_back_older_sizes(db); !r) return r;
  if (auto r = recount_row_sizes(pool, db); !r) return r;
  // The listing's order (and the tenant's sizes, read from the rows' heads).
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS idx_server_sessions_user ON server_sessions(user_id, updated_at DESC);");
      !r) {
    return fail("failed to initialize server schema", r.error());
  }
  return {};
}

}  // namespace

ServerStore::ServerStore(fs::path path, StoreBounds bounds)
    : path_(std::move(path)), connections_(std::make_shared<Connections>(path_, std::move(bounds))) {}

Result<ServerStore> ServerStore::open(const fs::path& path, StoreBounds bounds, OpenOptions options) {
  if (auto ready = prepare_private_file(path); !ready) return tl::make_unexpected(ready.error());
  const std::uint64_t reserve = bounds.delete_reserve;
  ServerStore store(path, std::move(bounds));
  if (options.free_disk_probe) store.connections_->ledger.set_probe(free_bytes_probe(std::move(options.free_disk_probe)));
  if (reserve > 0) store.connections_->reserve_released = !set_reserve_aside(store.connections_->reserve, reserve);
  auto db = connect(path, sql::Threading::CallerLocks);
  if (!db && !store.connections_->reserve_released) {
    // On a disk filled beside it the store can't even be opened (its log
    // and the log's index are files); a server that can't start can't
    // delete anything either.
    release_reserve(*store.connections_);
    db = connect(path, sql::Threading::CallerLocks);
  }
  if (!db) return tl::make_unexpected(db.error());
  if (auto r = db->exec(kSchema); !r) return fail("failed to initialize server schema", r.error());
  if (auto r = lay_out_sessions(*store.connections_, *db, options.log); !r) return tl::make_unexpected(r.error());
  if (auto r = ensure_table_column(*db, "server_provider_credentials", "settings_json", "TEXT NOT NULL DEFAULT '{}'");
      !r) {
    return tl::make_unexpected(r.error());
  }
  {
    // Every sealed row in one commit.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return fail("failed to migrate provider credentials", tx.error());
    if (auto r = migrate_provider_credentials_encryption(*db); !r) return tl::make_unexpected(r.error());
    if (auto r = tx->commit(); !r) return fail("failed to migrate provider credentials", r.error());
  }
  // The connection that set the schema up is the first one kept.
  store.connections_->idle.push_back(kept(*store.connections_, std::move(*db)));
  return store;
}

Result<sql::Database> ServerStore::open_connection() const { return connect(path_, sql::Threading::Serialized); }

Result<std::uint64_t> ServerStore::session_bytes(std::string_view user_id) const {
  auto db = borrow(*connections_, Access::Read);
  if (!db) return tl::make_unexpected(db.error());
  auto held = query_int(*db, "failed to count the tenant's store",
                        "SELECT COALESCE(SUM(bytes), 0) FROM server_sessions WHERE user_id = ?1",
                        {std::string(user_id)});
  if (!held) return tl::make_unexpected(held.error());
  return static_cast<std::uint64_t>(*held);
}

Result<RoomGrant> ServerStore::room_for(std::string_view user_id, const DiskUse& use) const {
  auto& pool = *connections_;
  if (use.bytes == 0 && use.inodes == 0) return RoomGrant{};
  const bool quota = pool.bounds.tenant_quota > 0 && !user_id.empty();
  if (quota) {
    pool.ledger.ensure_measured(user_id);
    if (!pool.ledger.sums_read()) {
      // Once: every tenant's sessions summed under the writer.
      auto lease = borrow(pool, Access::Write, user_id);
      if (!lease) return tl::make_unexpected(lease.error());
      if (auto started = start_figures(pool, *lease); !started) return tl::make_unexpected(started.error());
    }
  }
  RoomAsk ask;
  ask.tenant = quota ? user_id : std::string_view{};
  ask.disk = use;
  ask.outside = true;
  ask.log_pending = log_taken(pool);
  ask.log_room = log_headroom(pool, pool.log_page());
  return pool.ledger.admit(ask);
}

Result<void> ServerStore::room_for_run(std::string_view user_id, std::uint64_t bytes) const {
  auto& pool = *connections_;
  const bool quota = pool.bounds.tenant_quota > 0 && !user_id.empty();
  if (quota) {
    pool.ledger.ensure_measured(user_id);
    if (!pool.ledger.sums_read()) {
      auto lease = borrow(pool, Access::Write, user_id);
      if (!lease) return tl::make_unexpected(lease.error());
      if (auto started = start_figures(pool, *lease); !started) return tl::make_unexpected(started.error());
    }
  }
  RoomAsk ask;
  ask.tenant = quota ? user_id : std::string_view{};
  // The last write's ask, beside what the first write took of the disk.
  ask.disk = DiskUse{store_write_bytes(bytes, pool.log_page()) + bytes, 0};
  ask.row_growth = bytes;
  ask.log_pending = log_taken(pool);
  ask.log_room = log_headroom(pool, pool.log_page());
  auto grant = pool.ledger.admit(ask);
  if (!grant) return tl::make_unexpected(std::move(grant.error()));
  grant->give_back_all();
  return {};
}

void ServerStore::give_back(std::string_view user_id, const DiskUse& use) const {
  connections_->ledger.give_back(user_id, use);
}

std::optional<TenantHolding> ServerStore::holding(std::string_view user_id) const {
  return connections_->ledger.holding(user_id, log_taken(*connections_));
}

std::optional<DiskSpace> ServerStore::disk_space() const { return connections_->ledger.disk_now(); }

std::uint64_t ServerStore::log_room() const { return log_headroom(*connections_, connections_->log_page()); }

std::optional<std::uint64_t> ServerStore::kept_session_bytes(std::string_view user_id) const {
  return connections_->ledger.session_bytes(user_id);
}

void ServerStore::set_free_disk_probe(std::function<std::optional<std::uint64_t>()> probe) const {
  set_disk_probe(free_bytes_probe(std::move(probe)));
}

void ServerStore::set_disk_probe(std::function<std::optional<DiskSpace>()> probe) const {
  connections_->ledger.set_probe(std::move(probe));
}

void ServerStore::on_writer_grant(std::function<void(const std::string&)> hook) const {
  connections_->writer.on_grant(std::move(hook));
}

std::size_t ServerStore::writes_waiting() const { return connections_->writer.waiting(); }

Result<std::pair<std::string, std::string>> ServerStore::create_user(std::string_view display_name) const {
  auto db = borrow_with_room(*connections_, {}, WriteSize{kSmallWriteBytes, {}});
  if (!db) return tl::make_unexpected(db.error());
  std::string key = generate_api_key();
  std::string id = generate_id("user");
  const auto now = as_int(now_millis());
  auto r = run(*db, "failed to create user",
               "INSERT INTO server_users (id, display_name, api_key_hash, api_key_preview, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               {id, std::string(display_name), hash_api_key(key), preview_api_key(key), now, now});
  if (!r) return tl::make_unexpected(r.error());
  return std::make_pair(std::move(id), std::move(key));
}

namespace {

Result<bool> user_known(ServerStore::Connections& pool, std::string_view user_id) {
  auto db = borrow(pool, Access::Read);
  if (!db) return tl::make_unexpected(db.error());
  auto known = query_int(*db, "failed to ensure user", "SELECT 1 FROM server_users WHERE id = ?1",
                         {std::string(user_id)});
  if (!known) return tl::make_unexpected(known.error());
  return *known == 1;
}

// Where the disk fills all the same, the refusal says so in the words of
// every refusal for room.
Result<void> insert_user_row(Lease& db, std::string_view user_id, std::string_view display_name) {
  constexpr std::string_view kWhat = "failed to ensure user";
  const auto now = as_int(now_millis());
  auto st = db.statement(kWhat,
                         "INSERT OR IGNORE INTO server_users (id, display_name, api_key_hash, api_key_preview, "
                         "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return tl::make_unexpected(st.error());
  if (auto bound = st->get().bind_all({std::string(user_id), std::string(display_name),
                                       "tenant:" + std::string(user_id), std::string(), now, now});
      !bound) {
    return fail(kWhat, bound.error());
  }
  if (auto step = st->get().step(); !step) {
    if (disk_full(step.error())) return tl::make_unexpected(disk_full_error(DiskResource::kBytes));
    return fail(kWhat, step.error());
  }
  return {};
}

}  // namespace

Result<void> ServerStore::ensure_user(std::string_view user_id) const {
  // Never refused for room: a server on a full disk must still start (its
  // owner is ensured at start-up) to let anyone delete.
  auto db = borrow(*connections_, Access::Write, user_id);
  if (!db) return tl::make_unexpected(db.error());
  return insert_user_row(*db, user_id, user_id);
}

Result<void> ServerStore::ensure_user_with_display_name(std::string_view user_id,
                                                        std::string_view display_name) const {
  // A known user's request writes nothing. A new one's row is a write like
  // any other, refused for room near the floor before SQLite fails for want
  // of it.
  auto known = user_known(*connections_, user_id);
  if (!known) return tl::make_unexpected(known.error());
  if (*known) return {};
  auto db = borrow_with_room(*connections_, user_id, WriteSize{kSmallWriteBytes, {}});
  if (!db) return tl::make_unexpected(db.error());
  return insert_user_row(*db, user_id, display_name);
}

Result<std::optional<UserRecord>> ServerStore::authenticate(std::string_view token) const {
  auto db = borrow(*connections_, Access::Read);
  if (!db) return tl::make_unexpected(db.error());
  auto use = db->statement("failed to authenticate user",
                           "SELECT id, display_name, created_at FROM server_users WHERE api_key_hash = ?1");
  if (!use) return tl::make_unexpected(use.error());
  sql::Statement* st = &use->get();
  if (auto b = st->bind(1, hash_api_key(token)); !b) return fail("failed to authenticate user", b.error());
  auto step = st->step();
  if (!step) return fail("failed to authenticate user", step.error());
  if (*step == sql::StepResult::Done) return std::nullopt;
  auto id = text_at(*st, 0);
  auto name = text_at(*st, 1);
  auto created = time_at(*st, 2);
  if (!id || !name || !created) {
    const Error& e = !id ? id.error() : !name ? name.error() : created.error();
    return fail(fmt::format("failed to authenticate user: {}", e.message));
  }
  return UserRecord{std::move(*id), std::move(*name), *created};
}

Result<void> ServerStore::issue_user_key(std::string_view user_id, std::string_view display_name,
                                         std::string_view key) const {
  auto db = borrow_with_room(*connections_, user_id, WriteSize{kSmallWriteBytes, {}});
  if (!db) return tl::make_unexpected(db.error());
  const auto now = as_int(now_millis());
  auto r = run(*db, "failed to issue user access token",
               "INSERT INTO server_users (id, display_name, api_key_hash, api_key_preview, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
               "display_name = excluded.display_name, api_key_hash = excluded.api_key_hash, "
               "api_key_preview = excluded.api_key_preview, updated_at = excluded.updated_at",
               {std::string(user_id), std::string(display_name), hash_api_key(key), preview_api_key(key), now, now});
  if (!r) return tl::make_unexpected(r.error());
  return {};
}

Result<void> ServerStore::revoke_user_key(std::string_view user_id) const {
  auto db = borrow(*connections_, Access::Write, user_id);
  if (!db) return tl::make_unexpected(db.error());
  const auto now = now_millis();
  auto r = run_freeing(*connections_, *db, "failed to revoke user access token",
               "UPDATE server_users SET api_key_hash = ?2, api_key_preview = '', updated_at = ?3 WHERE id = ?1",
               {std::string(user_id), fmt::format("revoked:{}:{}", user_id, now), as_int(now)});
  if (!r) return tl::make_unexpected(r.error());
  return {};
}

namespace {

// One session row; `select` is the statement, which reads its conversation
// or, for a head, an empty text in its place.
template <class Pool>
Result<std::optional<SessionRow>> select_session(Pool& pool, const char* select, std::string_view user_id,
                                                 std::string_view session_id) {
  auto db = borrow(pool, Access::Read);
  if (!db) return tl::make_unexpected(db.error());
  auto use = db->statement("failed to load session", select);
  if (!use) return tl::make_unexpected(use.error());
  sql::Statement* st = &use->get();
  if (auto b = st->bind_all({std::string(user_id), std::string(session_id)}); !b) {
    return fail("failed to load session", b.error());
  }
  auto step = st->step();
  if (!step) return fail("failed to load session", step.error());
  if (*step == sql::StepResult::Done) return std::nullopt;
  auto row = read_session_row(*st);
  if (!row) return fail(fmt::format("failed to load session: {}", row.error().message));
  return std::optional<SessionRow>(std::move(*row));
}

}  // namespace

Result<std::optional<SessionRow>> ServerStore::load_session(std::string_view user_id,
                                                            std::string_view session_id) const {
  return select_session(*connections_,
                        "SELECT id, user_id, conversation_id, created_at, updated_at, model, cwd, system_prompt, "
                        "status, session_json, message_count, revision FROM server_sessions WHERE user_id = ?1 AND id = ?2",
                        user_id, session_id);
}

Result<std::optional<SessionRow>> ServerStore::load_session_head(std::string_view user_id,
                                                                 std::string_view session_id) const {
  // The prompt and the conversation, which can be megabytes, are left in
  // the store: the row's head is read from its first page.
  return select_session(*connections_,
                        "SELECT id, user_id, conversation_id, created_at, updated_at, model, cwd, '', "
                        "status, '', message_count, revision FROM server_sessions WHERE user_id = ?1 AND id = ?2",
                        user_id, session_id);
}

Result<std::vector<SessionSummary>> ServerStore::list_sessions(std::string_view user_id) const {
  auto db = borrow(*connections_, Access::Read);
  if (!db) return tl::make_unexpected(db.error());
  auto use = db->statement(
      "failed to prepare session listing",
      "SELECT id, conversation_id, created_at, updated_at, model, status, message_count FROM server_sessions "
      "WHERE user_id = ?1 ORDER BY updated_at DESC, created_at DESC");
  if (!use) return tl::make_unexpected(use.error());
  sql::Statement* st = &use->get();
  if (auto b = st->bind(1, std::string(user_id)); !b) return fail("failed to list sessions", b.error());
  std::vector<SessionSummary> out;
  for (;;) {
    auto step = st->step();
    if (!step) return fail(out.empty() ? "failed to list sessions" : "failed to read sessions", step.error());
    if (*step == sql::StepResult::Done) break;
    SessionSummary s;
    auto id = text_at(*st, 0);
    auto conversation = text_at(*st, 1);
    auto created = time_at(*st, 2);
    auto updated = time_at(*st, 3);
    auto model = text_at(*st, 4);
    auto status = text_at(*st, 5);
    if (!id || !conversation || !created || !updated || !model || !status ||
        st->column_type(6) != sql::ColumnType::Integer) {
      return fail("failed to read sessions: a row does not have the expected column types");
    }
    s.id = std::move(*id);
    s.conversation_id = std::move(*conversation);
    s.created_at = *created;
    s.updated_at = *updated;
    s.model = std::move(*model);
    s.status = std::move(*status);
    s.message_count = st->column_int(6);
    out.push_back(std::move(s));
  }
  return out;
}

Result<void> ServerStore::store_session(const SessionRow& row) const {
  // The row's copies are made before the writer is taken: a large
  // conversation's copy is no other tenant's wait.
  const auto values = session_values(row);
  std::optional<RowBytesNote> note;
  auto db = borrow_with_room(*connections_, row.user_id, WriteSize{row_bytes(row), row.id}, &note);
  if (!db) return tl::make_unexpected(db.error());
  auto r = run(*db, "failed to store session",
               "INSERT INTO server_sessions (id, user_id, conversation_id, created_at, updated_at, model, cwd, "
               "system_prompt, status, message_count, session_json, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
               "?9, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, conversation_id = "
               "excluded.conversation_id, updated_at = excluded.updated_at, model = excluded.model, cwd = "
               "excluded.cwd, system_prompt = excluded.system_prompt, status = excluded.status, message_count = "
               "excluded.message_count, session_json = excluded.session_json, bytes = excluded.bytes, revision = "
               "server_sessions.revision + 1",
               values);
  if (!r) return tl::make_unexpected(r.error());
  if (note) note->apply(true, row_bytes(row));
  return {};
}

Result<bool> ServerStore::update_session(const SessionRow& row) const {
  auto values = session_values(row);
  std::optional<RowBytesNote> note;
  auto db = borrow_with_room(*connections_, row.user_id, WriteSize{row_bytes(row), row.id}, &note);
  if (!db) return tl::make_unexpected(db.error());
  auto r = run(*db, "failed to store session",
               "UPDATE server_sessions SET conversation_id = ?3, updated_at = ?5, model = ?6, cwd = ?7, "
               "system_prompt = ?8, status = ?9, message_count = ?10, session_json = ?11, bytes = ?12, "
               "revision = revision + 1 WHERE id = ?1 AND user_id = ?2",
               values);
  if (!r) return tl::make_unexpected(r.error());
  if (note) note->apply(*r > 0, row_bytes(row));
  return *r > 0;
}

Result<bool> ServerStore::update_session_at_revision(const SessionRow& row) const {
  auto values = session_values(row);
  std::optional<RowBytesNote> note;
  auto db = borrow_with_room(*connections_, row.user_id, WriteSize{row_bytes(row), row.id}, &note);
  if (!db) return tl::make_unexpected(db.error());
  values.emplace_back(as_int(row.revision));
  auto r = run(*db, "failed to store session",
               "UPDATE server_sessions SET conversation_id = ?3, updated_at = ?5, model = ?6, cwd = ?7, "
               "system_prompt = ?8, status = ?9, message_count = ?10, session_json = ?11, bytes = ?12, "
               "revision = ?13 + 1 WHERE id = ?1 AND user_id = ?2 AND revision = ?13",
               values);
  if (!r) return tl::make_unexpected(r.error());
  if (note) note->apply(*r > 0, row_bytes(row));
  return *r > 0;
}

Result<bool> ServerStore::delete_session(std::string_view user_id, std::string_view session_id) const {
  auto db = borrow(*connections_, Access::Write, user_id);
  if (!db) return tl::make_unexpected(db.error());
  auto note = RowBytesNote::take(*connections_, *db, user_id, session_id);
  auto r = run_freeing(*connections_, *db, "failed to delete session", "DELETE FROM server_sessions WHERE user_id = ?1 AND id = ?2",
               {std::string(user_id), std::string(session_id)});
  if (!r) return tl::make_unexpected(r.error());
  note.apply(*r > 0, 0);
  return *r > 0;
}

Result<void> ServerStore::update_session_status(std::string_view user_id, std::string_view session_id,
                                                std::string_view status) const {
  auto db = borrow(*connections_, Access::Write, user_id);
  if (!db) return tl::make_unexpected(db.error());
  auto note = RowBytesNote::take(*connections_, *db, user_id, session_id);
  auto r = run_freeing(*connections_, *db, "failed to update session status",
               "UPDATE server_sessions SET status = ?3, updated_at = ?4, bytes = bytes - length(CAST(status AS BLOB)) "
               "+ length(CAST(?3 AS BLOB)) WHERE user_id = ?1 AND id = ?2",
               {std::string(user_id), std::string(session_id), std::string(status), as_int(now_millis())});
  if (!r) return tl::make_unexpected(r.error());
  note.apply(*db);
  return {};
}

Result<bool> ServerStore::settle_running_session(std::string_view user_id, std::string_view session_id,
                                                std::string_view status) const {
  auto db = borrow(*connections_, Access::Write, user_id);
  if (!db) return tl::make_unexpected(db.error());
  auto note = RowBytesNote::take(*connections_, *db, user_id, session_id);
  auto r = run_freeing(*connections_, *db, "failed to update session status",
               "UPDATE server_sessions SET status = ?3, updated_at = ?4, bytes = bytes - length(CAST(status AS BLOB)) "
               "+ length(CAST(?3 AS BLOB)) WHERE user_id = ?1 AND id = ?2 AND status = 'running'",
               {std::string(user_id), std::string(session_id), std::string(status), as_int(now_millis())});
  if (!r) return tl::make_unexpected(r.error());
  note.apply(*db);
  return *r > 0;
}

Result<std::vector<std::pair<std::string, std::string>>> ServerStore::running_sessions() const {
  auto db = open_connection();
  if (!db) return tl::make_unexpected(db.error());
  auto st = db->prepare("SELECT user_id, id FROM server_sessions WHERE status = 'running' ORDER BY user_id, id");
  if (!st) return fail("failed to list running sessions", st.error());
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto step = st->step();
    if (!step) return fail("failed to list running sessions", step.error());
    if (*step == sql::StepResult::Done) break;
    auto user = text_at(*st, 0);
    auto id = text_at(*st, 1);
    if (!user || !id) return fail("failed to list running sessions: a row does not have the expected column types");
    out.emplace_back(std::move(*user), std::move(*id));
  }
  return out;
}

Result<std::optional<StoredProviderCredential>> ServerStore::load_provider_credential(
    std::string_view user_id, std::string_view provider) const {
  constexpr std::string_view what = "failed to load provider credential";
  auto db = borrow(*connections_, Access::Read);
  if (!db) return tl::make_unexpected(db.error());
  auto use = db->statement(what, std::string(kCredentialColumns) + " AND provider = ?2");
  if (!use) return tl::make_unexpected(use.error());
  sql::Statement* st = &use->get();
  if (auto b = st->bind_all({std::string(user_id), std::string(provider)}); !b) return fail(what, b.error());
  auto step = st->step();
  if (!step) return fail(what, step.error());
  if (*step == sql::StepResult::Done) return std::nullopt;
  std::string texts[6];
  for (int i = 0; i < 6; ++i) {
    auto v = text_at(*st, i);
    if (!v) return fail(fmt::format("{}: {}", what, v.error().message));
    texts[i] = std::move(*v);
  }
  if (auto t = time_at(*st, 6); !t) return fail(fmt::format("{}: {}", what, t.error().message));
  StoredProviderCredential out;
  auto key = runtime::decrypt_secret(texts[1]);
  if (!key) return fail(fmt::format("{}: {}", what, key.error().message));
  auto token = runtime::decrypt_secret(texts[2]);
  if (!token) return fail(fmt::format("{}: {}", what, token.error().message));
  auto settings = parse_provider_settings(texts[5]);
  if (!settings) return fail(fmt::format("{}: {}", what, settings.error()));
  out.api_key = std::move(*key);
  out.auth_token = std::move(*token);
  if (!texts[3].empty()) out.base_url = std::move(texts[3]);
  if (*settings) {
    if (auto opened = open_secret_settings(**settings); !opened) {
      return fail(fmt::format("{}: {}", what, opened.error().message));
    }
  }
  out.settings = std::move(*settings);
  return std::optional<StoredProviderCredential>(std::move(out));
}

Result<std::vector<ProviderCredentialResponse>> ServerStore::list_provider_credentials(
    std::string_view user_id) const {
  auto db = borrow(*connections_, Access::Read);
  if (!db) return tl::make_unexpected(db.error());
  auto use = db->statement("failed to prepare provider credential listing",
                           std::string(kCredentialColumns) + " ORDER BY provider ASC");
  if (!use) return tl::make_unexpected(use.error());
  sql::Statement* st = &use->get();
  if (auto b = st->bind(1, std::string(user_id)); !b) return fail("failed to list provider credentials", b.error());
  std::vector<ProviderCredentialResponse> out;
  for (;;) {
    auto step = st->step();
    if (!step) {
      return fail(out.empty() ? "failed to list provider credentials" : "failed to read provider credentials",
                  step.error());
    }
    if (*step == sql::StepResult::Done) break;
    std::string texts[6];
    for (int i = 0; i < 6; ++i) {
      auto v = text_at(*st, i);
      if (!v) return fail(fmt::format("failed to read provider credentials: {}", v.error().message));
      texts[i] = std::move(*v);
    }
    auto updated = time_at(*st, 6);
    if (!updated) return fail(fmt::format("failed to read provider credentials: {}", updated.error().message));
    auto settings = parse_provider_settings(texts[5]);
    if (!settings) return fail(fmt::format("failed to read provider credentials: {}", settings.error()));
    ProviderCredentialResponse r;
    r.provider = texts[0];
    r.has_api_key = !texts[1].empty() || !texts[2].empty();
    r.has_auth_token = !texts[2].empty();
    if (!texts[3].empty()) r.base_url = texts[3];
    r.auth_method = texts[4];
    r.has_settings = settings->has_value();
    r.updated_at = *updated;
    r.source = texts[4] == "oauth" ? "oauth" : "user";
    out.push_back(std::move(r));
  }
  return out;
}

Result<void> ServerStore::upsert_provider_credential(std::string_view user_id, std::string_view provider,
                                                     const ProviderCredentialWrite& write) const {
  const auto now = as_int(now_millis());
  ProviderSettings sealed_settings = write.settings.value_or(ProviderSettings{});
  if (auto sealed = seal_secret_settings(sealed_settings); !sealed) return tl::make_unexpected(sealed.error());
  const std::string settings = provider_settings_text(sealed_settings);
  std::string api_key;
  if (write.api_key && !write.api_key->empty()) {
    auto sealed = runtime::encrypt_secret(*write.api_key);
    if (!sealed) return fail(fmt::format("failed to encrypt provider api key: {}", sealed.error().message));
    api_key = std::move(*sealed);
  }
  std::string auth_token;
  if (write.auth_token && !write.auth_token->empty()) {
    auto sealed = runtime::encrypt_secret(*write.auth_token);
    if (!sealed) return fail(fmt::format("failed to encrypt provider auth token: {}", sealed.error().message));
    auth_token = std::move(*sealed);
  }
  auto db = borrow_with_room(*connections_, user_id, WriteSize{kSmallWriteBytes, {}});
  if (!db) return tl::make_unexpected(db.error());
  auto r = run(*db, "failed to save provider credential",
               "INSERT INTO server_provider_credentials (user_id, provider, api_key, auth_token, base_url, "
               "auth_method, settings_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
               "ON CONFLICT(user_id, provider) DO UPDATE SET api_key = excluded.api_key, auth_token = "
               "excluded.auth_token, base_url = excluded.base_url, auth_method = excluded.auth_method, "
               "settings_json = excluded.settings_json, updated_at = excluded.updated_at",
               {std::string(user_id), std::string(provider), api_key, auth_token, write.base_url.value_or(""),
                write.auth_method.value_or("api_key"), settings, now, now});
  if (!r) return tl::make_unexpected(r.error());
  return {};
}

Result<bool> ServerStore::delete_provider_credential(std::string_view user_id, std::string_view provider) const {
  auto db = borrow(*connections_, Access::Write, user_id);
  if (!db) return tl::make_unexpected(db.error());
  auto r = run_freeing(*connections_, *db, "failed to delete provider credential",
               "DELETE FROM server_provider_credentials WHERE user_id = ?1 AND provider = ?2",
               {std::string(user_id), std::string(provider)});
  if (!r) return tl::make_unexpected(r.error());
  return *r > 0;
}

}  // namespace server_store
