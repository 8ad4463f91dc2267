// The server store's traffic for one turn (the caller's key checked, the
// session loaded and written back with the user's message, then written once
// more with the answer), turns per second beside a floor: the same
// statements on one raw SQLite connection of the same kind of file, in WAL
// with synchronous=NORMAL, prepared once. The gap is what the store's own
// work costs (borrowing a connection, the statement cache, column checks).
// `store_bench store` or `store_bench floor` runs one side only (for strace).
//
// `store_bench migrate [MEGABYTES]` (default 224) opens a store an older
// server kept, of that many megabytes of sessions, which moves them to this
// build's layout: its time beside its floor, a copy of the store's file
// written to disk (every row is read and written once, where SQLite writes
// each page to its log and again into the file; goal: at most 20x), and the
// store's size while open after beside before (goal: at most 1.10x). The
// same store moved in one commit, as the open once did, is shown beside it
// (4x the size, and slower).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "store/server_store.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"

namespace {

namespace sql = support::sqlite;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 5'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

server_store::SessionRow session_row(const std::string& json, std::uint64_t now) {
  server_store::SessionRow row;
  row.id = "session-1";
  row.user_id = "owner";
  row.conversation_id = "conversation-1";
  row.created_at = 1;
  row.updated_at = now;
  row.model = "model";
  row.cwd = "/work";
  row.status = "running";
  row.message_count = 2;
  row.session_json = json;
  return row;
}

// The store's file with its user, key and session.
std::optional<server_store::ServerStore> set_up(const std::filesystem::path& path, const std::string& json) {
  auto store = server_store::ServerStore::open(path);
  if (!store) {
    std::fprintf(stderr, "[bench] open: %s\n", store.error().message.c_str());
    return std::nullopt;
  }
  if (!store->ensure_user("owner") || !store->issue_user_key("owner", "owner", "key-1") ||
      !store->store_session(session_row(json, 1))) {
    std::fprintf(stderr, "[bench] set-up failed\n");
    return std::nullopt;
  }
  return std::move(*store);
}

double store_turns(const std::filesystem::path& path, const std::string& json) {
  auto store = set_up(path, json);
  if (!store) return 0;
  const auto start = Clock::now();
  for (int i = 0; i < kTurns; ++i) {
    auto user = store->authenticate("key-1");
    auto loaded = store->load_session("owner", "session-1");
    if (!user || !*user || !loaded || !*loaded) return 0;
    auto row = std::move(**loaded);
    row.status = "running";
    if (!store->store_session(row)) return 0;
    row.status = "idle";
    if (!store->update_session(row)) return 0;
  }
  return seconds_since(start);
}

bool step(sql::Statement& st, const std::vector<sql::Value>& values) {
  st.reset();
  if (!st.bind_all(values)) return false;
  return static_cast<bool>(st.step());
}

double floor_turns(const std::filesystem::path& path, const std::string& json) {
  // The store's own file, schema and rows, so both sides read and write the
  // same pages.
  if (!set_up(path, json)) return 0;
  auto db = sql::Database::open(path.string());
  if (!db || !db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;")) return 0;
  auto auth = db->prepare("SELECT id, display_name, created_at FROM server_users WHERE api_key_hash = ?1");
  auto load = db->prepare(
      "SELECT id, user_id, conversation_id, created_at, updated_at, model, cwd, system_prompt, status, "
      "session_json, message_count FROM server_sessions WHERE user_id = ?1 AND id = ?2");
  auto upsert = db->prepare(
      "INSERT INTO server_sessions (id, user_id, conversation_id, created_at, updated_at, model, cwd, "
      "system_prompt, status, message_count, session_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11) ON CONFLICT(id) DO UPDATE SET user_id = excluded.user_id, conversation_id = "
      "excluded.conversation_id, updated_at = excluded.updated_at, model = excluded.model, cwd = "
      "excluded.cwd, system_prompt = excluded.system_prompt, status = excluded.status, message_count = "
      "excluded.message_count, session_json = excluded.session_json");
  auto update = db->prepare(
      "UPDATE server_sessions SET conversation_id = ?3, updated_at = ?5, model = ?6, cwd = ?7, "
      "system_prompt = ?8, status = ?9, message_count = ?10, session_json = ?11 WHERE id = ?1 AND user_id = ?2");
  if (!auth || !load || !upsert || !update) return 0;
  const std::string hash = server_store::hash_api_key("key-1");
  const auto start = Clock::now();
  for (int i = 0; i < kTurns; ++i) {
    if (!step(*auth, {hash})) return 0;
    if (!step(*load, {std::string("owner"), std::string("session-1")})) return 0;
    const std::string loaded = load->column_text(9);
    // A statement left active keeps its transaction open, which would fold
    // the two writes below into one commit.
    load->reset();
    auth->reset();
    // The values the store's turn writes, statuses and all: a row written
    // back unchanged in size is patched in place, one of another size is
    // written whole.
    std::vector<sql::Value> row = {std::string("session-1"), std::string("owner"), std::string("conversation-1"),
                                   std::int64_t{1},          std::int64_t{1},      std::string("model"),
                                   std::string("/work"),     std::string(),        std::string("running"),
                                   std::int64_t{2},          loaded};
    if (!step(*upsert, row)) return 0;
    upsert->reset();
    row[8] = std::string("idle");
    if (!step(*update, row)) return 0;
    update->reset();
  }
  return seconds_since(start);
}

// The store's file and log together.
std::uint64_t store_size(const std::filesystem::path& path) {
  std::uint64_t bytes = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path.string() + suffix, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

// The sum of a session's sizes as an older server counted them.
std::string older_size_sum(const char* row) {
  std::string sum = "64";
  for (const char* column : {"id", "user_id", "conversation_id", "model", "cwd", "system_prompt", "status",
                             "session_json"}) {
    sum += std::string(" + length(CAST(") + row + "." + column + " AS BLOB))";
  }
  return sum;
}

// A store as an older server kept it: the conversation before the columns
// a listing reads, the sizes in a table of their own kept by triggers, and
// `megabytes` of sessions of 20 to 400 KiB among 20 tenants.
bool make_older_store(const std::filesystem::path& path, int megabytes) {
  std::filesystem::create_directories(path.parent_path());
  auto db = sql::Database::open(path.string());
  if (!db) return false;
  const std::string sum = older_size_sum("new");
  const std::string schema =
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE server_users (id TEXT PRIMARY KEY, display_name TEXT NOT NULL DEFAULT '', api_key_hash TEXT "
      "NOT NULL UNIQUE, api_key_preview TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
      "CREATE TABLE server_provider_credentials (user_id TEXT NOT NULL, provider TEXT NOT NULL, api_key TEXT NOT "
      "NULL DEFAULT '', auth_token TEXT NOT NULL DEFAULT '', base_url TEXT NOT NULL DEFAULT '', auth_method TEXT "
      "NOT NULL DEFAULT 'api_key', settings_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL, PRIMARY KEY(user_id, provider), FOREIGN KEY(user_id) REFERENCES "
      "server_users(id) ON DELETE CASCADE);"
      "CREATE TABLE server_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, conversation_id TEXT NOT NULL "
      "DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, model TEXT NOT NULL, cwd TEXT NOT "
      "NULL, system_prompt TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'idle', message_count INTEGER "
      "NOT NULL DEFAULT 0, session_json TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 0, FOREIGN KEY(user_id) "
      "REFERENCES server_users(id) ON DELETE CASCADE);"
      "CREATE INDEX idx_server_users_hash ON server_users(api_key_hash);"
      "CREATE INDEX idx_server_sessions_user ON server_sessions(user_id, updated_at DESC);"
      "CREATE INDEX idx_server_provider_creds_user ON server_provider_credentials(user_id);"
      "CREATE TABLE server_session_bytes (session_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, bytes INTEGER NOT "
      "NULL) WITHOUT ROWID;"
      "CREATE INDEX idx_server_session_bytes_user ON server_session_bytes(user_id, bytes);"
      "CREATE TRIGGER server_session_bytes_insert AFTER INSERT ON server_sessions BEGIN"
      " INSERT OR REPLACE INTO server_session_bytes (session_id, user_id, bytes) VALUES (new.id, new.user_id, " +
      sum +
      "); END;"
      "CREATE TRIGGER server_session_bytes_delete AFTER DELETE ON server_sessions BEGIN"
      " DELETE FROM server_session_bytes WHERE session_id = old.id; END;";
  if (!db->exec(schema)) return false;
  if (!db->exec("BEGIN")) return false;
  auto user = db->prepare("INSERT INTO server_users VALUES (?1, ?1, ?2, '', 1, 1)");
  if (!user) return false;
  for (int t = 0; t < 20; ++t) {
    const std::string id = "tenant-" + std::to_string(t);
    user->reset();
    if (!user->bind_all({id, "tenant:" + id}) || !user->step()) return false;
  }
  auto insert = db->prepare(
      "INSERT INTO server_sessions (id, user_id, conversation_id, created_at, updated_at, model, cwd, "
      "system_prompt, status, message_count, session_json, revision) VALUES (?1, ?2, 'c', ?3, ?3, 'model', '/w', "
      "'', 'idle', 12, ?4, 1)");
  if (!insert) return false;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> kib(20, 400);
  const std::uint64_t target = static_cast<std::uint64_t>(megabytes) * 1024 * 1024;
  std::uint64_t written = 0;
  for (int i = 0; written < target; ++i) {
    std::string json = R"({"version":1,"messages":[{"role":"user","blocks":[{"type":"text","text":")";
    json += std::string(static_cast<std::size_t>(kib(random)) * 1024, static_cast<char>('a' + i % 26));
    json += R"("}]}]})";
    written += json.size();
    insert->reset();
    if (!insert->bind_all({"session-" + std::to_string(i), "tenant-" + std::to_string(i % 20),
                           std::int64_t{1000 + i}, json}) ||
        !insert->step()) {
      return false;
    }
  }
  insert->reset();
  user->reset();
  return static_cast<bool>(db->exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);"));
}

// The floor: the store's file read and written once, to disk.
double copy_to_disk(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto start = Clock::now();
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return 0;
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ::fdatasync(fd);
  ::close(fd);
  return seconds_since(start);
}

// As the open once moved the sessions: a copy of the table in one commit.
// Its seconds, and the store's size while it is still open (as a server
// keeps it).
std::pair<double, std::uint64_t> move_in_one_commit(const std::filesystem::path& path) {
  const auto start = Clock::now();
  auto db = sql::Database::open(path.string());
  if (!db) return {0, 0};
  const std::string steps =
      "PRAGMA foreign_keys = OFF; PRAGMA synchronous = NORMAL; BEGIN IMMEDIATE;"
      "DROP TABLE server_session_bytes;"
      "CREATE TABLE server_sessions_laid_out (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, conversation_id TEXT NOT "
      "NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, model TEXT NOT NULL, status TEXT "
      "NOT NULL DEFAULT 'idle', message_count INTEGER NOT NULL DEFAULT 0, revision INTEGER NOT NULL DEFAULT 0, "
      "bytes INTEGER NOT NULL DEFAULT 0, cwd TEXT NOT NULL, system_prompt TEXT NOT NULL DEFAULT '', session_json "
      "TEXT NOT NULL, FOREIGN KEY(user_id) REFERENCES server_users(id) ON DELETE CASCADE);"
      "INSERT INTO server_sessions_laid_out (id, user_id, conversation_id, created_at, updated_at, model, status, "
      "message_count, revision, cwd, system_prompt, session_json, bytes) SELECT id, user_id, conversation_id, "
      "created_at, updated_at, model, status, message_count, revision, cwd, system_prompt, session_json, " +
      older_size_sum("server_sessions") +
      " FROM server_sessions;"
      "DROP TABLE server_sessions;"
      "ALTER TABLE server_sessions_laid_out RENAME TO server_sessions;"
      "CREATE INDEX idx_server_sessions_user ON server_sessions(user_id, updated_at DESC);"
      "COMMIT; PRAGMA wal_checkpoint(PASSIVE);";
  if (!db->exec(steps)) return {0, 0};
  return {seconds_since(start), store_size(path)};
}

int migrate(int megabytes) {
  auto dir = support::make_private_temp_dir("store-bench-migrate");
  if (!dir) return 1;
  const auto path = *dir / "home" / "knowledge.db";
  const auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
  };
  if (!make_older_store(path, megabytes)) {
    std::fprintf(stderr, "[bench] could not make the older store\n");
    cleanup();
    return 1;
  }
  const std::uint64_t before = store_size(path);
  const double copy_s = copy_to_disk(path, *dir / "copy.db");
  const auto one_commit = *dir / "one-commit" / "knowledge.db";
  std::filesystem::create_directories(one_commit.parent_path());
  std::error_code ec;
  std::filesystem::copy_file(path, one_commit, ec);
  std::filesystem::remove(*dir / "copy.db", ec);

  const auto start = Clock::now();
  auto store = server_store::ServerStore::open(path);
  const double move_s = seconds_since(start);
  if (!store) {
    std::fprintf(stderr, "[bench] open: %s\n", store.error().message.c_str());
    cleanup();
    return 1;
  }
  const std::uint64_t after = store_size(path);
  const auto [one_commit_s, one_commit_after] = move_in_one_commit(one_commit);
  cleanup();
  if (copy_s <= 0 || one_commit_s <= 0) {
    std::fprintf(stderr, "[bench] a run failed\n");
    return 1;
  }
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); };
  std::printf("older store of %.0f MiB moved to this build's layout\n", mib(before));
  std::printf("%-30s %10s %10s %9s %s\n", "", "moved", "floor", "ratio", "(floor; goal)");
  std::printf("%-30s %9.2fs %9.2fs %8.2fx %s\n", "time, in place", move_s, copy_s, move_s / copy_s,
              "(a copy of the file to disk; goal <= 20x)");
  std::printf("%-30s %8.0fMiB %8.0fMiB %8.2fx %s\n", "size after, in place", mib(after), mib(before),
              static_cast<double>(after) / static_cast<double>(before), "(the store before; goal <= 1.10x)");
  std::printf("%-30s %9.2fs %9.2fs %8.2fx\n", "time, one commit (as before)", one_commit_s, copy_s,
              one_commit_s / copy_s);
  std::printf("%-30s %8.0fMiB %8.0fMiB %8.2fx\n", "size after, one commit", mib(one_commit_after), mib(before),
              static_cast<double>(one_commit_after) / static_cast<double>(before));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "migrate") return migrate(argc > 2 ? std::atoi(argv[2]) : 224);
  auto dir = support::make_private_temp_dir("store-bench");
  if (!dir) return 1;
  // A conversation of a few turns: about 8 KiB of JSON.
  std::string json = R"({"version":1,"messages":[)";
  for (int i = 0; i < 20; ++i) json += std::string(i ? "," : "") + R"({"role":"user","blocks":[{"type":"text","text":")" + std::string(360, 'x') + R"("}]})";
  json += "]}";
  const double floor_s = only == "store" ? 1 : floor_turns(*dir / "floor" / "knowledge.db", json);
  const double store_s = only == "floor" ? 1 : store_turns(*dir / "store" / "knowledge.db", json);
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (store_s <= 0 || floor_s <= 0) {
    std::fprintf(stderr, "[bench] a run failed\n");
    return 1;
  }
  std::printf("%-34s %12s %12s %9s\n", "operation", "store", "raw sqlite", "ratio");
  std::printf("%-34s %10.0f/s %10.0f/s %8.2fx\n", "turn (auth, load, 2 writes)", kTurns / store_s, kTurns / floor_s,
              store_s / floor_s);
  return 0;
}
