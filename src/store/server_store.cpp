#include "store/server_store.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// What a session row costs its tenant: its texts and a little for the rest
// of the row, as `row_bytes` counts it, over the columns of `row`. Kept in
// the row's `bytes`, written with the row: a tenant's total is a sum over
// the rows' heads, where a sum over their texts would read every
// conversation to the end.
std::string row_bytes_sql(std::string_view row) {
  std::string sum = "64";
  for (const char* column : {"id", "user_id", "conversation_id", "model", "cwd", "system_prompt", "status",
                             "session_json"}) {
    sum += fmt::format(" + length(CAST({}.{} AS BLOB))", row, column);
  }
  return sum;
}

std::uint64_t row_bytes(const SessionRow& row) {
  return 64 + row.id.size() + row.user_id.size() + row.conversation_id.size() + row.model.size() + row.cwd.size() +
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
        reserve(path.string() + "-reserve"), ask_at(marks.copy_at),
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
  std::mutex probe_mutex;
  std::function<std::optional<DiskSpace>()> probe;
  // The disk's free bytes and inodes as last asked of the kernel, less what
  // this process's writes took since: asking on every write cost a system
  // call per write.
  struct DiskFigure {
    std::mutex mu;
    bool asked = false;
    std::optional<DiskSpace> space;
    DiskUse taken;
    std::chrono::steady_clock::time_point at;
  } disk;
  // Bytes of each tenant's session rows, summed from the store at its first
  // write and kept up to date by every write of a row since, under the
  // writer: summing them per write grew with the sessions a tenant kept.
  // A tenant is in here only while the quota applies.
  std::mutex usage_mu;
  std::atomic<std::int64_t> page_size{0};  // of the store's file; 0 until asked
  std::map<std::string, std::uint64_t, std::less<>> session_usage;
  // What each tenant holds outside the store, as the disk holds it: the
  // last measure plus what was let in since (under usage_mu). A measure
  // runs outside every lock; what is let in while it walks is added to
  // what it found, since the walk may or may not have seen it.
  struct Outside {
    DiskUse use;
    bool measured = false;
    bool measuring = false;
    DiskUse let_in;  // while measuring
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Outside, std::less<>> outside;
  // Set once every tenant's session bytes were summed (under the writer):
  // the room the fair parts share counts every tenant's holding.
  bool sums_read = false;
  // Held by the writer: the set-aside file and whether it was let go.
  const fs::path reserve;
  bool reserve_released = false;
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
  std::optional<sql::Database> checkpointer;  // used by that thread only
  // Held through every checkpoint: a second one at the same time gets
  // SQLITE_BUSY at once, leaving the log as long as it was. Taken after
  // the writer's turn where both are held.
  std::mutex checkpointing;
  // Measures of tenants' outside holdings, off every request's thread.
  // Before the checkpoints' thread and after everything else, so both are
  // joined before what their tasks use goes.
  std::unique_ptr<support::ThreadPool> measures = std::make_unique<support::ThreadPool>(1);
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

std::optional<DiskSpace> ask_disk(ServerStore::Connections& pool) {
  std::function<std::optional<DiskSpace>()> probe;
  {
    std::lock_guard lock(pool.probe_mutex);
    probe = pool.probe;
  }
  if (probe) return probe();
  struct statvfs info {};
  if (::statvfs(pool.path.parent_path().empty() ? "." : pool.path.parent_path().c_str(), &info) != 0) {
    return std::nullopt;
  }
  DiskSpace space;
  space.block_bytes = info.f_frsize > 0 ? info.f_frsize : 4096;
  space.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * space.block_bytes;
  space.inode_bytes = space.block_bytes;
  // A file system that counts no inodes (f_files 0) has no bound on them.
  if (info.f_files > 0) {
    space.free_inodes = info.f_favail;
    const std::uint64_t disk = static_cast<std::uint64_t>(info.f_blocks) * space.block_bytes;
    space.inode_bytes = std::max<std::uint64_t>(space.block_bytes, disk / info.f_files);
  }
  return space;
}

std::uint64_t less_of(std::uint64_t a, std::uint64_t b) { return a - std::min(a, b); }

// What the figure says is left: what the kernel said, less what was let in
// since.
DiskSpace left_of(const ServerStore::Connections::DiskFigure& d) {
  DiskSpace left = *d.space;
  left.free_bytes = less_of(left.free_bytes, d.taken.bytes);
  if (left.free_inodes) left.free_inodes = less_of(*left.free_inodes, d.taken.inodes);
  return left;
}

// The inodes the floor keeps free: as many as its bytes stand for.
std::uint64_t floor_inodes(std::uint64_t floor, const DiskSpace& space) {
  return floor / std::max<std::uint64_t>(space.inode_bytes, 1);
}

// The disk's room as one figure of bytes: its free bytes, or what its free
// inodes stand for where they run out first.
std::uint64_t room_on_disk(const DiskSpace& space) {
  if (!space.free_inodes) return space.free_bytes;
  const std::uint64_t inodes = *space.free_inodes;
  const std::uint64_t per = std::max<std::uint64_t>(space.inode_bytes, 1);
  return inodes > UINT64_MAX / per ? space.free_bytes : std::min(space.free_bytes, inodes * per);
}

// Whether the figure is to be asked of the kernel again: once the last
// answer is kDiskFigureInterval old, once this process let in
// kDiskFigureBytes since, and whenever what is left is within
// kDiskFigureNearFloor of the floor (of bytes or inodes), where every
// write asks.
bool stale(const ServerStore::Connections& pool, const ServerStore::Connections::DiskFigure& d,
           std::chrono::steady_clock::time_point now) {
  if (!d.asked || now - d.at >= kDiskFigureInterval || d.taken.bytes >= kDiskFigureBytes) return true;
  if (!d.space) return false;
  const DiskSpace left = left_of(d);
  const std::uint64_t floor = pool.bounds.free_disk_floor;
  if (left.free_bytes < floor + kDiskFigureNearFloor) return true;
  return left.free_inodes &&
         *left.free_inodes < floor_inodes(floor + kDiskFigureNearFloor, left) + kDiskFigureNearFloor / 4096;
}

// The disk now, as the running figure has it. Called with `d.mu` held.
std::optional<DiskSpace> disk_now_locked(ServerStore::Connections& pool) {
  auto& d = pool.disk;
  const auto now = std::chrono::steady_clock::now();
  if (stale(pool, d, now)) {
    d.space = ask_disk(pool);
    d.asked = true;
    d.at = now;
    d.taken = {};
  }
  if (!d.space) return std::nullopt;
  return left_of(d);
}

std::optional<DiskSpace> disk_now(ServerStore::Connections& pool) {
  std::lock_guard lock(pool.disk.mu);
  return disk_now_locked(pool);
}

// Counts what this process is about to write against the figure.
void disk_took(ServerStore::Connections& pool, const DiskUse& use) {
  std::lock_guard lock(pool.disk.mu);
  pool.disk.taken += use;
}

// Gives back what a write let in and did not write.
void disk_gave(ServerStore::Connections& pool, const DiskUse& use) {
  std::lock_guard lock(pool.disk.mu);
  pool.disk.taken.bytes = less_of(pool.disk.taken.bytes, use.bytes);
  pool.disk.taken.inodes = less_of(pool.disk.taken.inodes, use.inodes);
}

Error disk_full_error() {
  return Error{"the server's disk is nearly full: nothing more can be stored until room is made (deleting still works)",
               ErrorKind::kNoRoom};
}

// The tenant's session bytes as the running figure has them; summed from
// the store the first time, and then kept when `keep` (the caller holds
// the writer, so no write lands between the sum and the keeping).
Result<std::uint64_t> tenant_session_bytes(ServerStore::Connections& pool, Lease& lease, std::string_view user,
                                           bool keep) {
  {
    std::lock_guard lock(pool.usage_mu);
    if (auto it = pool.session_usage.find(user); it != pool.session_usage.end()) return it->second;
  }
  auto held = query_int(lease, "failed to count the tenant's store",
                        "SELECT COALESCE(SUM(bytes), 0) FROM server_sessions WHERE user_id = ?1",
                        {std::string(user)});
  if (!held) return tl::make_unexpected(held.error());
  const auto bytes = static_cast<std::uint64_t>(*held);
  if (keep) {
    std::lock_guard lock(pool.usage_mu);
    pool.session_usage.emplace(std::string(user), bytes);
  }
  return bytes;
}

bool usage_kept(ServerStore::Connections& pool, std::string_view user) {
  std::lock_guard lock(pool.usage_mu);
  return pool.session_usage.find(user) != pool.session_usage.end();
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
    if (user.empty() || session_id.empty() || !usage_kept(pool, user)) return note;
    if (auto before = stored_row_bytes(lease, user, session_id)) {
      note.before_ = *before;
    } else {
      std::lock_guard lock(pool.usage_mu);
      pool.session_usage.erase(pool.session_usage.find(user));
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
    std::lock_guard lock(pool_->usage_mu);
    auto it = pool_->session_usage.find(user_);
    if (it == pool_->session_usage.end()) return;
    if (!after) {
      pool_->session_usage.erase(it);
      return;
    }
    it->second = it->second - std::min(it->second, *before_) + *after;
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

std::string byte_text(std::uint64_t bytes) {
  if (bytes >= 1024ull * 1024 * 1024) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1 << 30));
  if (bytes >= 1024ull * 1024) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20));
  return fmt::format("{} bytes", bytes);
}

Error tenant_full(std::uint64_t used, std::uint64_t quota) {
  return Error{fmt::format("this tenant's store is full: its sessions, workspace files and skills hold {} of its {}; "
                           "delete some to make room",
                           byte_text(used), byte_text(quota)),
               ErrorKind::kNoRoom};
}

Error part_full(std::uint64_t used, std::uint64_t part) {
  return Error{fmt::format("this tenant's part of the server's disk is full: its sessions, workspace files and skills "
                           "hold {} of the {} each tenant may hold while others share the disk; delete some to make "
                           "room",
                           byte_text(used), byte_text(part)),
               ErrorKind::kNoRoom};
}

std::uint64_t sum_saturated(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What the tenant holds, charged. Under usage_mu.
std::uint64_t held_locked(const ServerStore::Connections& pool, std::string_view user, const DiskSpace& units) {
  std::uint64_t held = 0;
  if (auto it = pool.session_usage.find(user); it != pool.session_usage.end()) held = it->second;
  if (auto it = pool.outside.find(user); it != pool.outside.end()) {
    held = sum_saturated(held, charge_of(it->second.use, units));
  }
  return held;
}

// Every tenant's holding together, and how many tenants other than `user`
// hold any. Under usage_mu: one walk of the two figures, both in order.
struct Totals {
  std::uint64_t charged = 0;
  std::size_t others_holding = 0;
};

Totals totals_locked(const ServerStore::Connections& pool, std::string_view user, const DiskSpace& units) {
  Totals totals;
  auto s = pool.session_usage.begin();
  auto o = pool.outside.begin();
  while (s != pool.session_usage.end() || o != pool.outside.end()) {
    std::string_view name;
    std::uint64_t held = 0;
    const bool take_s = s != pool.session_usage.end() && (o == pool.outside.end() || s->first <= o->first);
    const bool take_o = o != pool.outside.end() && (s == pool.session_usage.end() || o->first <= s->first);
    if (take_s) {
      name = s->first;
      held = s->second;
      ++s;
    }
    if (take_o) {
      name = o->first;
      held = sum_saturated(held, charge_of(o->second.use, units));
      ++o;
    }
    totals.charged = sum_saturated(totals.charged, held);
    if (held > 0 && name != user) ++totals.others_holding;
  }
  return totals;
}

// The tenant's fair part of the disk: the room (free space above the floor
// plus what every tenant holds) over the tenants holding any once this one
// holds too, plus one, so a newcomer always finds its part free. Under
// usage_mu.
std::uint64_t fair_part_locked(const ServerStore::Connections& pool, std::string_view user, const DiskSpace& space) {
  const Totals totals = totals_locked(pool, user, space);
  const std::uint64_t above = less_of(room_on_disk(space), pool.bounds.free_disk_floor);
  return sum_saturated(above, totals.charged) / (totals.others_holding + 2);
}

// Why the tenant may not hold `growth` more (charged): past its quota, or
// past its fair part of the disk (where the disk's figure is known). Under
// usage_mu.
std::optional<Error> refusal_locked(const ServerStore::Connections& pool, std::string_view user,
                                    std::uint64_t growth, const std::optional<DiskSpace>& space) {
  const DiskSpace units = space.value_or(DiskSpace{});
  const std::uint64_t held = held_locked(pool, user, units);
  const std::uint64_t after = sum_saturated(held, growth);
  if (after > pool.bounds.tenant_quota) return tenant_full(held, pool.bounds.tenant_quota);
  if (space) {
    const std::uint64_t part = fair_part_locked(pool, user, *space);
    if (after > part) return part_full(held, part);
  }
  return std::nullopt;
}

// Measures the tenant's outside holding on the caller's thread the first
// time (no lock held: it may walk many folders), so its first write is
// judged on what it holds.
void ensure_measured(ServerStore::Connections& pool, std::string_view user) {
  if (!pool.bounds.measure_outside || user.empty()) return;
  {
    std::lock_guard lock(pool.usage_mu);
    if (auto it = pool.outside.find(user); it != pool.outside.end() && it->second.measured) return;
  }
  const DiskUse use = pool.bounds.measure_outside(user);
  std::lock_guard lock(pool.usage_mu);
  auto& kept = pool.outside[std::string(user)];
  if (kept.measured) return;
  kept.use = use;
  kept.measured = true;
  kept.at = std::chrono::steady_clock::now();
}

// The name the measuring thread goes by, for an operator reading the
// process's threads (a measure walks every folder a tenant holds, so it
// may be seen busy for a while) and for a trace of the server, which tells
// the server's own accounting from what a tenant's turn opens.
constexpr const char* kMeasureThreadName = "tarvik-measure";

void name_measuring_thread() {
  thread_local const bool named = ::prctl(PR_SET_NAME, kMeasureThreadName, 0, 0, 0) == 0;
  (void)named;
}

void measure_on_thread(ServerStore::Connections& pool, std::string user) {
  name_measuring_thread();
  const DiskUse use = pool.bounds.measure_outside(user);
  std::lock_guard lock(pool.usage_mu);
  auto& kept = pool.outside[user];
  kept.use = use;
  kept.use += kept.let_in;
  kept.let_in = {};
  kept.measured = true;
  kept.measuring = false;
  kept.at = std::chrono::steady_clock::now();
}

// Has the tenant's outside holding measured again on the store's thread
// once its figure is `outside_refresh` old: what a command wrote or
// removed is seen then. No write waits for it. Under usage_mu.
void remeasure_when_old_locked(ServerStore::Connections& pool, std::string_view user) {
  if (!pool.bounds.measure_outside) return;
  auto it = pool.outside.find(user);
  if (it == pool.outside.end() || !it->second.measured || it->second.measuring) return;
  if (std::chrono::steady_clock::now() - it->second.at < pool.bounds.outside_refresh) return;
  it->second.measuring = true;
  it->second.let_in = {};
  pool.measures->submit([&pool, name = std::string(user)] { measure_on_thread(pool, name); });
}

// Reads every tenant's session bytes, once, under the writer the caller
// holds, and has every tenant holding folders measured on the store's
// thread: the room the fair parts share is what all of them hold.
Result<void> start_figures(ServerStore::Connections& pool, Lease& lease) {
  {
    std::lock_guard lock(pool.usage_mu);
    if (pool.sums_read) return {};
  }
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
  {
    std::lock_guard lock(pool.usage_mu);
    // A tenant kept already is right: its figure is kept under the writer,
    // which this holds.
    for (auto& [user, bytes] : sums) pool.session_usage.emplace(std::move(user), bytes);
    pool.sums_read = true;
  }
  // Finding the tenants that hold folders lists the server's own folders,
  // which is the measuring thread's work, never a request's: it runs there,
  // then measures each tenant not measured yet.
  if (pool.bounds.outside_tenants && pool.bounds.measure_outside) {
    pool.measures->submit([&pool] {
      name_measuring_thread();
      for (auto& user : pool.bounds.outside_tenants()) {
        {
          std::lock_guard lock(pool.usage_mu);
          auto& kept = pool.outside[user];
          if (kept.measured || kept.measuring) continue;
          kept.measuring = true;
        }
        measure_on_thread(pool, user);
      }
    });
  }
  return {};
}

// The bytes a write of a row of `bytes` may add to the disk: the log's
// frames for its pages and those of the tree above it (each with its frame
// header), and as much again in the store's file when the log is copied
// there.
constexpr std::uint64_t kTreePages = 8;
constexpr std::uint64_t kFrameHeaderBytes = 24;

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

// What a write will hold: `bytes` in all, of which a session row's (when
// `session_id` names one) counts against its tenant's quota.
struct WriteSize {
  std::uint64_t bytes = 0;
  std::string_view session_id;
};

// The writer for `user`'s write, once there is room for it: on the disk,
// above its floor (the store's free pages count as free, since SQLite
// fills them first), and, for a session, within the tenant's quota.
// Asked under the writer, so no other write of this process comes in
// between the count and the write. Both are asked of running figures, not
// of the kernel or a sum of the tenant's rows. For a session row `note` is
// set to keep the tenant's figure right once the write is done.
Result<Lease> borrow_with_room(ServerStore::Connections& pool, std::string_view user, WriteSize size,
                               std::optional<RowBytesNote>* note = nullptr) {
  const StoreBounds& bounds = pool.bounds;
  const bool quota = bounds.tenant_quota > 0 && !size.session_id.empty() && !user.empty();
  // Outside the writer: it may walk a folder.
  if (quota) ensure_measured(pool, user);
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
  // The whole of what the write may add to the disk, its log included.
  const DiskUse adds{store_write_bytes(size.bytes, static_cast<std::uint64_t>(page_size)), 0};
  std::optional<DiskSpace> space;
  if (bounds.free_disk_floor > 0 || quota) space = disk_now(pool);
  if (bounds.free_disk_floor > 0 && space) {
    std::uint64_t room = space->free_bytes;
    // Near the floor, room is kept too for what copying the log's earlier
    // writes into the store's file will add (far from it, the log's bound
    // is well within the margin).
    std::uint64_t pending = 0;
    if (room < bounds.free_disk_floor + adds.bytes + kDiskFigureNearFloor) {
      auto growth = log_growth(pool, *lease, static_cast<std::uint64_t>(page_size));
      if (!growth) return tl::make_unexpected(growth.error());
      pending = *growth;
      pool.log_growth = pending;
    }
    // The store's free pages are asked for only when the disk alone has
    // not the room: far from the floor they change nothing.
    if (room < bounds.free_disk_floor + adds.bytes + pending) {
      auto pages = query_int(*lease, "failed to read the store's free pages", "PRAGMA freelist_count");
      if (!pages) return tl::make_unexpected(pages.error());
      room += static_cast<std::uint64_t>(*pages) * static_cast<std::uint64_t>(page_size);
    }
    if (room < bounds.free_disk_floor + adds.bytes + pending) return tl::make_unexpected(disk_full_error());
    // The room is back: set the reserve aside again for the next time.
    if (pool.reserve_released && bounds.delete_reserve > 0 &&
        room >= bounds.free_disk_floor + bounds.delete_reserve + adds.bytes) {
      pool.reserve_released = !set_reserve_aside(pool.reserve, bounds.delete_reserve);
      if (!pool.reserve_released) disk_took(pool, DiskUse{bounds.delete_reserve, 1});
    }
  }
  if (quota) {
    if (auto started = start_figures(pool, *lease); !started) return tl::make_unexpected(started.error());
    auto held = tenant_session_bytes(pool, *lease, user, true);
    if (!held) return tl::make_unexpected(held.error());
    auto before = stored_row_bytes(*lease, user, size.session_id);
    if (!before) return tl::make_unexpected(before.error());
    const std::uint64_t old_bytes = *before;
    if (size.bytes > old_bytes) {
      std::lock_guard lock(pool.usage_mu);
      if (auto refused = refusal_locked(pool, user, size.bytes - old_bytes, space)) {
        return tl::make_unexpected(std::move(*refused));
      }
      remeasure_when_old_locked(pool, user);
    }
    if (note) note->emplace(RowBytesNote::known(pool, user, size.session_id, old_bytes));
  } else if (note && !size.session_id.empty()) {
    note->emplace(RowBytesNote::take(pool, *lease, user, size.session_id));
  }
  // Let in: what it will write is off the disk's figure from now on.
  if (bounds.free_disk_floor > 0) disk_took(pool, adds);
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
          row.session_json,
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
        "UPDATE server_sessions SET bytes = b.bytes FROM {1} AS b"
        " WHERE b.session_id = server_sessions.id AND server_sessions.bytes != b.bytes;"
        "DROP TABLE {1};",
        kDropOlderTriggers, kOlderSizes);
  } else if (*type == "view") {
    // As the builds between kept it: each size was already in its row.
    steps = fmt::format("DROP VIEW {};", kOlderSizes);
  } else {
    return {};
  }
  if (auto r = db.exec(steps); !r) return fail(what, r.error());
  if (auto r = tx->commit(); !r) return fail(what, r.error());
  return {};
}

// The bytes the store can still write: the disk's free bytes (as the
// store's probe or the kernel has them) and the store's own free pages,
// which SQLite fills first. None when the disk can't tell.
Result<std::optional<std::uint64_t>> writable_bytes(ServerStore::Connections& pool, sql::Database& db) {
  const auto space = ask_disk(pool);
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
  auto writable = writable_bytes(pool, db);
  if (!writable) return tl::make_unexpected(writable.error());
  const std::uint64_t floor = pool.bounds.free_disk_floor;
  if (!*writable || **writable >= floor + kMigrationRoom) return {};
  return tl::make_unexpected(Error{
      fmt::format("the stored sessions are being moved to this build's layout, which needs {} free on the store's "
                  "disk beyond the {} kept free, and {} is free: make room there and start again (every session is "
                  "kept, and the move goes on from where it stopped)",
                  byte_text(kMigrationRoom), byte_text(floor), byte_text(**writable)),
      ErrorKind::kNoRoom});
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
  store.connections_->probe = free_bytes_probe(std::move(options.free_disk_probe));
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

std::uint64_t charge_of(const DiskUse& use, const DiskSpace& units) {
  const std::uint64_t per = std::max<std::uint64_t>(units.inode_bytes, 1);
  const std::uint64_t inodes = use.inodes > UINT64_MAX / per ? UINT64_MAX : use.inodes * per;
  return sum_saturated(use.bytes, inodes);
}

Result<void> ServerStore::room_for(std::string_view user_id, const DiskUse& use) const {
  auto& pool = *connections_;
  const StoreBounds& bounds = pool.bounds;
  if (use.bytes == 0 && use.inodes == 0) return {};
  const bool quota = bounds.tenant_quota > 0 && !user_id.empty();
  if (quota) {
    ensure_measured(pool, user_id);
    bool read = false;
    {
      std::lock_guard lock(pool.usage_mu);
      read = pool.sums_read;
    }
    if (!read) {
      // Once: every tenant's sessions summed under the writer.
      auto lease = borrow(pool, Access::Write, user_id);
      if (!lease) return tl::make_unexpected(lease.error());
      if (auto started = start_figures(pool, *lease); !started) return tl::make_unexpected(started.error());
    }
  }
  // The floor, asked and taken in one hold of the figure, so two writes
  // cannot both take its last room.
  std::optional<DiskSpace> space;
  {
    std::lock_guard lock(pool.disk.mu);
    space = disk_now_locked(pool);
    if (bounds.free_disk_floor > 0 && space) {
      const bool bytes_short =
          space->free_bytes < sum_saturated(bounds.free_disk_floor, use.bytes + pool.log_growth.load());
      const bool inodes_short =
          space->free_inodes &&
          *space->free_inodes < sum_saturated(floor_inodes(bounds.free_disk_floor, *space), use.inodes);
      if (bytes_short || inodes_short) return tl::make_unexpected(disk_full_error());
      pool.disk.taken += use;
    }
  }
  if (!quota) return {};
  std::lock_guard lock(pool.usage_mu);
  const DiskSpace units = space.value_or(DiskSpace{});
  if (auto refused = refusal_locked(pool, user_id, charge_of(use, units), space)) {
    if (bounds.free_disk_floor > 0 && space) {
      std::lock_guard disk(pool.disk.mu);
      pool.disk.taken.bytes = less_of(pool.disk.taken.bytes, use.bytes);
      pool.disk.taken.inodes = less_of(pool.disk.taken.inodes, use.inodes);
    }
    return tl::make_unexpected(std::move(*refused));
  }
  auto& kept = pool.outside[std::string(user_id)];
  kept.use += use;
  if (kept.measuring) kept.let_in += use;
  remeasure_when_old_locked(pool, user_id);
  return {};
}

void ServerStore::give_back(std::string_view user_id, const DiskUse& use) const {
  auto& pool = *connections_;
  if (pool.bounds.free_disk_floor > 0) disk_gave(pool, use);
  if (pool.bounds.tenant_quota == 0 || user_id.empty()) return;
  std::lock_guard lock(pool.usage_mu);
  auto it = pool.outside.find(user_id);
  if (it == pool.outside.end()) return;
  auto& kept = it->second;
  kept.use.bytes = less_of(kept.use.bytes, use.bytes);
  kept.use.inodes = less_of(kept.use.inodes, use.inodes);
  kept.let_in.bytes = less_of(kept.let_in.bytes, use.bytes);
  kept.let_in.inodes = less_of(kept.let_in.inodes, use.inodes);
}

std::optional<TenantHolding> ServerStore::holding(std::string_view user_id) const {
  auto& pool = *connections_;
  if (pool.bounds.tenant_quota == 0) return std::nullopt;
  const auto space = disk_now(pool);
  const DiskSpace units = space.value_or(DiskSpace{});
  std::lock_guard lock(pool.usage_mu);
  TenantHolding out;
  if (auto it = pool.session_usage.find(user_id); it != pool.session_usage.end()) out.session_bytes = it->second;
  if (auto it = pool.outside.find(user_id); it != pool.outside.end()) out.outside = it->second.use;
  out.charged = held_locked(pool, user_id, units);
  if (space) out.fair_part = fair_part_locked(pool, user_id, *space);
  return out;
}

std::optional<DiskSpace> ServerStore::disk_space() const { return disk_now(*connections_); }

std::optional<std::uint64_t> ServerStore::kept_session_bytes(std::string_view user_id) const {
  std::lock_guard lock(connections_->usage_mu);
  auto it = connections_->session_usage.find(user_id);
  if (it == connections_->session_usage.end()) return std::nullopt;
  return it->second;
}

void ServerStore::set_free_disk_probe(std::function<std::optional<std::uint64_t>()> probe) const {
  set_disk_probe(free_bytes_probe(std::move(probe)));
}

void ServerStore::set_disk_probe(std::function<std::optional<DiskSpace>()> probe) const {
  {
    std::lock_guard lock(connections_->probe_mutex);
    connections_->probe = std::move(probe);
  }
  // The next write asks the new probe.
  std::lock_guard lock(connections_->disk.mu);
  connections_->disk.asked = false;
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

Result<void> ServerStore::ensure_user(std::string_view user_id) const {
  return ensure_user_with_display_name(user_id, user_id);
}

Result<void> ServerStore::ensure_user_with_display_name(std::string_view user_id,
                                                        std::string_view display_name) const {
  // Never refused for room: a server on a full disk must still start (its
  // owner is ensured at start-up) to let anyone delete.
  auto db = borrow(*connections_, Access::Write, user_id);
  if (!db) return tl::make_unexpected(db.error());
  const auto now = as_int(now_millis());
  auto r = run(*db, "failed to ensure user",
               "INSERT OR IGNORE INTO server_users (id, display_name, api_key_hash, api_key_preview, created_at, "
               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               {std::string(user_id), std::string(display_name), "tenant:" + std::string(user_id), std::string(),
                now, now});
  if (!r) return tl::make_unexpected(r.error());
  return {};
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
