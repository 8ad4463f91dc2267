/*
 * Keeps queries, learnings, mistakes, feedback, cached answers, connected apps and saved keys in
 * one SQLite file, knowledge.db, under a base folder. Opening prepares the folder, the file, the
 * WAL mode and the schema, then encrypts keys still kept in the clear, and only then hands out the
 * handle whose methods share that one connection. Reads go through query_rows and a row reader
 * that rejects columns of the wrong type; writes go through run. Both turn SQLite errors into a
 * Result. export_saved_credentials stands outside the handle: it opens the database itself and
 * passes the decrypted keys to runtime::fill_env.
 */
#include "store/knowledge_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "config/config_paths.hpp"
#include "config/environment.hpp"
#include "config/secret_store.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace learning {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

namespace {

// Used twice: as the connection's own busy timeout and as the time given to retry_while_busy for
// the set-up steps of open.
constexpr int kBusyTimeoutMs = 5000;

// Runs at every open, so each statement carries IF NOT EXISTS and does nothing to a table that is
// already there: a column added here does not reach an existing database without an ALTER TABLE.
// The UNIQUE on query_hash and on app_name is what the ON CONFLICT clauses of cache_store and
// save_connected_app rest on; without it SQLite refuses to prepare them.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS cli_credentials ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " provider_name TEXT NOT NULL UNIQUE,"
    " env_var TEXT NOT NULL,"
    " api_key TEXT NOT NULL,"
    " auth_method TEXT NOT NULL DEFAULT 'api_key',"
    " oauth_refresh TEXT DEFAULT '',"
    " oauth_expires INTEGER DEFAULT 0,"
    " updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS kb_queries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " query TEXT NOT NULL,"
    " intent TEXT NOT NULL,"
    " kb_results_count INTEGER DEFAULT 0,"
    " response_preview TEXT DEFAULT '',"
    " session_id TEXT DEFAULT '',"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS kb_feedback ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " query_id INTEGER NOT NULL REFERENCES kb_queries(id),"
    " rating TEXT NOT NULL CHECK(rating IN ('positive', 'negative', 'corrected')),"
    " user_comment TEXT DEFAULT '',"
    " correction TEXT DEFAULT '',"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS kb_learnings ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " category TEXT NOT NULL,"
    " intent TEXT NOT NULL,"
    " insight TEXT NOT NULL,"
    " confidence REAL DEFAULT 1.0,"
    " use_count INTEGER DEFAULT 0,"
    " source_query_id INTEGER REFERENCES kb_queries(id),"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS kb_wrong_learnings ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " category TEXT NOT NULL,"
    " intent TEXT NOT NULL,"
    " mistake TEXT NOT NULL,"
    " correction TEXT NOT NULL,"
    " source_query_id INTEGER REFERENCES kb_queries(id),"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS kb_cache ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " query_hash TEXT NOT NULL UNIQUE,"
    " query_text TEXT NOT NULL,"
    " intent TEXT NOT NULL,"
    " response_json TEXT NOT NULL,"
    " answer_text TEXT DEFAULT '',"
    " file_path TEXT DEFAULT '',"
    " hit_count INTEGER DEFAULT 0,"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " expires_at TEXT);"
    "CREATE TABLE IF NOT EXISTS kb_general_feedback ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " feedback_text TEXT NOT NULL,"
    " context_type TEXT NOT NULL DEFAULT 'response',"
    " context_query TEXT DEFAULT '',"
    " context_response TEXT DEFAULT '',"
    " rating TEXT DEFAULT 'neutral',"
    " created_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS connected_apps ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " app_name TEXT NOT NULL UNIQUE,"
    " status TEXT NOT NULL DEFAULT 'pending',"
    " composio_entity_id TEXT DEFAULT '',"
    " connected_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
    "CREATE TABLE IF NOT EXISTS app_tools ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " app_name TEXT NOT NULL,"
    " tool_name TEXT NOT NULL,"
    " description TEXT DEFAULT '',"
    " enabled INTEGER NOT NULL DEFAULT 1,"
    " UNIQUE(app_name, tool_name));"
    "CREATE INDEX IF NOT EXISTS idx_connected_apps_name ON connected_apps(app_name);"
    "CREATE INDEX IF NOT EXISTS idx_app_tools_app ON app_tools(app_name);"
    "CREATE INDEX IF NOT EXISTS idx_general_feedback_type ON kb_general_feedback(context_type);"
    "CREATE INDEX IF NOT EXISTS idx_general_feedback_created ON kb_general_feedback(created_at);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_cache_hash ON kb_cache(query_hash);"
    "CREATE INDEX IF NOT EXISTS idx_cache_expires ON kb_cache(expires_at);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_creds_provider ON cli_credentials(provider_name);"
    "CREATE INDEX IF NOT EXISTS idx_creds_env_var ON cli_credentials(env_var);"
    "CREATE INDEX IF NOT EXISTS idx_queries_intent ON kb_queries(intent);"
    "CREATE INDEX IF NOT EXISTS idx_queries_created ON kb_queries(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_queries_session ON kb_queries(session_id);"
    "CREATE INDEX IF NOT EXISTS idx_feedback_query ON kb_feedback(query_id);"
    "CREATE INDEX IF NOT EXISTS idx_feedback_rating ON kb_feedback(rating);"
    "CREATE INDEX IF NOT EXISTS idx_learnings_intent ON kb_learnings(intent);"
    "CREATE INDEX IF NOT EXISTS idx_learnings_category ON kb_learnings(category);"
    "CREATE INDEX IF NOT EXISTS idx_learnings_confidence ON kb_learnings(confidence DESC);"
    "CREATE INDEX IF NOT EXISTS idx_wrong_intent ON kb_wrong_learnings(intent);"
    "CREATE INDEX IF NOT EXISTS idx_wrong_category ON kb_wrong_learnings(category);";

Error db_error(const sql::SqliteError& e) { return Error{e.message, e.code}; }
tl::unexpected<Error> fail(const sql::SqliteError& e) { return tl::make_unexpected(db_error(e)); }
// Failures that don't come from SQLite, such as a key that can't be encrypted, carry code 0.
tl::unexpected<Error> fail(std::string message) { return tl::make_unexpected(Error{std::move(message), 0}); }

// Rows this program never writes come from other software; a column of the
// wrong storage class fails the read rather than turning into a silent 0 or
// "". The first bad column of a row is the row's error.
class RowReader {
 public:
  // Keeps only a reference, so the reader must not outlive the statement nor be used once the
  // statement has stepped to another row.
  explicit RowReader(const sql::Statement& st) : st_(st) {}

  // On a mismatch the caller gets an empty string and goes on reading; the failure shows only when
  // finish is called, so a row must not be used without it.
  std::string text(int col) {
    if (!expect(col, st_.column_type(col) == sql::ColumnType::Text, "text")) return {};
    return st_.column_text(col);
  }
  // NULL is a legal value here and gives nullopt. Anything else is held to the same check as text,
  // so an integer in the column is still an error.
  std::optional<std::string> optional_text(int col) {
    if (st_.column_is_null(col)) return std::nullopt;
    return text(col);
  }
  std::int64_t integer(int col) {
    if (!expect(col, st_.column_type(col) == sql::ColumnType::Integer, "integer")) return 0;
    return st_.column_int(col);
  }
  // If the column was no integer at all, integer has noted that error and returned 0, which passes
  // the range check, so the first error stands. A value such as 3000000000 is an integer but over
  // INT32_MAX, and fails here rather than being cut to 32 bits.
  std::int32_t int32(int col) {
    const std::int64_t v = integer(col);
    if (!expect(col, v >= INT32_MIN && v <= INT32_MAX, "32-bit integer")) return 0;
    return static_cast<std::int32_t>(v);
  }
  // An integer is taken too, as it converts to a double; text, blobs and NULL are refused.
  double real(int col) {
    const auto type = st_.column_type(col);
    if (!expect(col, type == sql::ColumnType::Float || type == sql::ColumnType::Integer, "real")) return 0;
    return st_.column_double(col);
  }

  template <typename Row>
  Result<Row> finish(Row row) {
    // Moves the noted error out, so finish is to be called once, after the last column was read.
    if (error_) return tl::make_unexpected(std::move(*error_));
    return row;
  }

 private:
  // Notes an error only while none is held, which is what makes the first bad column the one
  // reported. It returns `ok` unchanged, so later bad columns still yield their default values.
  bool expect(int col, bool ok, std::string_view wanted) {
    if (!ok && !error_) {
      error_ = Error{fmt::format("invalid column type at index {}, name \"{}\": expected {}", col,
                                 st_.column_name(col), wanted)};
    }
    return ok;
  }
  const sql::Statement& st_;
  std::optional<Error> error_;
};

Result<Learning> read_learning(const sql::Statement& st) {
  RowReader r(st);
  // The indexes follow the column order of the SELECTs that use this reader, so the two must
  // change together. A braced list is evaluated left to right, and the whole row is built before
  // finish looks at the error; with plain parentheses the order would be open and "first bad
  // column" would mean nothing.
  return r.finish(Learning{r.integer(0), r.text(1), r.text(2), r.text(3), r.real(4), r.int32(5), r.integer(6),
                           r.text(7)});
}

Result<WrongLearning> read_wrong_learning(const sql::Statement& st) {
  RowReader r(st);
  return r.finish(WrongLearning{r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.integer(5), r.text(6)});
}

Result<GeneralFeedback> read_feedback(const sql::Statement& st) {
  RowReader r(st);
  return r.finish(
      GeneralFeedback{r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)});
}

Result<ConnectedApp> read_app(const sql::Statement& st) {
  RowReader r(st);
  return r.finish(ConnectedApp{r.integer(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)});
}

Result<AppTool> read_tool(const sql::Statement& st) {
  RowReader r(st);
  // The flag is stored as an integer: 0 is disabled, any other value enabled.
  return r.finish(AppTool{r.integer(0), r.text(1), r.text(2), r.text(3), r.integer(4) != 0});
}

Result<CachedResult> read_cached(const sql::Statement& st) {
  RowReader r(st);
  // Only expires_at may be NULL, which means the row has no expiry; a NULL in another column fails
  // the lookup.
  return r.finish(CachedResult{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.int32(6),
                               r.text(7), r.optional_text(8)});
}

Result<std::int64_t> read_count(const sql::Statement& st) {
  RowReader r(st);
  return r.finish(r.integer(0));
}

// Prepares `sql`, binds `params` in order and reads every row; one row that
// fails to read fails the whole list.
template <typename Row, typename Reader>
Result<std::vector<Row>> query_rows(sql::Database& db, std::string_view text, const std::vector<sql::Value>& params,
                                    Reader reader) {
  auto st = db.prepare(text);
  if (!st) return fail(st.error());
  // The first value goes to ?1, the second to ?2 and so on. A parameter used twice in the text,
  // such as ?1 in load_relevant_feedback, is bound once.
  if (auto r = st->bind_all(params); !r) return fail(r.error());
  std::vector<Row> rows;
  for (;;) {
    auto step = st->step();
    if (!step) return fail(step.error());
    // No match is not an error: the list comes back empty, and callers that look for one row test
    // for that.
    if (*step == sql::StepResult::Done) return rows;
    // The reader has to take its values before the next step, as SQLite's column memory is valid
    // only until then; the rows own their strings.
    auto row = reader(*st);
    if (!row) return tl::make_unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

// Steps once, which carries an INSERT, UPDATE or DELETE without RETURNING through to its end. A
// row the statement gave would be dropped, so reads belong in query_rows. No transaction is opened
// here, so two calls in a row are two separate commits unless a caller opens one.
Result<void> run(sql::Database& db, std::string_view text, const std::vector<sql::Value>& params) {
  auto st = db.prepare(text);
  if (!st) return fail(st.error());
  if (auto r = st->bind_all(params); !r) return fail(r.error());
  if (auto r = st->step(); !r) return fail(r.error());
  return {};
}

Result<std::int64_t> count(sql::Database& db, std::string_view text) {
  auto rows = query_rows<std::int64_t>(db, text, {}, read_count);
  if (!rows) return tl::make_unexpected(rows.error());
  return rows->empty() ? 0 : rows->front();
}

// `b` must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined for a
// 64-bit value. sip_round passes 13, 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, changing the four words in place. The lines depend on each other's results,
// so neither their order nor the rotation counts can change without changing every hash.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Builds the number byte by byte, lowest first, so the result is the same on any machine and `p`
// needs no alignment. Bytes 01 02 give 0x0201; `n` of 0 gives 0, which siphash13 relies on when no
// tail is left. `n` must not exceed 8, or the shift would pass the word.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Every fourth year, but a century only when 400 divides it: 2000 is a leap year, 2100 is not.
bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Creates the folders of `dir` that are missing, private to the user: they
// hold conversations and keys.
void create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  // A folder that exists already is left as it is, with whatever mode it has; only folders made
  // here get 0700.
  if (fs::is_directory(dir, ec)) return;
  // Parents come first, because mkdir makes one level only. The root is its own parent, so the
  // comparison ends the recursion there; a relative path ends at its first part, which has no
  // parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) create_private_dirs(dir.parent_path());
  (void)::mkdir(dir.c_str(), 0700);
}

// SQLite creates its file with mode 0644; making it first (and never through
// a symlink) keeps the conversations in it to their owner from the start.
// The journal files SQLite adds take the database file's mode.
void create_private_file(const fs::path& file) {
  // O_EXCL makes the call fail when the file exists, so an existing database is neither opened nor
  // changed here, and its mode stays. Any failure is passed over: the opening of the database that
  // follows reports a file that can't be used.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Switching a fresh file to WAL and creating its schema take locks that
// another process doing the same can hold.
template <typename Step>
auto retry_while_busy(Step step) -> decltype(step()) {
  // Passes the SQLite error code on, as the helper needs it to tell a lock held by another process
  // from an error that waiting won't cure.
  return sql::retry_while_busy(std::move(step), std::chrono::milliseconds(kBusyTimeoutMs),
                               [](const sql::SqliteError& e) { return e.code; });
}

std::string escape_quotes(std::string_view text) { return support::replace_all(text, "\"", "\\\""); }

}  // namespace

std::string stats_text(const DbStats& s) {
  return fmt::format("Knowledge DB: {} queries, {} learnings, {} mistakes, {} 👍 / {} 👎", s.total_queries,
                     s.total_learnings, s.total_mistakes, s.positive_feedback, s.negative_feedback);
}

// Turns seconds since the Unix epoch into UTC text in the same form as SQLite's datetime('now').
// Every field is padded with zeros, so comparing two such texts as strings compares the times,
// which cache_lookup depends on. For example, 90061 seconds are 1 day and 3661 seconds over,
// giving 1970-01-02 01:01:01.
std::string time_text(std::int64_t seconds) {
  // A time before the epoch becomes the epoch itself; the divisions below would otherwise yield
  // negative days and hours.
  if (seconds < 0) seconds = 0;
  std::int64_t days = seconds / 86400;
  const std::int64_t rem = seconds % 86400;
  std::int64_t year = 1970;
  for (;;) {
    const std::int64_t in_year = is_leap(year) ? 366 : 365;
    // Takes off whole years until what is left falls inside one, leaving `days` as the zero-based
    // day of that year.
    if (days < in_year) break;
    days -= in_year;
    ++year;
  }
  const int month_days[] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` and the remaining `days` both count from 0, hence the + 1 when printing. Day 59 of a
  // leap year: less January's 31 leaves 28, below February's 29, so it prints 02-29. In a common
  // year 28 is not below 28, February goes too, and it prints 03-01.
  int month = 0;
  while (days >= month_days[month]) days -= month_days[month++];
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month + 1, days + 1, rem / 3600, rem % 3600 / 60,
                     rem % 60);
}

std::string chrono_now_str() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return time_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// SipHash with one round for each 8-byte word and three to finish, which is what sets its results
// apart from those of the more usual 2-4 variant.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  // The bytes that fill whole 8-byte words; the 0 to 7 left over go into the last word. Of 11
  // bytes, 8 are taken by the loop and 3 remain.
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(p + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word is hashed even when no bytes are left over. Its top byte is the length modulo
  // 256, and the tail takes at most the seven bytes below, so the two don't overlap. The length
  // keeps inputs apart that differ only in zero bytes at the end.
  const std::uint64_t last = (static_cast<std::uint64_t>(n) << 56) | load_le(p + whole, n - whole);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Queries that differ only in case or in white space around them get the same hash; a difference
// inside the text, such as a doubled space, gives another. The result is 16 lower-case hex digits,
// zeros in front included.
std::string normalize_query_hash(std::string_view query) {
  std::string text = support::unicode_lower(support::trim_unicode(query));
  // The closing byte is part of what is hashed: without it every hash would differ from those
  // already stored as query_hash. 0xFF doesn't occur in valid UTF-8.
  text.push_back(static_cast<char>(0xFF));
  return fmt::format("{:016x}", siphash13(0, 0, text));
}

fs::path default_base_dir() { return runtime::learning_db_home(); }

// What a LearningDb owns, held by pointer so that moving the handle leaves the connection where it
// is.
struct LearningDb::State {
  fs::path base;
  // May be empty, in which case the system clock is used. It serves now_text only; the
  // datetime('now') in the SQL takes SQLite's own time.
  std::function<std::int64_t()> clock;
  sql::Database db;

  std::string now_text() const { return clock ? time_text(clock()) : chrono_now_str(); }
};

LearningDb::LearningDb(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Moving leaves the source without a state. It may then only be destroyed or assigned to, since
// the other methods use state_ unchecked.
LearningDb::LearningDb(LearningDb&&) noexcept = default;
LearningDb& LearningDb::operator=(LearningDb&&) noexcept = default;
// The moves and the destructor are defined here because unique_ptr must see the whole of State to
// delete it.
LearningDb::~LearningDb() = default;

const fs::path& LearningDb::base_dir() const { return state_->base; }
fs::path LearningDb::path() const { return state_->base / "knowledge.db"; }

// The steps depend on their order: the folder must exist before the file, and the file must be
// made private before SQLite would create it. The timeout comes before the first statement that
// may meet a lock, and the tables before the migration that reads them. Any failure from the
// opening of the database onwards ends the call, and the connection closes with the object that
// holds it.
Result<LearningDb> LearningDb::open(const OpenOptions& options) {
  const fs::path base = options.base_dir.empty() ? default_base_dir() : options.base_dir;
  create_private_dirs(base);
  const fs::path file = base / "knowledge.db";
  create_private_file(file);
  auto db = sql::Database::open(file.string(), sql::OpenOptions{sql::OpenMode::ReadWriteCreate,
                                                                sql::Threading::CallerLocks, true});
  if (!db) return fail(db.error());
  if (auto r = db->set_busy_timeout(kBusyTimeoutMs); !r) return fail(r.error());
  // Write-ahead logging: a writer killed half-way leaves every committed row
  // readable at the next open, and readers in other processes don't block it.
  if (auto r = retry_while_busy([&] { return db->enable_wal(); }); !r) return fail(r.error());
  // Harmless to repeat after a busy error, as tables and indexes made by this or another process
  // are passed over.
  if (auto r = retry_while_busy([&] { return db->exec(kSchema); }); !r) return fail(r.error());
  auto state = std::make_unique<State>(State{base, options.clock, std::move(*db)});
  // The handle is made before the migration because that is one of its methods; it goes to the
  // caller only if the migration succeeds.
  LearningDb handle(std::move(state));
  if (auto r = handle.migrate_encrypted_credentials(); !r) return tl::make_unexpected(r.error());
  return handle;
}

// Reads every row first and updates afterwards, so no SELECT is open over the table being changed.
// Each update is committed by itself: if the third row fails, the first two stay encrypted, open
// returns the error, and the next open takes up the rows still in need.
Result<void> LearningDb::migrate_encrypted_credentials() {
  struct Row {
    std::string provider, env_var, api_key, auth_method, refresh;
    std::int64_t expires = 0;
  };
  auto rows = query_rows<Row>(
      state_->db, "SELECT provider_name, env_var, api_key, auth_method, oauth_refresh, oauth_expires FROM cli_credentials",
      {}, [](const sql::Statement& st) {
        RowReader r(st);
        return r.finish(Row{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.integer(5)});
      });
  if (!rows) return tl::make_unexpected(rows.error());
  // An empty value holds no secret and does not by itself call for an update.
  const auto needs = [](const std::string& v) { return !v.empty() && !runtime::is_encrypted_secret(v); };
  for (const auto& row : *rows) {
    // A row is left alone only when neither its key nor its refresh token needs encrypting, so on
    // most later opens this costs one read and no write.
    if (!needs(row.api_key) && !needs(row.refresh)) continue;
    auto key = runtime::encrypt_secret(row.api_key);
    if (!key) return fail(fmt::format("credential encryption failed: {}", key.error().message));
    auto refresh = runtime::encrypt_secret(row.refresh);
    if (!refresh) return fail(fmt::format("credential encryption failed: {}", refresh.error().message));
    // provider_name is UNIQUE, so this touches one row. The values are bound in the order of the
    // ?N numbers, not in the order in which they stand in the text.
    if (auto r = run(state_->db,
                     "UPDATE cli_credentials SET env_var = ?2, api_key = ?3, auth_method = ?4, oauth_refresh = ?5, "
                     "oauth_expires = ?6, updated_at = datetime('now') WHERE provider_name = ?1",
                     {row.provider, row.env_var, *key, row.auth_method, *refresh, row.expires});
        !r)
      return r;
  }
  return {};
}

// Keeps an answer twice: as a Markdown file under knowledge/ and as a row in kb_cache. Lookups
// read the row alone, so a copy that is edited or deleted by hand doesn't change what the cache
// returns.
Result<void> LearningDb::cache_store(std::string_view query_hash, std::string_view query_text, std::string_view intent,
                                     std::string_view response_json, std::string_view answer_text,
                                     std::int64_t ttl_days) {
  const fs::path folder = state_->base / "knowledge";
  create_private_dirs(folder);
  // The name comes from the hash alone, so storing the same hash again writes to the same file.
  const fs::path file = folder / (std::string(query_hash) + ".md");
  const std::string copy = fmt::format("---\nquery: \"{}\"\nintent: {}\ncached_at: {}\n---\n\n## Answer\n\n{}\n",
                                       escape_quotes(query_text), intent, state_->now_text(), answer_text);
  // The copy is a convenience for the user; the row is what the cache needs.
  (void)support::write_file_atomic(file, copy, support::AtomicWriteOptions{0600, false});
  // Formatted into the statement because a bound parameter would be stored as text instead of
  // being evaluated. Only an integer goes in: 7 gives datetime('now', '+7 days'). Zero or less
  // gives NULL, which cache_lookup takes as no expiry.
  const std::string expiry = ttl_days > 0 ? fmt::format("datetime('now', '+{} days')", ttl_days) : "NULL";
  const std::string statement = fmt::format(
      "INSERT INTO kb_cache (query_hash, query_text, intent, response_json, answer_text, file_path, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, {}) ON CONFLICT(query_hash) DO UPDATE SET response_json = "
      "excluded.response_json, answer_text = excluded.answer_text, file_path = excluded.file_path, hit_count = "
      "kb_cache.hit_count + 1",
      expiry);
  // A path may hold bytes that aren't UTF-8 while the column is text, so the stored path can
  // differ from the real one in such bytes.
  return run(state_->db, statement,
             {std::string(query_hash), std::string(query_text), std::string(intent), std::string(response_json),
              std::string(answer_text), support::utf8_lossy(file.string())});
}

// A miss and an expired row both give an empty optional; an error means that the row could not be
// read. A hit also writes, as it raises hit_count, so this is no read-only call.
Result<std::optional<CachedResult>> LearningDb::cache_lookup(std::string_view query_hash) {
  auto rows = query_rows<CachedResult>(
      state_->db,
      "SELECT query_hash, query_text, intent, response_json, answer_text, file_path, hit_count, created_at, "
      "expires_at FROM kb_cache WHERE query_hash = ?1",
      {std::string(query_hash)}, read_cached);
  if (!rows) return tl::make_unexpected(rows.error());
  if (rows->empty()) return std::optional<CachedResult>{};
  CachedResult row = std::move(rows->front());
  // Compares text with text, which works because both sides have the fixed-width form of
  // time_text. A row is still good in the very second it expires. The result of the delete is
  // passed over: a row that stays is found expired again by the next lookup.
  if (row.expires_at && *row.expires_at < state_->now_text()) {
    (void)run(state_->db, "DELETE FROM kb_cache WHERE query_hash = ?1", {std::string(query_hash)});
    return std::optional<CachedResult>{};
  }
  (void)run(state_->db, "UPDATE kb_cache SET hit_count = hit_count + 1 WHERE query_hash = ?1",
            {std::string(query_hash)});
  // Holds the row as it was before the count went up: with a stored hit_count of 4 the caller sees
  // 4 and the table then holds 5. A count that can't be written doesn't cost the caller the
  // answer.
  return std::optional<CachedResult>(std::move(row));
}

Result<std::int64_t> LearningDb::record_query(std::string_view query, std::string_view intent,
                                              std::int32_t results_count, std::string_view response_preview,
                                              std::string_view session_id) {
  if (auto r = run(state_->db,
                   "INSERT INTO kb_queries (query, intent, kb_results_count, response_preview, session_id) VALUES "
                   "(?1, ?2, ?3, ?4, ?5)",
                   {std::string(query), std::string(intent), std::int64_t{results_count},
                    std::string(response_preview), std::string(session_id)});
      !r)
    return tl::make_unexpected(r.error());
  // The id column is an INTEGER PRIMARY KEY, hence the rowid itself. It must be read before
  // another insert on this connection replaces it. Feedback and learnings refer to a query by this
  // number.
  return state_->db.last_insert_rowid();
}

// Includes disabled tools, so callers must look at the flag. An app without tools and an unknown
// app both give an empty list.
Result<std::vector<AppTool>> LearningDb::list_app_tools(std::string_view app_name) {
  return query_rows<AppTool>(
      state_->db,
      "SELECT id, app_name, tool_name, description, enabled FROM app_tools WHERE app_name = ?1 ORDER BY tool_name",
      {std::string(app_name)}, read_tool);
}

Result<std::optional<ConnectedApp>> LearningDb::get_connected_app(std::string_view app_name) {
  auto rows = query_rows<ConnectedApp>(state_->db,
                                       "SELECT id, app_name, status, composio_entity_id, connected_at, updated_at "
                                       "FROM connected_apps WHERE app_name = ?1",
                                       {std::string(app_name)}, read_app);
  if (!rows) return tl::make_unexpected(rows.error());
  // An app that isn't there is an answer, not an error.
  if (rows->empty()) return std::optional<ConnectedApp>{};
  return std::optional<ConnectedApp>(std::move(rows->front()));
}

// Newest connection first. Saving an app again changes updated_at but not connected_at, so it
// keeps its place.
Result<std::vector<ConnectedApp>> LearningDb::list_connected_apps() {
  return query_rows<ConnectedApp>(state_->db,
                                  "SELECT id, app_name, status, composio_entity_id, connected_at, updated_at FROM "
                                  "connected_apps ORDER BY connected_at DESC",
                                  {}, read_app);
}

Result<std::int64_t> LearningDb::save_connected_app(std::string_view app_name, std::string_view status,
                                                    std::optional<std::string_view> entity_id) {
  // A missing entity id is stored as "" rather than NULL, because read_app reads the column as
  // plain text and would fail the row on a NULL.
  if (auto r = run(state_->db,
                   "INSERT INTO connected_apps (app_name, status, composio_entity_id, updated_at) VALUES (?1, ?2, ?3, "
                   "datetime('now')) ON CONFLICT(app_name) DO UPDATE SET status = excluded.status, "
                   "composio_entity_id = excluded.composio_entity_id, updated_at = datetime('now')",
                   {std::string(app_name), std::string(status), std::string(entity_id.value_or(""))});
      !r)
    return tl::make_unexpected(r.error());
  return state_->db.last_insert_rowid();
}

// The tools go first and the app last, because changes() reports on the latest statement only: in
// the other order the result would tell whether tools were deleted. The two deletes are separate
// commits, so if the second fails the app stays, without its tools, and the call can be repeated.
Result<bool> LearningDb::remove_connected_app(std::string_view app_name) {
  if (auto r = run(state_->db, "DELETE FROM app_tools WHERE app_name = ?1", {std::string(app_name)}); !r) {
    return tl::make_unexpected(r.error());
  }
  if (auto r = run(state_->db, "DELETE FROM connected_apps WHERE app_name = ?1", {std::string(app_name)}); !r) {
    return tl::make_unexpected(r.error());
  }
  return state_->db.changes() > 0;
}

Result<std::int64_t> LearningDb::save_general_feedback(std::string_view feedback_text, std::string_view context_type,
                                                       std::optional<std::string_view> context_query,
                                                       std::optional<std::string_view> context_response,
                                                       std::string_view rating) {
  // Missing context becomes "" for the same reason as in save_connected_app: read_feedback refuses
  // NULL. The rating is bound as given, so the table's default of 'neutral' doesn't come into play
  // here.
  if (auto r = run(state_->db,
                   "INSERT INTO kb_general_feedback (feedback_text, context_type, context_query, context_response, "
                   "rating) VALUES (?1, ?2, ?3, ?4, ?5)",
                   {std::string(feedback_text), std::string(context_type), std::string(context_query.value_or("")),
                    std::string(context_response.value_or("")), std::string(rating)});
      !r)
    return tl::make_unexpected(r.error());
  return state_->db.last_insert_rowid();
}

Result<std::int64_t> LearningDb::general_feedback_count() {
  return count(state_->db, "SELECT COUNT(*) FROM kb_general_feedback");
}

Result<std::vector<GeneralFeedback>> LearningDb::load_relevant_feedback(std::string_view query, std::int64_t limit) {
  // Finds the query anywhere in the feedback or its context: " Build " is searched as "%build%".
  // An empty query gives "%%", which matches every row, so the newest `limit` rows come back.
  const std::string pattern = "%" + support::unicode_lower(support::trim_unicode(query)) + "%";
  return query_rows<GeneralFeedback>(
      state_->db,
      "SELECT id, feedback_text, context_type, context_query, context_response, rating, created_at FROM "
      "kb_general_feedback WHERE LOWER(feedback_text) LIKE ?1 OR LOWER(context_query) LIKE ?1 ORDER BY created_at "
      "DESC LIMIT ?2",
      {pattern, limit}, read_feedback);
}

// The most confident come first, and among equals the most used. A negative `limit` means no limit
// to SQLite, here as in the other lists that take one.
Result<std::vector<Learning>> LearningDb::get_learnings_for_intent(std::string_view intent, std::int64_t limit) {
  return query_rows<Learning>(state_->db,
                              "SELECT id, category, intent, insight, confidence, use_count, source_query_id, "
                              "created_at FROM kb_learnings WHERE intent = ?1 ORDER BY confidence DESC, use_count "
                              "DESC LIMIT ?2",
                              {std::string(intent), limit}, read_learning);
}

Result<std::vector<WrongLearning>> LearningDb::get_wrong_learnings_for_intent(std::string_view intent,
                                                                              std::int64_t limit) {
  return query_rows<WrongLearning>(state_->db,
                                   "SELECT id, category, intent, mistake, correction, source_query_id, created_at "
                                   "FROM kb_wrong_learnings WHERE intent = ?1 ORDER BY created_at DESC LIMIT ?2",
                                   {std::string(intent), limit}, read_wrong_learning);
}

Result<std::vector<Learning>> LearningDb::get_top_learnings(std::int64_t limit) {
  return query_rows<Learning>(state_->db,
                              "SELECT id, category, intent, insight, confidence, use_count, source_query_id, "
                              "created_at FROM kb_learnings ORDER BY confidence DESC, use_count DESC LIMIT ?1",
                              {limit}, read_learning);
}

// Gives text in tagged sections, or "" when there is nothing to tell. A query that fails is
// treated like one without rows, so a caller can't see errors here. At most 5 learnings and 3
// mistakes are taken, and reading them leaves use_count as it is.
std::string LearningDb::build_learning_context(std::string_view intent) {
  std::string out;
  if (auto rows = get_learnings_for_intent(intent, 5); rows && !rows->empty()) {
    out += "\n<past-learnings>\n";
    for (const auto& row : *rows) out += "- [" + row.category + "] " + row.insight + "\n";
    out += "</past-learnings>\n";
  }
  if (auto rows = get_wrong_learnings_for_intent(intent, 3); rows && !rows->empty()) {
    out += "\n<avoid-these-mistakes>\n";
    for (const auto& row : *rows) out += "- WRONG: " + row.mistake + " → CORRECT: " + row.correction + "\n";
    out += "</avoid-these-mistakes>\n";
  }
  // The general learnings are a fallback: a single learning or mistake for the intent is enough to
  // leave them out.
  if (!out.empty()) return out;
  if (auto rows = get_top_learnings(3); rows && !rows->empty()) {
    out += "\n<general-learnings>\n";
    for (const auto& row : *rows) out += "- " + row.insight + "\n";
    out += "</general-learnings>\n";
  }
  return out;
}

Result<DbStats> LearningDb::stats() {
  // In this order; the first count that fails is the error.
  const char* const statements[] = {
      "SELECT COUNT(*) FROM kb_queries",
      "SELECT COUNT(*) FROM kb_learnings",
      "SELECT COUNT(*) FROM kb_wrong_learnings",
      "SELECT COUNT(*) FROM kb_feedback WHERE rating = 'positive'",
      "SELECT COUNT(*) FROM kb_feedback WHERE rating = 'negative'",
  };
  std::int64_t counts[5] = {};
  // The bound, the size of `counts` and the fields of DbStats all follow the list above by
  // position, so a new count has to be added to each of them. Ratings of 'corrected' enter neither
  // of the two feedback counts.
  for (std::size_t i = 0; i < 5; ++i) {
    auto n = count(state_->db, statements[i]);
    if (!n) return tl::make_unexpected(n.error());
    counts[i] = *n;
  }
  return DbStats{counts[0], counts[1], counts[2], counts[3], counts[4]};
}

// Returns the keys decrypted, the most recently updated first, so the result holds secrets in the
// clear and should not be logged.
Result<std::vector<SavedCredential>> LearningDb::load_all_credentials() {
  auto rows = query_rows<SavedCredential>(
      state_->db, "SELECT provider_name, env_var, api_key FROM cli_credentials ORDER BY updated_at DESC", {},
      [](const sql::Statement& st) {
        RowReader r(st);
        return r.finish(SavedCredential{r.text(0), r.text(1), r.text(2)});
      });
  if (!rows) return rows;
  for (auto& row : *rows) {
    auto plain = runtime::decrypt_secret(row.api_key);
    if (!plain) {
      // One key that can't be decrypted fails the whole list, so callers get either every
      // credential or none. The message names the provider, not the stored value.
      return fail(fmt::format("conversion error for the key of {}: {}", row.provider_name, plain.error().message));
    }
    row.api_key = std::move(*plain);
  }
  return rows;
}

std::size_t export_saved_credentials(const OpenOptions& options) {
  // Start-up runs this before every command: a user who never used the
  // learning database keeps no keys there, and gets no database made for it.
  const fs::path base = options.base_dir.empty() ? default_base_dir() : options.base_dir;
  std::error_code ec;
  // This form of exists doesn't throw: a path that can't be examined counts as absent.
  if (!fs::exists(base / "knowledge.db", ec)) return 0;
  auto db = LearningDb::open(options);
  // Failures to open or to read give 0, the same as having nothing to export, so a damaged
  // database doesn't stop the command that is starting.
  if (!db) return 0;
  auto saved = db->load_all_credentials();
  if (!saved) return 0;
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& row : *saved) {
    // A row without a key or without a variable name can't set anything. The others keep the order
    // of load_all_credentials, the most recently updated first.
    if (row.api_key.empty() || row.env_var.empty()) continue;
    entries.emplace_back(std::move(row.env_var), std::move(row.api_key));
  }
  return runtime::fill_env(entries);
}

}  // namespace learning
