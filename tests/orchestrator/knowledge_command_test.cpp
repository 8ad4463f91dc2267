/*
 * Runs the knowledge and feedback commands against a real SQLite file in a temporary directory and
 * an HTTP server on the loopback interface. The fixture hands each command its inputs: a function
 * that opens the database, the service settings and a pair of callbacks that record replies and
 * diagnostics. A test then checks the returned prompt, the recorded lines, the requests the server
 * saw and the rows left in the database. Tests that insert rows by hand must first open the
 * database through LearningDb, because that creates the tables. Text extraction from the last
 * assistant message is tested without the fixture.
 */
#include "orchestrator/knowledge_command.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>

#include "gateway/gateway.hpp"
#include "loopback_server.hpp"
#include "orchestrator/intent.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"
#include "support/utf8.hpp"

namespace orchestrator::knowledge {
namespace {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

// Returns the first column of the first row as text. Failures also come back as text, such as "no
// row" or "prepare: ...", so a broken query shows up as a readable mismatch in the caller's
// EXPECT_EQ.
std::string scalar(const fs::path& db_file, const std::string& query) {
  auto db = sql::Database::open(db_file.string());
  if (!db) return "open: " + db.error().message;
  auto st = db->prepare(query);
  if (!st) return "prepare: " + st.error().message;
  auto step = st->step();
  if (!step || *step != sql::StepResult::Row) return "no row";
  if (st->column_is_null(0)) return "NULL";
  return st->column_text(0);
}

// Changes the database behind the command's back, over a connection of its own. A failed ASSERT
// leaves only this helper; the calling test records the failure but carries on.
void exec(const fs::path& db_file, const std::string& statements) {
  auto db = sql::Database::open(db_file.string());
  ASSERT_TRUE(db);
  auto r = db->exec(statements);
  ASSERT_TRUE(r) << r.error().message;
}

// The parts of one request that the tests compare, copied out because the request object belongs
// to the server's handler call.
struct Captured {
  std::string authorization;
  std::string user_agent;
  std::string body;
};

class KnowledgeCommandTest : public ::testing::Test {
 protected:
  // Each test gets its own directory and server, so row ids start at 1 and no cached answer
  // carries over from another test.
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-kb-command-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
    // The handler runs on a server thread while the test body runs on its own, so everything it
    // touches here is guarded by mutex_. It reads status_ and body_ per request, which lets a test
    // change the answer between two commands.
    server_.server().Post("/v1/knowledge/query", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      captured_.push_back({req.get_header_value("Authorization"), req.get_header_value("User-Agent"), req.body});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
    service_.key = "sk-test";
    service_.url = server_.url("/v1/knowledge/query");
    service_.timeout = std::chrono::milliseconds{10'000};
  }

  fs::path base() const { return dir_->path() / ".tarvik"; }
  fs::path db_file() const { return base() / "knowledge.db"; }
  // Gives the command a way to open the database, not an open one. Every call opens the same file
  // anew, so state survives between commands only on disk, and a test can pass a failing opener
  // instead. The path is captured by value, so the function does not depend on the fixture.
  OpenDb open_db() const {
    const fs::path b = base();
    return [b] { return learning::LearningDb::open(learning::OpenOptions{b, {}}); };
  }
  // Sets status and body under one lock so that no request sees half of the change. The answer
  // stays in force until the next call.
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<Captured> captured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return captured_;
  }

  // Clears the replies first, so expectations see only the latest command. Diagnostics are left to
  // pile up.
  std::optional<std::string> knowledge(const std::optional<std::string>& args, const OpenDb& db) {
    replies_.clear();
    return run_knowledge_command(args, db, service_, io());
  }
  std::optional<std::string> knowledge(const std::optional<std::string>& args) { return knowledge(args, open_db()); }

  // Joins level and content into one string, so that one comparison checks both.
  CommandIo io() {
    return CommandIo{[this](Reply r) { replies_.push_back(r.level + ": " + r.content); },
                     [this](std::string line) { diagnostics_.push_back(std::move(line)); }};
  }

  std::optional<support::TempDir> dir_;
  testing_support::LoopbackServer server_;
  KnowledgeService service_;
  std::mutex mutex_;
  std::vector<Captured> captured_;
  int status_ = 200;
  std::string body_ = R"({"results":["ROAS first"]})";
  std::vector<std::string> replies_;
  std::vector<std::string> diagnostics_;
};

const std::string kUsage =
    "Tarvik Knowledge Base\n\nUsage: /knowledge <query>\nExample: /knowledge how to create Meta Ads strategy for "
    "D2C\n\nSearches the hosted knowledge base for expert strategies and actionable guidance.\nResults are cached "
    "locally for instant replay on repeat queries.\nRequires TARVIK_API_KEY for remote queries.";

// No argument at all means usage, which yields no prompt and sends no request. The first call
// opens a new database and reports zeros; when opening fails, the figures are left out and no
// error is shown.
TEST_F(KnowledgeCommandTest, UsageShowsTheDatabaseFiguresWhenItOpens) {
  EXPECT_FALSE(knowledge(std::nullopt));
  EXPECT_EQ(replies_, std::vector<std::string>{"info: " + kUsage +
                                               "\n\nLocal DB: Knowledge DB: 0 queries, 0 learnings, 0 mistakes, 0 👍 / 0 👎"});
  const OpenDb broken = [] { return learning::Result<learning::LearningDb>(tl::unexpected(learning::Error{"no"})); };
  EXPECT_FALSE(knowledge(std::nullopt, broken));
  EXPECT_EQ(replies_, std::vector<std::string>{"info: " + kUsage});
  EXPECT_TRUE(captured().empty());
}

// The first call goes to the service and fills the cache; the next two are answered from that row
// even though the key has been removed in between.
TEST_F(KnowledgeCommandTest, TheSameQuestionAgainIsAnsweredFromTheCache) {
  auto first = knowledge("How to run Meta Ads");
  ASSERT_TRUE(first);
  EXPECT_EQ(replies_,
            std::vector<std::string>{"info: Searching knowledge base: \"How to run Meta Ads\" [intent: procedural]"});
  ASSERT_EQ(captured().size(), 1u);
  EXPECT_EQ(captured()[0].authorization, "Bearer sk-test");
  EXPECT_EQ(captured()[0].user_agent, "tarvik-cli/2.0");
  // The 8 is the result count of the Procedural expert, which "How to" selects. A Factual question
  // sends 5 instead.
  EXPECT_EQ(captured()[0].body, R"({"max_results":8,"mode":"progressive","query":"How to run Meta Ads"})");
  EXPECT_EQ(*first, build_synthesis_prompt(expert_for(Intent::Procedural), "How to run Meta Ads",
                                           R"({"results":["ROAS first"]})", ""));

  // Same question, other case and blanks: one row, no second request.
  service_.key.reset();  // the cache is consulted before the key
  auto second = knowledge("how to run meta ads ");
  ASSERT_TRUE(second);
  EXPECT_EQ(replies_, std::vector<std::string>{"info: Knowledge (cached, 1 hits): \"how to run meta ads \""});
  EXPECT_EQ(captured().size(), 1u);
  EXPECT_NE(second->find("<knowledge-base-results>\n{\"results\":[\"ROAS first\"]}\n"), std::string::npos);
  auto third = knowledge("How to run Meta Ads");
  // The reported count includes the current hit: the second call says 1 and the third says 2, for
  // the same row.
  EXPECT_EQ(replies_, std::vector<std::string>{"info: Knowledge (cached, 2 hits): \"How to run Meta Ads\""});

  // Cached answers are logged as queries too, but with the text "(cached)" and a count of 0 in
  // place of the real preview. The inner SELECT puts the rows in id order before they are joined.
  EXPECT_EQ(scalar(db_file(), "SELECT group_concat(response_preview || '/' || kb_results_count, ' | ') FROM "
                              "(SELECT * FROM kb_queries ORDER BY id)"),
            R"({"results":["ROAS first"]}/1 | (cached)/0 | (cached)/0)");
  EXPECT_EQ(scalar(db_file(), "SELECT count(*) FROM kb_cache"), "1");
  // Both sides are text. SQLite's datetime format runs from year down to second, so comparing the
  // strings also compares the times. The entry must live for more than six days.
  EXPECT_GT(scalar(db_file(), "SELECT expires_at FROM kb_cache"), scalar(db_file(), "SELECT datetime('now', '+6 days')"));
}

TEST_F(KnowledgeCommandTest, AnExpiredAnswerIsAskedForAgain) {
  ASSERT_TRUE(knowledge("what is ROAS"));
  // Moves the expiry one second into the past, which spares the test from waiting for it.
  exec(db_file(), "UPDATE kb_cache SET expires_at = datetime('now', '-1 seconds')");
  answer(200, "fresh");
  auto again = knowledge("what is ROAS");
  ASSERT_TRUE(again);
  EXPECT_EQ(captured().size(), 2u);
  EXPECT_EQ(captured()[1].body, R"({"max_results":5,"mode":"progressive","query":"what is ROAS"})");
  // The stale row now holds the new answer and its hit count is back at 0.
  EXPECT_EQ(scalar(db_file(), "SELECT response_json || '/' || hit_count FROM kb_cache"), "fresh/0");
}

// Each failure must give two replies, the search line and then the warning, and still return a
// prompt built from local feedback. Nothing may reach the cache, or the failure would be replayed
// for later questions.
TEST_F(KnowledgeCommandTest, FailuresFallBackToTheAgentWithoutCaching) {
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> url;
    const char* warning;
  };
  const Case cases[] = {
      {"not there yet", 503, std::nullopt, "warning: Knowledge base is not yet available. Falling back to AI..."},
      {"key refused", 401, std::nullopt, "warning: KB unavailable. Falling back to AI with learnings..."},
      {"server error", 500, std::nullopt, "warning: KB unavailable. Falling back to AI with learnings..."},
      {"nobody listening", 200, "http://127.0.0.1:1/v1/knowledge/query",
       "warning: KB unavailable. Falling back to AI with learnings..."},
      // The key is not sent in clear text over the network at all.
      {"plain http elsewhere", 200, "http://kb.example.com/v1/knowledge/query",
       "warning: KB unavailable. Falling back to AI with learnings..."},
  };
  // Opening once creates the tables; the INSERT that follows would fail without them.
  ASSERT_TRUE(open_db()());
  exec(db_file(),
       "INSERT INTO kb_general_feedback (feedback_text, rating, created_at) VALUES"
       " ('roas needs numbers', 'negative', '2026-01-01 00:00:00'), ('great roas answer', 'positive', "
       "'2026-01-02 00:00:00');");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, "body");
    if (c.url) service_.url = *c.url;
    const std::size_t before = captured().size();
    auto prompt = knowledge("ROAS");
    ASSERT_TRUE(prompt);
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_EQ(replies_[1], c.warning);
    // The results argument is empty even though the server sent "body", so the text of an error
    // answer does not leak into the prompt. Feedback is listed newest first: the entry of 2
    // January comes before that of 1 January.
    EXPECT_EQ(*prompt, build_synthesis_prompt(expert_for(Intent::General), "ROAS", "",
                                              "\n<user-feedback>\n- [positive] great roas answer\n- [negative] roas "
                                              "needs numbers\n</user-feedback>\n"));
    // Cases with their own URL never reach the loopback server, so its count must stay the same;
    // the others add exactly one request.
    EXPECT_EQ(captured().size(), before + (c.url ? 0u : 1u));
    EXPECT_EQ(scalar(db_file(), "SELECT count(*) FROM kb_cache"), "0");
    EXPECT_EQ(scalar(db_file(), "SELECT count(*) FROM kb_queries"), "0");
    // Undoes the override so that it cannot carry over into the next case.
    service_.url = server_.url("/v1/knowledge/query");
  }
}

// Without a key and without learnings there is nothing to build on, so the command explains how to
// set a key and returns no prompt. Once a matching learning exists, the same question gets a
// prompt, still without any request.
TEST_F(KnowledgeCommandTest, WithoutAKeyOnlyLocalLearningsCanAnswer) {
  service_.key.reset();
  EXPECT_FALSE(knowledge("how to X"));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].rfind("warning: TARVIK_API_KEY not set.\n\nSet your key to access the knowledge base:\n", 0),
            0u);
  EXPECT_NE(replies_[0].find("\nGet your key at: https://"), std::string::npos);
  ASSERT_TRUE(open_db()());
  // The intent column matches how "how to X" is classified, which is Procedural.
  exec(db_file(), "INSERT INTO kb_learnings (category, intent, insight, source_query_id) VALUES "
                  "('ads', 'procedural', 'start small', 0);");
  auto prompt = knowledge("how to X");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(replies_, std::vector<std::string>{"warning: No API key set. Using local learnings only..."});
  EXPECT_EQ(*prompt, build_synthesis_prompt(expert_for(Intent::Procedural), "how to X", "",
                                            "\n<past-learnings>\n- [ads] start small\n</past-learnings>\n"));
  EXPECT_TRUE(captured().empty());
}

TEST_F(KnowledgeCommandTest, OddKeysAndBodiesStillWork) {
  // An empty key is still a key; an empty 2xx body is cached and means "no
  // results"; the preview stops before a character it would split.
  service_.key = "";
  answer(200, "");
  auto prompt = knowledge("");
  ASSERT_TRUE(prompt);
  ASSERT_EQ(captured().size(), 1u);
  // An empty key leaves a blank after "Bearer". Trimming makes the check independent of whether
  // that blank survives the trip through the HTTP headers.
  EXPECT_EQ(support::trim_unicode(captured()[0].authorization), "Bearer");
  EXPECT_EQ(captured()[0].body, R"({"max_results":10,"mode":"progressive","query":""})");
  EXPECT_NE(prompt->find("No knowledge base results were found."), std::string::npos);
  // The brackets tell a stored empty string from the other outcomes: a NULL column would make the
  // whole expression NULL, and a missing row would read "no row".
  EXPECT_EQ(scalar(db_file(), "SELECT '[' || response_json || ']' FROM kb_cache"), "[]");

  // The "é" takes two bytes, the 200th and the 201st. A cut after 200 bytes would split it, so the
  // preview ends after the 199 letters.
  answer(200, std::string(199, 'a') + "é and more");
  ASSERT_TRUE(knowledge("another"));
  const std::string preview = scalar(db_file(), "SELECT response_preview FROM kb_queries ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(preview, std::string(199, 'a'));

  // The byte E9 opens a three-byte sequence but a blank follows, and FF can never occur in UTF-8.
  // Each becomes one U+FFFD, and the text around them is kept.
  answer(200, "caf\xe9 \xff");  // not UTF-8
  auto lossy = knowledge("third");
  ASSERT_TRUE(lossy);
  EXPECT_TRUE(support::is_valid_utf8(*lossy));
  EXPECT_NE(lossy->find("caf\uFFFD \uFFFD"), std::string::npos);

  // Without a database the service still answers.
  const OpenDb broken = [] { return learning::Result<learning::LearningDb>(tl::unexpected(learning::Error{"no"})); };
  answer(200, "x");
  replies_.clear();
  auto alone = run_knowledge_command(std::string("define roas"), broken, service_, io());
  ASSERT_TRUE(alone);
  EXPECT_NE(alone->find("<knowledge-base-results>\nx\n"), std::string::npos);
}

// The stand-in gateway's knowledge service answers the command as the
// hosted one would.
TEST_F(KnowledgeCommandTest, TheStandInServiceAnswersAQuestion) {
  gateway::Gateway stand_in;
  ASSERT_TRUE(stand_in.start(std::nullopt));
  service_.url = stand_in.base_url() + "/v1/knowledge/query";
  auto prompt = knowledge("how to set up a budget");
  ASSERT_TRUE(prompt);
  EXPECT_NE(prompt->find("Stand-in knowledge 1 about: how to set up a budget"), std::string::npos) << *prompt;
  // The repeated question is served from the cache, so the prompt is identical and the gateway has
  // still seen only one request.
  auto again = knowledge("how to set up a budget");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *prompt);
  EXPECT_EQ(stand_in.requests().size(), 1u);
}

// Walks through one growing session, so each expectation depends on the messages pushed before it.
TEST(LastAssistantText, JoinsTheTextOfTheLatestAnswerAndCutsAtACharacter) {
  using runtime::ConversationMessage;
  using runtime::MessageRole;
  runtime::Session session;
  EXPECT_FALSE(last_assistant_text(session));
  session.messages.push_back(ConversationMessage::user_text("hi"));
  EXPECT_FALSE(last_assistant_text(session));
  session.messages.push_back({MessageRole::Assistant, {runtime::TextBlock{"old"}}, std::nullopt});
  session.messages.push_back({MessageRole::Assistant,
                              {runtime::TextBlock{"one"}, runtime::ToolUseBlock{"t1", "bash", "{}"},
                               runtime::TextBlock{"two"}},
                              std::nullopt});
  session.messages.push_back(ConversationMessage::user_text("next"));
  // The user message at the end is passed over and the newest assistant message is used, not
  // "old". Its text blocks are joined by a newline and the tool call between them is dropped.
  EXPECT_EQ(last_assistant_text(session), "one\ntwo");
  session.messages.push_back({MessageRole::Assistant, {runtime::TextBlock{std::string(2000, 'x')}}, std::nullopt});
  EXPECT_EQ(last_assistant_text(session), std::string(500, 'x'));
  // The limit of 500 is in bytes. The first "€" fills bytes 500 to 502 and would be split, so only
  // the 499 letters remain; counting characters would have kept it.
  session.messages.push_back({MessageRole::Assistant, {runtime::TextBlock{std::string(499, 'x') + "€€"}}, std::nullopt});
  EXPECT_EQ(last_assistant_text(session), std::string(499, 'x'));
  session.messages.push_back({MessageRole::Assistant, {runtime::ToolUseBlock{"t2", "bash", "{}"}}, std::nullopt});
  // An assistant message with only a tool call gives no text, and the search does not go back to
  // an older answer.
  EXPECT_FALSE(last_assistant_text(session));
}

// The first word counts as a rating only if it matches exactly, in lower case: "good job" is
// positive, while "Good job" and "positive" are stored whole as neutral. A recognised word is
// removed from the comment and the blanks around the rest are trimmed.
TEST_F(KnowledgeCommandTest, FeedbackStoresTheRatingTheCommentAndTheLastAnswer) {
  struct Case {
    const char* args;
    const char* rating;
    const char* comment;
    const char* suffix;
  };
  const Case cases[] = {
      {"good job", "positive", "job", " (positive)"},
      {"Good job", "neutral", "Good job", ""},
      {"positive", "neutral", "positive", ""},
      {"bad   too vague  ", "negative", "too vague", " (negative)"},
      {"correction: use X", "neutral", "correction: use X", ""},
      {"fix the formula", "correction", "the formula", " (correction)"},
      {"", "neutral", "", ""},
  };
  // Follows the row id. All cases write to the same file, so the id and the reported total both
  // grow by one per case.
  std::int64_t row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    replies_.clear();
    diagnostics_.clear();
    run_feedback_command(std::string(c.args), std::string("the answer"), open_db(), io());
    ++row;
    EXPECT_EQ(replies_, std::vector<std::string>{fmt::format(
                            "info: Feedback recorded{}. Thank you!\n\n\"{}\"\n\nTotal feedback entries: {}. This "
                            "helps improve future responses.",
                            c.suffix, c.comment, row)});
    EXPECT_EQ(diagnostics_,
              std::vector<std::string>{fmt::format("[feedback] Saved feedback #{}: {} — {}", row, c.rating, c.comment)});
    EXPECT_EQ(scalar(db_file(), fmt::format("SELECT feedback_text || '|' || context_type || '|' || context_query || "
                                            "'|' || context_response || '|' || rating FROM kb_general_feedback "
                                            "WHERE id = {}",
                                            row)),
              fmt::format("{}|response||the answer|{}", c.comment, c.rating));
  }
  // Without a previous answer the context is stored as an empty string, not as NULL, which the
  // brackets in the query make visible.
  run_feedback_command(std::string("no answer yet"), std::nullopt, open_db(), io());
  EXPECT_EQ(scalar(db_file(), "SELECT '[' || context_response || ']' FROM kb_general_feedback ORDER BY id DESC"), "[]");
  EXPECT_EQ(scalar(db_file(), "SELECT count(*) FROM kb_feedback"), "0");
}

// Covers the paths that save nothing: the usage text, a database that does not open and an insert
// that fails. The user gets a warning and the diagnostics get a matching line.
TEST_F(KnowledgeCommandTest, FeedbackUsageAndAnUnavailableDatabase) {
  run_feedback_command(std::nullopt, std::nullopt, open_db(), io());
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].rfind("info: Usage: /feedback [rating] <your comment>\n\nRatings (optional prefix):\n", 0), 0u);
  EXPECT_TRUE(replies_[0].ends_with(
      "- /feedback the answer was good but missed pricing info\n\nFeedback is saved locally and used to improve "
      "future responses.\n\nFeedback entries saved: 0"));
  EXPECT_TRUE(diagnostics_.empty());

  replies_.clear();
  const OpenDb broken = [] {
    return learning::Result<learning::LearningDb>(tl::unexpected(learning::Error{"unable to open database file", 14}));
  };
  run_feedback_command(std::string("good job"), std::nullopt, broken, io());
  EXPECT_EQ(replies_, std::vector<std::string>{"warning: Feedback recorded (in-memory only — DB unavailable: unable to "
                                               "open database file).\n\n\"job\""});
  EXPECT_EQ(diagnostics_, std::vector<std::string>{"[feedback] Failed to open DB: unable to open database file"});

  // Opened, but the insert fails: said so, and no success line.
  replies_.clear();
  diagnostics_.clear();
  const fs::path file = db_file();
  // Drops the table through a second connection after the database has been opened but before the
  // command writes to it. Dropping it earlier would not do, since opening creates the tables.
  const OpenDb failing_insert = [this, file] {
    auto db = open_db()();
    exec(file, "DROP TABLE kb_general_feedback");
    return db;
  };
  run_feedback_command(std::string("bad too vague"), std::nullopt, failing_insert, io());
  EXPECT_EQ(replies_, std::vector<std::string>{
                          "warning: Feedback noted but could not be saved to database: no such table: kb_general_feedback"});
  EXPECT_EQ(diagnostics_, std::vector<std::string>{"[feedback] Failed to save: no such table: kb_general_feedback"});
}

}  // namespace
}  // namespace orchestrator::knowledge
