#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite handles. Errors carry SQLite's extended result code
// and its message so callers can tell a busy database from a corrupt one.
namespace support::sqlite {

struct SqliteError {
  int code = 0;  // extended result code
  std::string message;
};

template <typename T>
using Result = tl::expected<T, SqliteError>;

/// Runs `step` again while another process holds the file, for at most
/// `limit`. SQLite answers busy at once, without waiting on its busy
/// timeout, when two connections would deadlock: two processes switching a
/// new file to WAL together, or one reading it while the other does. Each
/// retry starts the step afresh. `code_of` gives an error's result code.
template <class Step, class CodeOf>
auto retry_while_busy(Step step, std::chrono::milliseconds limit, CodeOf code_of) -> decltype(step()) {
  constexpr int kBusy = 5;  // SQLITE_BUSY, the primary code of every busy answer
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto result = step();
    if (result || (code_of(result.error()) & 0xff) != kBusy || std::chrono::steady_clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// A text bound where it lies, not copied: for a text of megabytes. Its
/// owner keeps it until the statement is reset.
struct TextView {
  std::string_view text;
};

/// A bound parameter or a column value (never a `TextView`).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>, TextView>;

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

/// How a connection is shared. `Serialized` lets any thread use the handle;
/// `CallerLocks` drops SQLite's own per-connection mutex for an owner that
/// already serialises every use behind its lock.
enum class Threading { Serialized, CallerLocks };

struct OpenOptions {
  OpenMode mode = OpenMode::ReadWriteCreate;
  Threading threading = Threading::Serialized;
  bool uri = false;  // accept "file:" URIs as names
};

/// The storage class of a column value.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement;

class Database {
 public:
  /// Opens `path` (":memory:" for a private in-memory database). The handle
  /// is in serialized threading mode with extended result codes on.
  static Result<Database> open(const std::string& path, OpenMode mode = OpenMode::ReadWriteCreate);
  static Result<Database> open(const std::string& path, const OpenOptions& options);

  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  /// Runs one or more statements that return no rows.
  Result<void> exec(std::string_view sql);
  /// Compiles one statement.
  Result<Statement> prepare(std::string_view sql);
  /// Waits up to `ms` for a lock held by another connection.
  Result<void> set_busy_timeout(int ms);
  /// Switches to write-ahead logging; in-memory databases stay as they are.
  Result<void> enable_wal();

  std::int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class StepResult { Row, Done };

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  /// Parameters are numbered from 1, as in SQL ("?1").
  Result<void> bind(int index, const Value& value);
  Result<void> bind_all(const std::vector<Value>& values);
  Result<StepResult> step();
  /// Resets for another run and clears the bindings.
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;
  ColumnType column_type(int index) const;
  std::string column_name(int index) const;
  std::int64_t column_int(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::optional<std::string> column_optional_text(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

/// BEGIN on construction (IMMEDIATE, so writers queue on the busy timeout
/// instead of failing at COMMIT); ROLLBACK on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace support::sqlite
