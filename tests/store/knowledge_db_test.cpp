/*
 * Exercises the learning store on real files in a temporary folder. Most tests open the store
 * through the fixture, call its methods, and use a second, plain SQLite connection to plant rows
 * the store did not write or to see what it left on disk. The fixture sets the encryption key
 * before any store is opened, because opening already encrypts credentials. The last two tests
 * fork child processes, to check opening at the same moment and recovery after a kill; the
 * children report through exit codes and pipes.
 */
#include "store/knowledge_db.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "config/secret_store.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"

namespace learning {
namespace {

namespace fs = std::filesystem;
namespace sql = support::sqlite;
using namespace std::chrono_literals;

// Another program's view of the file, through a connection of its own.
sql::Database raw(const fs::path& path) {
  auto db = sql::Database::open(path.string());
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

// Returns the first column of the first row as text. Failures come back as text as well, so a
// comparison fails with the reason in its output, and a test can check for an SQL NULL by
// comparing with "NULL".
std::string scalar(sql::Database& db, const std::string& query) {
  auto st = db.prepare(query);
  if (!st) return "prepare: " + st.error().message;
  auto step = st->step();
  if (!step || *step != sql::StepResult::Row) return "no row";
  if (st->column_is_null(0)) return "NULL";
  return st->column_text(0);
}

// ASSERT_TRUE needs a void function. When it fails it leaves only this helper: the calling test
// goes on with the failure recorded.
void exec(sql::Database& db, const std::string& statements) {
  auto r = db.exec(statements);
  ASSERT_TRUE(r) << r.error().message;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // A missing file gives 0, which no mode check in these tests accepts.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class LearningDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-learning-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    // The key the credential rows are encrypted under, never the user's.
    env_.set("TARVIK_SECRET_KEY", "learning-db-test-key");
  }
  // SetUp creates neither this folder nor its parent "home", so a test that opens the store first
  // also relies on open making the whole path.
  fs::path base() const { return dir_->path() / "home" / ".tarvik"; }
  fs::path db_path() const { return base() / "knowledge.db"; }
  LearningDb open_db(std::function<std::int64_t()> clock = {}) const {
    auto db = LearningDb::open(OpenOptions{base(), std::move(clock)});
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }
  std::optional<support::TempDir> dir_;
  runtime::EnvOverride env_;
};

TEST(QueryHash, MatchesTheReferenceAndFoldsCaseAndSurroundingSpace) {
  // A pinned value: cached rows are looked up by this hash, so a different result for the same
  // question would leave the rows already on disk unfound.
  EXPECT_EQ(normalize_query_hash("abc"), "ef09e0f4895a251d");
  struct Case {
    const char* a;
    const char* b;
  };
  // The three pairs cover ASCII case and white space, letters outside ASCII (Ä and ä), and Unicode
  // spaces at the ends (U+00A0 and U+2003).
  for (const Case& c : {Case{"abc", "  ABC \n\t"}, Case{"Ärger über Öl", "ärger ÜBER öl"},
                        Case{"\u00a0How to X\u2003", "how to x"}}) {
    EXPECT_EQ(normalize_query_hash(c.a), normalize_query_hash(c.b)) << c.a;
  }
  EXPECT_NE(normalize_query_hash("a b"), normalize_query_hash("ab"));
  // Inner white space and inner case are part of the question.
  for (const char* q : {"", " ", "x", "a much longer question that spans several sixty-four bit blocks"}) {
    // Each input, even the empty one, must give exactly 16 lower-case hex digits, so a hash with
    // leading zeros has to keep them.
    const std::string h = normalize_query_hash(q);
    EXPECT_EQ(h.size(), 16u) << q;
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}

TEST(TimeText, CountsLeapYearsLikeTheCalendar) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // A time before 1970 is held at the epoch. 2000 is divisible by 400 and has a 29 February; 2100
  // is divisible by 100 but not by 400, so its 1 March comes one day after 28 February.
  for (const Case& c : {Case{-5, "1970-01-01 00:00:00"}, Case{0, "1970-01-01 00:00:00"},
                        Case{951868799, "2000-02-29 23:59:59"}, Case{4107542400, "2100-03-01 00:00:00"},
                        Case{1798718401, "2026-12-31 12:00:01"}}) {
    EXPECT_EQ(time_text(c.seconds), c.text) << c.seconds;
  }
  // The same shape SQLite writes for datetime('now').
  auto db = sql::Database::open(":memory:");
  ASSERT_TRUE(db);
  // SQLite's clock is read between two of the store's own readings, since the second may turn
  // between calls and equality would then fail. Comparing as strings works because the text has a
  // fixed width and runs from year to second. SQLite's text is in UTC, so the store's must be too.
  const std::string before = chrono_now_str();
  const std::string sqlite_now = scalar(*db, "SELECT datetime('now')");
  const std::string after = chrono_now_str();
  EXPECT_LE(before, sqlite_now);
  EXPECT_LE(sqlite_now, after);
}

TEST(DefaultBaseDir, PrefersUserProfileThenHomeThenTheWorkingDirectory) {
  runtime::EnvOverride env;
  // The variables are taken away one at a time, so each step shows the next fallback. The last one
  // is a relative path.
  env.set("USERPROFILE", "/profile").set("HOME", "/home/u");
  EXPECT_EQ(default_base_dir(), fs::path("/profile/.tarvik"));
  env.unset("USERPROFILE");
  EXPECT_EQ(default_base_dir(), fs::path("/home/u/.tarvik"));
  env.unset("HOME");
  EXPECT_EQ(default_base_dir(), fs::path(".tarvik"));
}

TEST_F(LearningDbTest, CreatesTheNineTablesAndEighteenIndexesPrivately) {
  // Under this mask, files and folders made with the usual default modes would end up as 0644 and
  // 0755, so the private modes checked below have to come from the store itself.
  const mode_t old_mask = ::umask(022);
  {
    auto db = open_db();
    // Storing an answer also makes the "knowledge" folder and the h1.md copy whose modes are
    // checked at the end.
    ASSERT_TRUE(db.cache_store("h1", "q", "general", "{}", "", 7));
  }
  ::umask(old_mask);
  {
    auto again = open_db();  // a second open changes nothing
  }
  auto db = raw(db_path());
  // Ordering by rowid lists the tables as they were created, so this pins their order as well as
  // their names. Names starting with sqlite_ belong to SQLite.
  EXPECT_EQ(scalar(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                       "AND name NOT LIKE 'sqlite_%' ORDER BY rowid)"),
            "cli_credentials,kb_queries,kb_feedback,kb_learnings,kb_wrong_learnings,kb_cache,kb_general_feedback,"
            "connected_apps,app_tools");
  // The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY constraints have no sql text;
  // the filter leaves them out.
  EXPECT_EQ(scalar(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' "
                       "AND sql IS NOT NULL ORDER BY rowid)"),
            "idx_connected_apps_name,idx_app_tools_app,idx_general_feedback_type,idx_general_feedback_created,"
            "idx_cache_hash,idx_cache_expires,idx_creds_provider,idx_creds_env_var,idx_queries_intent,"
            "idx_queries_created,idx_queries_session,idx_feedback_query,idx_feedback_rating,idx_learnings_intent,"
            "idx_learnings_category,idx_learnings_confidence,idx_wrong_intent,idx_wrong_category");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql LIKE 'CREATE UNIQUE%'"), "2");
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(mode_of(base()), 0700u);
  EXPECT_EQ(mode_of(db_path()), 0600u);
  // The log is there to look at because `db` is still open and has read the file. SQLite creates a
  // log with the mode of its database file, so this depends on the check before it.
  EXPECT_EQ(mode_of(fs::path(db_path().string() + "-wal")), 0600u);
  EXPECT_EQ(mode_of(base() / "knowledge"), 0700u);
  EXPECT_EQ(mode_of(base() / "knowledge" / "h1.md"), 0600u);
}

TEST_F(LearningDbTest, AFileThatIsNotADatabaseFailsToOpen) {
  fs::create_directories(base());
  // SQLite does not read a file's header until the first statement needs it. The store's open must
  // therefore get as far as using the file, and pass on SQLite's code when that fails.
  ASSERT_TRUE(support::write_file_atomic(db_path(), std::string(4096, 'x')));
  auto db = LearningDb::open(OpenOptions{base(), {}});
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().sqlite_code, 0);
}

TEST_F(LearningDbTest, CacheHitsCountFromBeforeTheLookupAndUpsertKeepsTheFirstQuestion) {
  auto db = open_db();
  const std::string hash = normalize_query_hash("How to \"X\"?");
  ASSERT_TRUE(db.cache_store(hash, "How to \"X\"?", "procedural", "{\"a\":1}", "first", 7));

  auto first = db.cache_lookup(hash);
  ASSERT_TRUE(first && *first);
  // A lookup returns the count as it stood before that lookup raised it. Here the row goes 0, 1, 2
  // with the two lookups and 3 with the second store, so the third lookup returns 3.
  EXPECT_EQ((*first)->hit_count, 0);
  EXPECT_EQ((*first)->query_text, "How to \"X\"?");
  EXPECT_EQ((*first)->response_json, "{\"a\":1}");
  ASSERT_TRUE((*first)->expires_at);
  EXPECT_EQ((*first)->file_path, (base() / "knowledge" / (hash + ".md")).string());
  auto second = db.cache_lookup(hash);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->hit_count, 1);

  // Storing under a known hash replaces the response and the answer but keeps the first question,
  // intent, creation time and expiry. The 0 days given here would mean no expiry for a new row,
  // yet the old expiry stays.
  ASSERT_TRUE(db.cache_store(hash, "how to \"x\"?", "general", "{\"b\":2}", "second", 0));
  auto third = db.cache_lookup(hash);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->hit_count, 3);  // two lookups and one upsert
  EXPECT_EQ((*third)->query_text, "How to \"X\"?");
  EXPECT_EQ((*third)->intent, "procedural");
  EXPECT_EQ((*third)->response_json, "{\"b\":2}");
  EXPECT_EQ((*third)->answer_text, "second");
  EXPECT_EQ((*third)->created_at, (*first)->created_at);
  EXPECT_EQ((*third)->expires_at, (*first)->expires_at);

  // The copy's question keeps its quotes readable in the front matter.
  auto copy = support::read_file(base() / "knowledge" / (hash + ".md"));
  ASSERT_TRUE(copy && *copy);
  const std::string& text = **copy;
  // Unlike the row, the copy carries the question and intent of the latest store. The rfind from
  // position 0 tests for a prefix, which ends before the time because that varies.
  EXPECT_EQ(text.rfind("---\nquery: \"how to \\\"x\\\"?\"\nintent: general\ncached_at: ", 0), 0u) << text;
  EXPECT_NE(text.find("\n---\n\n## Answer\n\nsecond\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  // A miss is a successful result holding nothing, so callers have to check both layers.
  auto none = db.cache_lookup("0000000000000000");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(LearningDbTest, ARowExpiresOnlyAfterItsExpiryAndIsDeletedThen) {
  std::int64_t now = 1798718401;
  // The clock captures `now` by reference, so changing the variable below moves the store's time.
  auto db = open_db([&] { return now; });
  ASSERT_TRUE(db.cache_store("old", "q", "general", "{}", "", 7));
  ASSERT_TRUE(db.cache_store("forever", "q2", "general", "{}", "", 0));
  {
    auto other = raw(db_path());
    // Moves the expiry from seven days ahead to the current second, so the next two lookups fall
    // on either side of the limit: at `now` the row is still served, at `now` + 1 it is not.
    exec(other, "UPDATE kb_cache SET expires_at = '" + time_text(now) + "' WHERE query_hash = 'old'");
    EXPECT_EQ(scalar(other, "SELECT expires_at FROM kb_cache WHERE query_hash = 'forever'"), "NULL");
  }
  auto same_second = db.cache_lookup("old");
  ASSERT_TRUE(same_second);
  EXPECT_TRUE(*same_second);
  now += 1;
  auto later = db.cache_lookup("old");
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  // The lookup that found the row expired has also deleted it. Its Markdown copy stays on disk.
  auto other = raw(db_path());
  EXPECT_EQ(scalar(other, "SELECT count(*) FROM kb_cache WHERE query_hash = 'old'"), "0");
  EXPECT_TRUE(fs::exists(base() / "knowledge" / "old.md"));
  now += 10LL * 365 * 86400;
  auto forever = db.cache_lookup("forever");
  ASSERT_TRUE(forever);
  EXPECT_TRUE(*forever);
}

TEST_F(LearningDbTest, LearningContextPrefersTheIntentsOwnBlocks) {
  auto db = open_db();
  EXPECT_EQ(db.build_learning_context("procedural"), "");
  auto other = raw(db_path());
  // Confidence decides the order: 2, 0.9, 0.5. The use count of 9 does not lift 'test creatives'
  // above 'budget first'. The source ids are given as 0 because a NULL there makes reading the
  // list fail, as shown further down.
  exec(other,
       "INSERT INTO kb_learnings (category, intent, insight, confidence, use_count, source_query_id) VALUES"
       " ('ads', 'strategic', 'budget first', 0.9, 1, 0),"
       " ('ads', 'strategic', 'test creatives', 0.5, 9, 0),"
       " ('seo', 'factual', 'cite sources', 2, 0, 0);");
  // Nothing of its own: the best learnings of any intent.
  EXPECT_EQ(db.build_learning_context("procedural"),
            "\n<general-learnings>\n- cite sources\n- budget first\n- test creatives\n</general-learnings>\n");
  exec(other, "INSERT INTO kb_wrong_learnings (category, intent, mistake, correction, source_query_id) VALUES"
              " ('ads', 'strategic', 'ROI = cost/revenue', 'ROI = revenue/cost', 0);");
  // Once the intent has learnings of its own, the general block is gone, so 'cite sources' no
  // longer appears, and the lines carry their category.
  EXPECT_EQ(db.build_learning_context("strategic"),
            "\n<past-learnings>\n- [ads] budget first\n- [ads] test creatives\n</past-learnings>\n"
            "\n<avoid-these-mistakes>\n- WRONG: ROI = cost/revenue → CORRECT: ROI = revenue/cost\n"
            "</avoid-these-mistakes>\n");
  // A row another program left incomplete drops its list, not the others.
  exec(other, "INSERT INTO kb_learnings (category, intent, insight, source_query_id) VALUES"
              " ('ads', 'strategic', 'orphan', NULL);");
  // Asked for directly, the list reports the error. The context builder instead leaves that block
  // out and still returns the mistakes.
  EXPECT_FALSE(db.get_learnings_for_intent("strategic", 5));
  EXPECT_EQ(db.build_learning_context("strategic"),
            "\n<avoid-these-mistakes>\n- WRONG: ROI = cost/revenue → CORRECT: ROI = revenue/cost\n"
            "</avoid-these-mistakes>\n");
}

TEST_F(LearningDbTest, FeedbackIsFoundByItsWordsNewestFirst) {
  auto db = open_db();
  auto other = raw(db_path());
  // The creation times differ from the order of insertion, so the result shows which one sorts the
  // rows. The newest row matches nothing and must not appear.
  exec(other, "INSERT INTO kb_general_feedback (feedback_text, context_query, rating, created_at) VALUES"
              " ('Meta Ads need numbers', '', 'negative', '2026-01-01 00:00:00'),"
              " ('great meta ads answer', '', 'positive', '2026-01-03 00:00:00'),"
              " ('unrelated', 'how to run META ADS', 'neutral', '2026-01-02 00:00:00'),"
              " ('nothing here', '', 'neutral', '2026-01-04 00:00:00');");
  // The search text is trimmed and its case ignored, and it is looked for in both columns:
  // 'unrelated' is found only through its context query.
  auto rows = db.load_relevant_feedback("  META ads\n", 5);
  ASSERT_TRUE(rows) << rows.error().message;
  std::vector<std::string> texts;
  for (const auto& row : *rows) texts.push_back(row.feedback_text);
  EXPECT_EQ(texts, (std::vector<std::string>{"great meta ads answer", "unrelated", "Meta Ads need numbers"}));
  // The limit applies after sorting, so the one row returned is the newest match.
  auto limited = db.load_relevant_feedback("meta ads", 1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ(limited->front().rating, "positive");
  auto wildcard = db.load_relevant_feedback("meta_ads", 5);  // _ matches the blank
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(wildcard->size(), 3u);

  auto id = db.save_general_feedback("good job", "response", std::nullopt, "the answer", "positive");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 5);
  auto total = db.general_feedback_count();
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 5);
  // In SQL, joining text with NULL gives NULL, so this result also proves that the missing context
  // query was stored as an empty string.
  EXPECT_EQ(scalar(other, "SELECT context_query || '|' || context_response FROM kb_general_feedback WHERE id = 5"),
            "|the answer");
  // A NULL where text is expected fails the read instead of passing as "".
  exec(other, "INSERT INTO kb_general_feedback (feedback_text, context_query) VALUES ('meta ads', NULL);");
  EXPECT_FALSE(db.load_relevant_feedback("meta ads", 5));
}

TEST_F(LearningDbTest, StatsCountQueriesLearningsMistakesAndRatings) {
  auto db = open_db();
  auto q = db.record_query("how to X", "procedural", 1, "preview", "");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, 1);
  auto other = raw(db_path());
  // The feedback rows point at query 1, the id just returned. 'corrected' counts as neither thumb,
  // so four ratings show as 2 and 1.
  exec(other,
       "INSERT INTO kb_feedback (query_id, rating) VALUES (1, 'positive'), (1, 'positive'), (1, 'negative'),"
       " (1, 'corrected');"
       "INSERT INTO kb_learnings (category, intent, insight, source_query_id) VALUES ('c', 'general', 'i', 1);");
  auto stats = db.stats();
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats_text(*stats), "Knowledge DB: 1 queries, 1 learnings, 0 mistakes, 2 👍 / 1 👎");
  EXPECT_EQ(scalar(other, "SELECT query || '|' || intent || '|' || kb_results_count || '|' || response_preview "
                          "FROM kb_queries"),
            "how to X|procedural|1|preview");
}

TEST_F(LearningDbTest, ConnectedAppsUpsertAndRemoveWithTheirTools) {
  auto db = open_db();
  ASSERT_TRUE(db.save_connected_app("gmail", "pending", std::nullopt));
  // The second save of the same name updates its row: the list below holds two apps, not three.
  ASSERT_TRUE(db.save_connected_app("gmail", "active", "entity-1"));
  ASSERT_TRUE(db.save_connected_app("slack", "pending", std::nullopt));
  auto gmail = db.get_connected_app("gmail");
  ASSERT_TRUE(gmail && *gmail);
  EXPECT_EQ((*gmail)->status, "active");
  EXPECT_EQ((*gmail)->composio_entity_id, "entity-1");
  auto all = db.list_connected_apps();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto other = raw(db_path());
  // The 'ghost' tool belongs to no connected app; it is there for the second removal below.
  exec(other, "INSERT INTO app_tools (app_name, tool_name, description, enabled) VALUES"
              " ('gmail', 'send', 'Send mail', 1), ('gmail', 'archive', '', 0), ('ghost', 'x', '', 1);");
  auto tools = db.list_app_tools("gmail");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  // 'archive' was inserted after 'send' but is listed before it. Disabled tools are listed too,
  // with their flag.
  EXPECT_EQ((*tools)[0].tool_name, "archive");
  EXPECT_FALSE((*tools)[0].enabled);
  EXPECT_TRUE((*tools)[1].enabled);

  auto removed = db.remove_connected_app("gmail");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // The result says whether an app was removed, and there was none. The tools under that name are
  // deleted all the same, which is why the count below is 0 and not 1.
  auto ghost = db.remove_connected_app("ghost");
  ASSERT_TRUE(ghost);
  EXPECT_FALSE(*ghost);
  EXPECT_EQ(scalar(other, "SELECT count(*) FROM app_tools"), "0");
  auto gone = db.get_connected_app("gmail");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(LearningDbTest, PlainCredentialsAreEncryptedAtOpenAndExportedUnlessSet) {
  {
    // This first open only creates the tables, so that the next block can plant rows in plain
    // text. It is the later open that must encrypt them.
    auto db = open_db();
  }
  {
    auto other = raw(db_path());
    exec(other,
         "INSERT INTO cli_credentials (provider_name, env_var, api_key, oauth_refresh, updated_at) VALUES"
         " ('alpha', 'TARVIK_LDB_TEST_A', 'plain-a', '', '2020-01-01 00:00:00'),"
         " ('beta', 'TARVIK_LDB_TEST_B', 'plain-b', 'refresh-b', '2020-01-02 00:00:00'),"
         " ('empty', 'TARVIK_LDB_TEST_E', '', '', '2020-01-03 00:00:00');");
  }
  ::setenv("TARVIK_LDB_TEST_B", "from-shell", 1);
  ::unsetenv("TARVIK_LDB_TEST_A");
  ::unsetenv("TARVIK_LDB_TEST_E");
  {
    auto db = open_db();
    auto other = raw(db_path());
    EXPECT_TRUE(runtime::is_encrypted_secret(
        scalar(other, "SELECT api_key FROM cli_credentials WHERE provider_name = 'alpha'")));
    EXPECT_TRUE(runtime::is_encrypted_secret(
        scalar(other, "SELECT oauth_refresh FROM cli_credentials WHERE provider_name = 'beta'")));
    // Encrypting a row also renews its update time. The year leads the text, so any date from 2021
    // on compares greater than "2021".
    EXPECT_GT(scalar(other, "SELECT updated_at FROM cli_credentials WHERE provider_name = 'alpha'"), "2021");
    // Nothing to encrypt: the row is left as it was.
    EXPECT_EQ(scalar(other, "SELECT updated_at FROM cli_credentials WHERE provider_name = 'empty'"),
              "2020-01-03 00:00:00");
    auto saved = db.load_all_credentials();
    ASSERT_TRUE(saved) << saved.error().message;
    std::vector<std::string> keys;
    // Loading decrypts, so the plain keys come back here although the file holds them encrypted.
    // The row with an empty key is loaded as well, which makes three.
    for (const auto& row : *saved) keys.push_back(row.provider_name + "=" + row.api_key);
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "alpha=plain-a"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "beta=plain-b"), keys.end());
  }
  // Only alpha is exported: beta's variable is already set and keeps the shell's value, and the
  // third row has no key.
  EXPECT_EQ(export_saved_credentials(OpenOptions{base(), {}}), 1u);
  EXPECT_STREQ(std::getenv("TARVIK_LDB_TEST_A"), "plain-a");
  EXPECT_STREQ(std::getenv("TARVIK_LDB_TEST_B"), "from-shell");
  EXPECT_EQ(std::getenv("TARVIK_LDB_TEST_E"), nullptr);
  ::unsetenv("TARVIK_LDB_TEST_A");
  ::unsetenv("TARVIK_LDB_TEST_B");

  // A key under another master key can't be read: nothing is exported.
  runtime::EnvOverride other_key;
  other_key.set("TARVIK_SECRET_KEY", "a different key");
  // Opening still works under the other key, as it does not need to read values that are already
  // encrypted. Loading them fails as a whole.
  auto db = open_db();
  EXPECT_FALSE(db.load_all_credentials());
  EXPECT_EQ(export_saved_credentials(OpenOptions{base(), {}}), 0u);
  EXPECT_EQ(std::getenv("TARVIK_LDB_TEST_A"), nullptr);
}

// Start-up exports before every command; without a database there is
// nothing to export, and none is made for it.
TEST_F(LearningDbTest, ExportWithoutADatabaseMakesNone) {
  EXPECT_EQ(export_saved_credentials(OpenOptions{base() / "never-used", {}}), 0u);
  EXPECT_FALSE(std::filesystem::exists(base() / "never-used"));
}

pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it never returns into the test runner and does not run the
  // destructors of the fixture it shares with its parent.
  if (pid == 0) ::_exit(body());
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as a shell does it: SIGKILL is 9 and gives 137, which cannot be
  // confused with the codes the children return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Commands of several processes open a fresh file at the same moment, each
// with a handle of its own per command: none sees "database is locked".
TEST_F(LearningDbTest, ProcessesOpeningAtOnceShareTheFile) {
  // The pipe is a starting gate to which nothing is ever written. A read returns 0 only when every
  // write end is closed, so each child first closes its inherited copy, and all of them are let go
  // when the parent closes its own.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  constexpr int kCommands = 30, kProcesses = 3;
  // No store is opened before the fork: the children have to create the file themselves, and an
  // SQLite connection must not be carried across a fork.
  const fs::path base_dir = base();
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(fork_child([&, p] {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) return 2;
      for (int i = 0; i < kCommands; ++i) {
        auto db = LearningDb::open(OpenOptions{base_dir, {}});
        if (!db) {
          std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
          return 1;
        }
        // Hashes such as "p2-7" are unique to a process and command, so a failed lookup means this
        // child's own write was not found.
        const std::string hash = "p" + std::to_string(p) + "-" + std::to_string(i);
        if (auto r = db->cache_store(hash, hash, "general", "{}", "", 7); !r) {
          std::fprintf(stderr, "store: %s\n", r.error().message.c_str());
          return 1;
        }
        auto row = db->cache_lookup(hash);
        if (!row || !*row) return 1;
        if (!db->save_general_feedback(hash, "response", std::nullopt, std::nullopt, "neutral")) return 1;
      }
      return 0;
    }));
  }
  ::close(go[0]);
  ::close(go[1]);  // the children start now
  for (pid_t pid : children) EXPECT_EQ(exit_status(pid), 0);
  auto db = open_db();
  auto count = db.general_feedback_count();
  ASSERT_TRUE(count);
  // 30 commands in each of 3 processes give 90 rows, so no write was lost.
  EXPECT_EQ(*count, kCommands * kProcesses);
}

TEST_F(LearningDbTest, SurvivesKillNineMidWrite) {
  { auto db = open_db(); }
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // A row of 32 KiB spans several database pages, which gives the kill more chance to land in the
  // middle of a write.
  const std::string big(32 * 1024, 'k');
  const fs::path base_dir = base();
  const pid_t pid = fork_child([&] {
    ::close(report[0]);
    auto db = LearningDb::open(OpenOptions{base_dir, {}});
    if (!db) return 1;
    for (int i = 0;; ++i) {
      const std::string id = std::to_string(i);
      if (!db->cache_store("hash-" + id, id, "general", id + big, "", 7)) return 1;
      if (!db->save_general_feedback(id + big, "response", std::nullopt, std::nullopt, "neutral")) return 1;
      const std::string line = id + "\n";
      // The id goes out only after both writes have returned, so whatever the parent reads must
      // survive the kill.
      if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
  });
  ::close(report[1]);
  std::string reported;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::count(reported.begin(), reported.end(), '\n') < 150 && std::chrono::steady_clock::now() < deadline) {
    char buf[256];
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    // The pipe ends early if the child gives up; the checks on the exit status and the number of
    // ids then fail.
    if (n <= 0) break;
    reported.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  char buf[256];
  // Collects what the child reported between the last read and the kill. The loop ends because the
  // child held the only write end still open.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  EXPECT_EQ(exit_status(pid), 128 + SIGKILL);

  std::vector<std::string> ids;
  // Takes complete lines only; text after the last newline is dropped.
  for (std::size_t start = 0, end; (end = reported.find('\n', start)) != std::string::npos; start = end + 1)
    ids.push_back(reported.substr(start, end - start));
  ASSERT_GE(ids.size(), 150u);

  auto db = open_db();
  for (const auto& id : ids) {
    auto row = db.cache_lookup("hash-" + id);
    ASSERT_TRUE(row && *row) << id;
    EXPECT_EQ((*row)->response_json, id + big) << id;
  }
  auto feedback = db.general_feedback_count();
  ASSERT_TRUE(feedback);
  // The child may have been killed after saving a row but before reporting it, so there can be
  // more rows than ids.
  EXPECT_GE(*feedback, static_cast<std::int64_t>(ids.size()));
  auto other = raw(db_path());
  EXPECT_EQ(scalar(other, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace learning
