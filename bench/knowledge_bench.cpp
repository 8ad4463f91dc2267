// The learning database at 100,000 rows: answer-cache look-ups and upserts
// per second, and the cost of the feedback LIKE scan, each beside a floor:
// the same statements on a raw SQLite connection of the same file, prepared
// once. The gap is what the store's own work costs (statement preparation,
// column checks, the Markdown copy of every stored answer).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "store/knowledge_db.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"

namespace {

namespace sql = support::sqlite;
using Clock = std::chrono::steady_clock;

// After fill, the question numbers 0 to kRows - 1 are in the cache, so a number from kRows up
// stands for a question not yet stored.
constexpr int kRows = 100'000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Prints the error and hands back a plain bool, so calls can be chained with || and the first
// failure ends the bench.
bool check(const sql::Result<void>& r, const char* what) {
  if (!r) std::fprintf(stderr, "[bench] %s: %s\n", what, r.error().message.c_str());
  return static_cast<bool>(r);
}

// Filling and looking up both take their key from here, so number i finds the row filled as i. It
// also runs inside the timed loops of both sides, which draws their ratio a little towards 1.
std::string hash_of(int i) { return learning::normalize_query_hash("question number " + std::to_string(i)); }

// Needs the tables to exist already. All 200,000 inserts share one transaction, since a commit for
// each would make the filling far slower.
bool fill(sql::Database& db) {
  if (!check(db.exec("BEGIN"), "begin")) return false;
  auto cache = db.prepare(
      "INSERT INTO kb_cache (query_hash, query_text, intent, response_json, answer_text, file_path, expires_at) "
      "VALUES (?1, ?2, 'general', ?3, '', '', datetime('now', '+7 days'))");
  auto feedback = db.prepare(
      "INSERT INTO kb_general_feedback (feedback_text, context_query, rating, created_at) VALUES (?1, ?2, 'neutral', "
      "datetime('now', ?3))");
  if (!cache || !feedback) return false;
  const std::string body(600, 'r');
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    cache->reset();
    if (!cache->bind_all({hash_of(i), "question number " + n, body}) || !cache->step()) return false;
    feedback->reset();
    // One comment in a thousand mentions the searched words.
    const std::string text = (i % 1000 == 0 ? "Meta Ads answer was vague " : "comment about topic ") + n;
    // Row i is dated i seconds back, so row 0 is the newest and row 99,999 nearly 28 hours old.
    // The newest five matches are rows 0, 1000, 2000, 3000 and 4000.
    if (!feedback->bind_all({text, "question " + n, "-" + n + " seconds"}) || !feedback->step()) return false;
  }
  return check(db.exec("COMMIT"), "commit");
}

// The rates are runs per second, but the ratio is store time over floor time: 2000 runs in 0.04 s
// against 0.02 s print 50000/s, 100000/s and 2.00x.
void report(const char* what, int n, double store_s, double floor_s) {
  std::printf("%-34s %10.0f/s %10.0f/s %8.2fx\n", what, n / store_s, n / floor_s, store_s / floor_s);
}

}  // namespace

int main() {
  auto dir = support::TempDir::create("tarvik-knowledge-bench");
  if (!dir) return 1;
  const auto base = dir->path() / ".tarvik";
  auto db = learning::LearningDb::open(learning::OpenOptions{base, {}});
  if (!db) {
    std::fprintf(stderr, "[bench] open: %s\n", db.error().message.c_str());
    return 1;
  }
  // Opened after the store, whose open creates the tables that fill writes to. With two
  // connections on one file, the timeout makes this one wait up to 5 s for a lock instead of
  // failing at once.
  auto raw = sql::Database::open(db->path().string());
  if (!raw || !check(raw->set_busy_timeout(5000), "busy") || !fill(*raw)) return 1;

  // The fixed seed repeats the same picks on every run. Store and floor draw on from one
  // generator, so they touch different rows.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kRows - 1);
  std::printf("%d rows in kb_cache and kb_general_feedback\n", kRows);
  std::printf("%-34s %12s %12s %9s\n", "operation", "store", "raw sqlite", "ratio");

  constexpr int kLookups = 2000;
  auto start = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    auto hit = db->cache_lookup(hash_of(pick(rng)));
    // The first test catches an error, the second a miss; every pick is below kRows, so a miss
    // means something is broken.
    if (!hit || !*hit) return 1;
  }
  // Taken before the floor's statements are prepared, so preparing them counts for neither side.
  const double lookup_s = seconds_since(start);
  auto select = raw->prepare(
      "SELECT query_hash, query_text, intent, response_json, answer_text, file_path, hit_count, created_at, "
      "expires_at FROM kb_cache WHERE query_hash = ?1");
  auto bump = raw->prepare("UPDATE kb_cache SET hit_count = hit_count + 1 WHERE query_hash = ?1");
  if (!select || !bump) return 1;
  start = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    const std::string h = hash_of(pick(rng));
    select->reset();
    if (!select->bind(1, h) || !select->step()) return 1;
    bump->reset();
    if (!bump->bind(1, h) || !bump->step()) return 1;
  }
  report("cache look-up (hit, +1 hit count)", kLookups, lookup_s, seconds_since(start));
  select->reset();  // ends the read it keeps open

  constexpr int kUpserts = 1000;
  const std::string body(600, 'u');
  start = Clock::now();
  for (int i = 0; i < kUpserts; ++i) {
    const int n = i % 2 == 0 ? pick(rng) : kRows + i;  // half existing rows, half new ones
    if (auto r = db->cache_store(hash_of(n), "question number " + std::to_string(n), "general", body, "", 7); !r) {
      std::fprintf(stderr, "[bench] cache_store: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  const double upsert_s = seconds_since(start);
  // On a known hash, excluded is the row offered and kb_cache the one stored: the answer columns
  // are replaced and the hit count goes up, while the question, intent and expiry stay.
  auto upsert = raw->prepare(
      "INSERT INTO kb_cache (query_hash, query_text, intent, response_json, answer_text, file_path, expires_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now', '+7 days')) ON CONFLICT(query_hash) DO UPDATE SET "
      "response_json = excluded.response_json, answer_text = excluded.answer_text, file_path = excluded.file_path, "
      "hit_count = kb_cache.hit_count + 1");
  if (!upsert) return 1;
  start = Clock::now();
  for (int i = 0; i < kUpserts; ++i) {
    // The store has just added 100,001 to 100,999 (odd i), so the floor's new rows start past
    // 200,000 to be real inserts too.
    const int n = i % 2 == 0 ? pick(rng) : 2 * kRows + i;
    upsert->reset();
    if (!upsert->bind_all({hash_of(n), "question number " + std::to_string(n), "general", body, "", "x.md"}) ||
        !upsert->step())
      return 1;
  }
  report("cache upsert (with .md copy)", kUpserts, upsert_s, seconds_since(start));

  constexpr int kScans = 50;
  auto scan = raw->prepare(
      "SELECT id, feedback_text, context_type, context_query, context_response, rating, created_at FROM "
      "kb_general_feedback WHERE LOWER(feedback_text) LIKE ?1 OR LOWER(context_query) LIKE ?1 ORDER BY created_at "
      "DESC LIMIT ?2");
  if (!scan) return 1;
  // A common question stops early on the newest-first index; one that
  // matches nothing reads every row.
  for (const char* query : {"Meta Ads", "no comment says this"}) {
    start = Clock::now();
    std::size_t found = 0;
    for (int i = 0; i < kScans; ++i) {
      auto rows = db->load_relevant_feedback(query, 5);
      if (!rows) return 1;
      found = rows->size();
    }
    const double scan_s = seconds_since(start);
    const std::string pattern = "%" + std::string(query) + "%";
    start = Clock::now();
    for (int i = 0; i < kScans; ++i) {
      scan->reset();
      // The pattern is lowered to match the LOWER() columns: "Meta Ads" becomes "%meta ads%".
      if (!scan->bind_all({support::ascii_lower(pattern), std::int64_t{5}}))
        return 1;
      // Rows are produced only as they are stepped to, so the loop must run through them for the
      // scan's cost to be counted.
      for (auto step = scan->step(); step && *step == sql::StepResult::Row; step = scan->step()) {
      }
    }
    report(found > 0 ? "feedback LIKE scan (5 found)" : "feedback LIKE scan (none found)", kScans, scan_s,
           seconds_since(start));
    std::printf("  (%.2f ms per scan through the store)\n", scan_s / kScans * 1000);
  }

  // Every command and every start of tarvik opens its own handle.
  constexpr int kOpens = 200;
  start = Clock::now();
  for (int i = 0; i < kOpens; ++i) {
    // The temporary handle is destroyed as soon as the condition is evaluated, so closing is timed
    // as well. db stays open meanwhile, so none of these is the last handle on the file.
    if (!learning::LearningDb::open(learning::OpenOptions{base, {}})) return 1;
  }
  std::printf("%-34s %10.0f/s\n", "open and close a handle", kOpens / seconds_since(start));

  start = Clock::now();
  for (int i = 0; i < kScans; ++i) (void)db->build_learning_context("general");
  std::printf("%-34s %10.0f/s\n", "learning context (empty tables)", kScans / seconds_since(start));
  return 0;
}
