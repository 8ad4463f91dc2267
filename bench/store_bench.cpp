// The server store's traffic for one turn (the caller's key checked, the
// session loaded and written back with the user's message, then written once
// more with the answer), turns per second beside a floor: the same
// statements on one raw SQLite connection of the same kind of file, in WAL
// with synchronous=NORMAL, prepared once. The gap is what the store's own
// work costs (borrowing a connection, the statement cache, column checks).
// `store_bench store` or `store_bench floor` runs one side only (for strace).
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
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
