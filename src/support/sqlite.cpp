/*
 * Wraps SQLite connections, prepared statements and transactions in move-only owners that release
 * their handle on destruction, and turns failing result codes into error values. A connection is
 * opened first and prepares statements; each is bound, stepped row by row, read through its
 * columns and reset for another run. A statement borrows its connection's handle to fetch error
 * details. A transaction keeps a pointer to the Database object itself, which must therefore stay
 * in place until the transaction ends.
 */
#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace support::sqlite {

namespace {

// With a connection, the code and text are those of its latest failed call, so this must run
// before anything else uses the handle. Without one, only the plain code and its generic text are
// left.
SqliteError error_from(sqlite3* db, int code) {
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return SqliteError{extended, text != nullptr ? text : sqlite3_errstr(code)};
}

}  // namespace

Result<Database> Database::open(const std::string& path, OpenMode mode) {
  return open(path, OpenOptions{mode, Threading::Serialized, false});
}

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  int flags = options.threading == Threading::Serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  switch (options.mode) {
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    SqliteError err = error_from(db, rc);
    err.message = fmt::format("open {}: {}", path, err.message);
    // SQLite usually hands back a handle even when opening fails, and it must still be closed; the
    // message is copied out first because it belongs to that handle.
    sqlite3_close_v2(db);
    return tl::make_unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The v2 close defers the real closing until the last statement is finalized, so a Statement
    // may outlive its Database.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError err{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    // The message is allocated by SQLite; err already holds its own copy.
    sqlite3_free(message);
    return tl::make_unexpected(std::move(err));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminating NUL. Only the first statement in it is
  // compiled, as the tail pointer is null.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return tl::make_unexpected(error_from(db_, rc));
  return Statement(stmt, db_);
}

Result<void> Database::set_busy_timeout(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return tl::make_unexpected(error_from(db_, rc));
  return {};
}

Result<void> Database::enable_wal() { return exec("PRAGMA journal_mode=WAL"); }

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Database::changes() const { return sqlite3_changes(db_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's value may go
    // away afterwards.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&value)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->data(), b->size(), SQLITE_TRANSIENT);
  } else if (const auto* v = std::get_if<TextView>(&value)) {
    // SQLITE_STATIC makes no copy: the viewed bytes must stay alive and unchanged until they are
    // unbound, as reset() does.
    rc = sqlite3_bind_text64(stmt_, index, v->text.data(), v->text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return tl::make_unexpected(error_from(db_, rc));
  return {};
}

Result<void> Statement::bind_all(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Parameters count from 1, so values[0] goes to ?1. The first failure ends the loop and leaves
    // the earlier bindings set.
    if (auto r = bind(static_cast<int>(i) + 1, values[i]); !r) return r;
  }
  return {};
}

Result<StepResult> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return StepResult::Row;
  if (rc == SQLITE_DONE) return StepResult::Done;
  return tl::make_unexpected(error_from(db_, rc));
}

void Statement::reset() {
  // The result is ignored because it repeats the error of the last step, which step() has already
  // returned. Resetting alone would keep the old bindings, hence the second call.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // The text is fetched before its size, since the fetch may convert the value to UTF-8 and change
  // the byte count. Using the size keeps embedded NULs.
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  // Checked before the text is read: column_text returns an empty string for NULL too, and a
  // conversion could disturb the reported type.
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; column_is_null tells them apart.
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

Result<Transaction> Transaction::begin(Database& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return tl::make_unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Skipped after a successful commit or a move, both of which leave db_ null. A destructor has no
  // way to return the error, so it is dropped.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return {};
  auto r = db_->exec("COMMIT");
  // Cleared only on success: after a failed COMMIT, such as a busy one, the caller may try again,
  // and otherwise the destructor rolls back. Calling commit again after success does nothing.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace support::sqlite
