/*
 * Keeps sessions as rows of one SQLite table, reached through a connection that copies of a store
 * share. Opening prepares private folders and files, then the busy timeout, the settings and the
 * schema, and only then hands out a store. Each later read or write of the table goes through
 * Shared::with_lock, prepares and binds a statement, steps it, and turns an SQLite failure into an
 * Error. Rows come back through read_columns, which needs the SELECT list and the field arguments
 * in the same order.
 */
#include "store/session_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "config/config_paths.hpp"
#include "support/os_error.hpp"
#include "support/sqlite.hpp"

namespace session_store {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The busy_timeout here replaces the one set from kBusyTimeoutMs, so the two numbers must stay
// equal.
constexpr const char* kSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA foreign_keys = ON;";

// Run at every open. IF NOT EXISTS makes a repeat harmless, but it also leaves an existing table
// with other columns or constraints as it is.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS schema_version ("
    "  version INTEGER NOT NULL PRIMARY KEY"
    ");"
    "CREATE TABLE IF NOT EXISTS sessions ("
    "  session_id TEXT PRIMARY KEY,"
    "  conversation_id TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  updated_at INTEGER NOT NULL,"
    "  model TEXT NOT NULL DEFAULT '',"
    "  cwd TEXT NOT NULL DEFAULT '',"
    "  system_prompt TEXT NOT NULL DEFAULT '',"
    "  status TEXT NOT NULL DEFAULT 'idle',"
    "  message_count INTEGER NOT NULL DEFAULT 0,"
    "  session_json TEXT NOT NULL"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_sessions_conversation ON sessions(conversation_id, updated_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_sessions_status ON sessions(status, updated_at DESC);";

constexpr std::int64_t kSchemaVersion = 1;

// Carries the SQLite code along with the text, because retry_while_busy must still recognise a
// busy database after the failure has become an Error.
Error sqlite_error(const sql::SqliteError& e) { return Error{fmt::format("sqlite: {}", e.message), e.code}; }

tl::unexpected<Error> fail(const sql::SqliteError& e) { return tl::make_unexpected(sqlite_error(e)); }

// Leaves sqlite_code at 0: the statement itself succeeded and merely matched no row.
tl::unexpected<Error> not_found(std::string_view session_id) {
  return tl::make_unexpected(Error{fmt::format("session `{}` not found", session_id)});
}

// Whole seconds since the epoch; a clock set before the epoch gives 0.
std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction, so 1.9 seconds becomes 1.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

const char* type_name(sql::ColumnType type) {
  switch (type) {
    case sql::ColumnType::Integer: return "integer";
    case sql::ColumnType::Float: return "real";
    case sql::ColumnType::Text: return "text";
    case sql::ColumnType::Blob: return "blob";
    case sql::ColumnType::Null: return "null";
  }
  return "unknown";
}

// Another program may have written the file, or created the table without
// our constraints: a value of the wrong storage class is an error, not a
// silent conversion.
tl::unexpected<Error> wrong_type(const sql::Statement& st, int index, sql::ColumnType expected) {
  // With load_session's column order, text in the count column gives "sqlite: column 8
  // (`message_count`) holds text, expected integer".
  return tl::make_unexpected(Error{fmt::format("sqlite: column {} (`{}`) holds {}, expected {}", index,
                                               st.column_name(index), type_name(st.column_type(index)),
                                               type_name(expected))});
}

Result<std::int64_t> int_column(const sql::Statement& st, int index) {
  // The type must be checked before the value is read, since SQLite converts on request: the text
  // "abc" read as an integer would give 0.
  if (st.column_type(index) != sql::ColumnType::Integer) return wrong_type(st, index, sql::ColumnType::Integer);
  return st.column_int(index);
}

Result<std::string> text_column(const sql::Statement& st, int index) {
  // NULL fails here too, instead of passing for an empty string.
  if (st.column_type(index) != sql::ColumnType::Text) return wrong_type(st, index, sql::ColumnType::Text);
  return st.column_text(index);
}

// Reads the columns of `st` in order into the given fields, stopping at the
// first one of the wrong type.
Result<void> read_columns(const sql::Statement&, int) { return {}; }

// Both overloads are declared before either body because each may call the other for the next
// field. Argument-dependent lookup does not search this unnamed namespace, so a later overload
// would not be found.
template <typename... Rest>
Result<void> read_columns(const sql::Statement& st, int index, std::string& field, Rest&... rest);
template <typename... Rest>
Result<void> read_columns(const sql::Statement& st, int index, std::int64_t& field, Rest&... rest);

// The type of the first remaining field picks the overload, and each call handles one column. For
// a string and an integer starting at 0, column 0 is read as text, column 1 as integer, and the
// empty overload ends the recursion at 2. On failure the earlier fields are already overwritten,
// so callers drop the row.
template <typename... Rest>
Result<void> read_columns(const sql::Statement& st, int index, std::string& field, Rest&... rest) {
  auto value = text_column(st, index);
  if (!value) return tl::make_unexpected(value.error());
  field = std::move(*value);
  return read_columns(st, index + 1, rest...);
}

template <typename... Rest>
Result<void> read_columns(const sql::Statement& st, int index, std::int64_t& field, Rest&... rest) {
  auto value = int_column(st, index);
  if (!value) return tl::make_unexpected(value.error());
  field = *value;
  return read_columns(st, index + 1, rest...);
}

// Runs `st` to its end and reports how many rows it changed.
Result<int> run_update(sql::Database& db, sql::Statement& st) {
  // An UPDATE without RETURNING finishes in one step. The change count belongs to the connection,
  // so it must be read under the same lock, before another write replaces it. SQLite counts
  // matched rows even when their values stay the same, so 0 means that no row had the id.
  auto step = st.step();
  if (!step) return fail(step.error());
  return db.changes();
}

}  // namespace

// The connection and its lock. `poisoned` is set when an exception unwinds
// through a holder of the lock: the connection may then be mid-statement, so
// no later operation trusts it.
struct SessionStore::Shared {
  fs::path path;
  std::mutex mutex;
  bool poisoned = false;
  sql::Database db;

  Shared(fs::path p, sql::Database d) : path(std::move(p)), db(std::move(d)) {}

  // Runs `body` with the connection while holding the mutex. `body` must return a Result, since
  // the poisoned case returns an Error through the same type. It must not call with_lock again on
  // this object, because std::mutex is not recursive.
  template <typename F>
  auto with_lock(F&& body) -> decltype(body(db)) {
    struct Held {
      Shared& shared;
      std::lock_guard<std::mutex> lock;
      // The count at entry is compared with the one at exit, so a call made while another
      // exception is already unwinding is judged correctly: 1 at entry and 1 at exit is a normal
      // return, 2 at exit means `body` threw.
      int exceptions = std::uncaught_exceptions();
      // The destructor body runs before the lock member is destroyed, so the flag is written while
      // the mutex is still held.
      ~Held() {
        if (std::uncaught_exceptions() > exceptions) shared.poisoned = true;
      }
    } held{*this, std::lock_guard<std::mutex>(mutex)};
    // The flag is never cleared, so this store and its copies keep failing from here on; a new
    // open gives a fresh connection.
    if (poisoned) return tl::make_unexpected(Error{"session_store mutex poisoned"});
    return body(db);
  }
};

namespace {

// Creates the schema and records its version. The check-then-insert runs in
// one write transaction so that two processes opening a new file at once
// cannot both insert the first version.
Result<void> run_migrations(sql::Database& db) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto r = db.exec(kSchema); !r) return fail(r.error());
  bool has_version = false;
  if (auto st = db.prepare("SELECT MAX(version) FROM schema_version")) {
    auto step = st->step();
    // MAX over an empty table still yields one row, holding NULL, so the null test is what tells a
    // new database from one with a version.
    has_version = step && *step == sql::StepResult::Row && !st->column_is_null(0);
  }
  // A version already recorded is left untouched, so reopening adds no second row.
  if (!has_version) {
    auto insert = db.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!insert) return fail(insert.error());
    if (auto r = insert->bind(1, kSchemaVersion); !r) return fail(r.error());
    if (auto r = insert->step(); !r) return fail(r.error());
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace

// These words go into the status column. The schema default and the INSERT in create_session spell
// 'idle' themselves and must change together with this one.
std::string_view status_text(SessionStatus status) {
  switch (status) {
    case SessionStatus::Idle: return "idle";
    case SessionStatus::Running: return "running";
    case SessionStatus::Completed: return "completed";
    case SessionStatus::Failed: return "failed";
  }
  return "idle";
}

namespace {

// The two overloads let one retry helper read the code from a raw SQLite failure, as exec gives,
// and from an Error, as run_migrations gives.
int error_code(const sql::SqliteError& e) { return e.code; }
int error_code(const Error& e) { return e.sqlite_code; }

// `step` may run more than once, so it must be repeatable from its start.
template <class Step>
auto retry_while_busy(Step step) -> decltype(step()) {
  return sql::retry_while_busy(std::move(step), std::chrono::milliseconds(kBusyTimeoutMs),
                               [](const auto& e) { return error_code(e); });
}

// The folders of the store that do not exist yet, made 0700: the file holds
// whole conversations, and a folder made for it is no one else's business.
// Folders that already exist are left as they are.
Result<void> make_private_parents(const fs::path& dir) {
  fs::path made;
  for (const auto& part : dir) {
    made /= part;
    // Walks from the root or the first relative part downwards, so "a/b" tries "a" and then "a/b".
    // EEXIST is also what mkdir reports for a plain file in that place, which is why the whole
    // path is checked after the loop.
    if (::mkdir(made.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // Saved at once, because the calls that build the message may change errno.
    const int err = errno;
    return tl::make_unexpected(
        Error{fmt::format("io: {}", support::os_error_text(err))});
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return tl::make_unexpected(
        Error{fmt::format("io: {}", support::os_error_text(ENOTDIR))});
  }
  return {};
}

// SQLite creates the database with the umask's mode and gives its -wal and
// -shm files the mode of the database. Making the file 0600 before SQLite
// sees it (and taking group and other bits off one made by an older build)
// keeps all three private.
Result<void> make_private_file(const fs::path& path) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path; links among its folders are
  // still followed. The 0600 mode counts only when this call creates the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    return tl::make_unexpected(
        Error{fmt::format("io: {}", support::os_error_text(err))});
  }
  struct stat st {};
  // Bits are only removed, never added: 0644 has 044 in common with 077, so it becomes 0600, while
  // 0400 stays as it is.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  // Side files left by an earlier connection keep the mode they were made with, so they are
  // narrowed separately. chmod follows links, hence the lstat test for a regular file.
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = path.string() + suffix;
    if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::chmod(side.c_str(), st.st_mode & 0700);
    }
  }
  return {};
}

}  // namespace

Result<SessionStore> SessionStore::open_default() { return open(runtime::sessions_db_path()); }

Result<SessionStore> SessionStore::open(const fs::path& path) {
  // A bare file name has no parent and lands in the current directory, so there is no folder to
  // make.
  if (path.has_parent_path()) {
    if (auto made = make_private_parents(path.parent_path()); !made) return tl::make_unexpected(made.error());
  }
  // An empty name is SQLite's own private temporary database: no file here.
  if (!path.empty() && path != ":memory:") {
    if (auto made = make_private_file(path); !made) return tl::make_unexpected(made.error());
  }
  // The mutex in Shared is what serialises use of this connection, so once it is moved there it
  // must be reached only through with_lock.
  auto db = sql::Database::open(path.string(), sql::OpenOptions{sql::OpenMode::ReadWriteCreate,
                                                                sql::Threading::CallerLocks, true});
  if (!db) return fail(db.error());
  // The busy timeout goes first: switching a fresh file to WAL needs a lock
  // that another process opening the same file may hold for a moment.
  if (auto r = db->set_busy_timeout(kBusyTimeoutMs); !r) return fail(r.error());
  // SQLite can report busy without waiting out its timeout when waiting might deadlock, so the
  // settings are retried as a whole; setting them twice does no harm.
  if (auto r = retry_while_busy([&] { return db->exec(kSettings); }); !r) return fail(r.error());
  auto shared = std::make_shared<Shared>(path, std::move(*db));
  // Each attempt takes the lock anew and repeats the whole migration, which finds existing tables
  // and an existing version and leaves them alone.
  if (auto r = retry_while_busy([&] { return shared->with_lock(run_migrations); }); !r) {
    return tl::make_unexpected(r.error());
  }
  return SessionStore(std::move(shared));
}

const fs::path& SessionStore::path() const { return shared_->path; }

Result<void> SessionStore::create_session(const NewSession& s) const {
  const std::int64_t now = now_seconds();
  return shared_->with_lock([&](sql::Database& db) -> Result<void> {
    // Ten columns take eight bound values: ?3 fills both times, so they start out equal, and the
    // status is a literal.
    auto st = db.prepare(
        "INSERT INTO sessions (session_id, conversation_id, created_at, updated_at,"
        " model, cwd, system_prompt, status, message_count, session_json)"
        " VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, 'idle', ?7, ?8)");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all({s.session_id, s.conversation_id, now, s.model, s.cwd, s.system_prompt,
                               s.message_count, s.session_json});
        !r)
      return fail(r.error());
    if (auto r = st->step(); !r) return fail(r.error());
    return {};
  });
}

Result<std::optional<StoredSession>> SessionStore::load_session(std::string_view session_id) const {
  return shared_->with_lock([&](sql::Database& db) -> Result<std::optional<StoredSession>> {
    auto st = db.prepare(
        "SELECT session_id, conversation_id, created_at, updated_at,"
        " model, cwd, system_prompt, status, message_count, session_json"
        " FROM sessions WHERE session_id = ?1");
    if (!st) return fail(st.error());
    if (auto r = st->bind(1, std::string(session_id)); !r) return fail(r.error());
    auto step = st->step();
    if (!step) return fail(step.error());
    // The id is the primary key, so one step settles it: either the row or Done, which is an empty
    // optional and not an error.
    if (*step == sql::StepResult::Done) return std::nullopt;
    StoredSession row;
    // The order must match the SELECT above. The type check would not notice two swapped fields of
    // the same type, such as created_at and updated_at.
    if (auto r = read_columns(*st, 0, row.session_id, row.conversation_id, row.created_at, row.updated_at,
                              row.model, row.cwd, row.system_prompt, row.status, row.message_count,
                              row.session_json);
        !r)
      return tl::make_unexpected(r.error());
    return row;
  });
}

Result<void> SessionStore::save_session(std::string_view session_id, std::string_view session_json,
                                        std::int64_t message_count) const {
  const std::int64_t now = now_seconds();
  return shared_->with_lock([&](sql::Database& db) -> Result<void> {
    // The count is stored as the caller gives it and is not compared with the JSON. Status, model
    // and the other columns keep their values.
    auto st = db.prepare(
        "UPDATE sessions"
        " SET session_json = ?1, message_count = ?2, updated_at = ?3"
        " WHERE session_id = ?4");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all({std::string(session_json), message_count, now, std::string(session_id)}); !r)
      return fail(r.error());
    auto changed = run_update(db, *st);
    if (!changed) return tl::make_unexpected(changed.error());
    // An UPDATE that matches nothing is no failure to SQLite, so a missing id must be caught here.
    // Saving never creates a row; create_session has to come first.
    if (*changed == 0) return not_found(session_id);
    return {};
  });
}

Result<void> SessionStore::touch_status(std::string_view session_id, SessionStatus status) const {
  const std::int64_t now = now_seconds();
  return shared_->with_lock([&](sql::Database& db) -> Result<void> {
    // Stamping updated_at also moves the session towards the front of list_sessions, even when the
    // status was already the same.
    auto st = db.prepare(
        "UPDATE sessions"
        " SET status = ?1, updated_at = ?2"
        " WHERE session_id = ?3");
    if (!st) return fail(st.error());
    if (auto r = st->bind_all({std::string(status_text(status)), now, std::string(session_id)}); !r)
      return fail(r.error());
    auto changed = run_update(db, *st);
    if (!changed) return tl::make_unexpected(changed.error());
    if (*changed == 0) return not_found(session_id);
    return {};
  });
}

Result<std::vector<SessionSummary>> SessionStore::list_sessions(std::uint32_t limit) const {
  return shared_->with_lock([&](sql::Database& db) -> Result<std::vector<SessionSummary>> {
    // Leaves out the system prompt and the conversation text, so a listing does not load them.
    // Rows updated within the same second come in no fixed order.
    auto st = db.prepare(
        "SELECT session_id, conversation_id, created_at, updated_at,"
        " model, cwd, status, message_count"
        " FROM sessions ORDER BY updated_at DESC LIMIT ?1");
    if (!st) return fail(st.error());
    // Widening keeps large limits positive: 4294967295 stays that number, whereas SQLite reads a
    // negative LIMIT as no limit. A limit of 0 gives an empty list.
    if (auto r = st->bind(1, static_cast<std::int64_t>(limit)); !r) return fail(r.error());
    std::vector<SessionSummary> rows;
    for (;;) {
      auto step = st->step();
      if (!step) return fail(step.error());
      if (*step == sql::StepResult::Done) break;
      // The row is filled in place; the reference holds only until the next emplace_back may move
      // the rows. One column of the wrong type fails the whole listing, and the rows read so far
      // are dropped.
      SessionSummary& row = rows.emplace_back();
      if (auto r = read_columns(*st, 0, row.session_id, row.conversation_id, row.created_at, row.updated_at,
                                row.model, row.cwd, row.status, row.message_count);
          !r)
        return tl::make_unexpected(r.error());
    }
    return rows;
  });
}

}  // namespace session_store
