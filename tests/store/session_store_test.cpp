/*
 * Exercises the session store both through its own calls and through raw SQL on the same database
 * file. The fixture gives each test a new directory, `open_store` opens a store on one fixed path
 * inside it, and `raw` opens a separate SQLite connection to that path, so a test can plant rows
 * behind the store's back or check what really reached the file. The first tests cover opening,
 * file location, permissions and single calls. The later ones put threads, a competing transaction
 * and forked processes on the same file. Forked children report through exit statuses and pipes,
 * which the parent turns into assertions.
 */
#include "store/session_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "in_child.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"

namespace session_store {
namespace {

namespace fs = std::filesystem;
namespace sql = support::sqlite;
using namespace std::chrono_literals;

// Unix time in whole seconds, the unit the tests compare with `created_at` and `updated_at`. Two
// calls within one second give the same value, so tests that must see a timestamp move first set
// the column to an old value.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fills every field but the id and the JSON with fixed values; `ListNewestFirstWithinLimit` later
// compares against "conv-1", "model-a" and "/work", so changing them here breaks that test.
NewSession new_session(std::string id, std::string json = "{\"messages\":[]}") {
  return NewSession{std::move(id), "conv-1", "model-a", "/work", "be brief", 0, std::move(json)};
}

// Another program's view of the file, through a connection of its own.
sql::Database raw(const fs::path& path) {
  auto db = sql::Database::open(path.string());
  // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used in
  // a function that returns one. The same holds for `open_store`.
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

// Returns the first column of the first row as text. Failures come back as text too ("prepare:
// ..." or "no row"), so a broken query shows up as a readable mismatch in the caller's EXPECT_EQ.
// A step that fails and a query without rows both give "no row".
std::string scalar(sql::Database& db, const std::string& query) {
  auto st = db.prepare(query);
  if (!st) return "prepare: " + st.error().message;
  auto step = st->step();
  if (!step || *step != sql::StepResult::Row) return "no row";
  return st->column_text(0);
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // The directory is made here rather than in a constructor so that a failure can stop the test
  // with ASSERT. gtest builds a new fixture object for each test, so no test sees another's
  // database.
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-store-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
  }
  fs::path db_path() const { return dir_->path() / "sessions.db"; }
  SessionStore open_store() const {
    auto store = SessionStore::open(db_path());
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }
  // Empty until `SetUp` has filled it; `db_path` dereferences it without a check, so it may only
  // be called from a running test.
  std::optional<support::TempDir> dir_;
};

TEST_F(SessionStoreTest, OpensInWalModeWithOneSchemaVersion) {
  {
    // Both stores are open at once, and the second meets a schema that already exists. It must not
    // add another version row: a repeat would make the `group_concat` below read "1,1" instead of
    // "1".
    auto first = open_store();
    auto second = open_store();
  }
  // WAL mode is recorded in the database file itself, so a new connection still reports it after
  // both stores are gone.
  auto db = raw(db_path());
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(db, "SELECT group_concat(version) FROM schema_version"), "1");
  // Counts two tables and two indexes by name, so a missing or renamed one gives less than 4.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name IN "
                       "('sessions','schema_version','idx_sessions_conversation','idx_sessions_status')"),
            "4");
}

TEST_F(SessionStoreTest, AnotherSchemaVersionIsLeftAlone) {
  {
    auto db = raw(db_path());
    ASSERT_TRUE(db.exec("CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY);"
                        "INSERT INTO schema_version VALUES (7);"));
  }
  // The returned store is dropped at once; opening alone is what is tested. The open has to
  // succeed, and the version must stay 7, neither replaced by 1 nor joined by it as "1,7".
  open_store();
  auto db = raw(db_path());
  EXPECT_EQ(scalar(db, "SELECT group_concat(version) FROM schema_version"), "7");
}

// Each case runs in a child whose working directory is a fresh directory,
// so the relative paths land somewhere the test can look.
TEST_F(SessionStoreTest, OpenDefaultFindsTheFile) {
  struct Case {
    const char* note;
    // Receives the child's environment override and a `home` path that does not exist yet, so a
    // case that uses it also shows that missing parent folders get created.
    std::function<void(runtime::EnvOverride&, const fs::path& home)> env;
    fs::path expected;  // relative to the working directory; empty: no file at all
  };
  const Case cases[] = {
      {"explicit bare file name: current directory, no directory made",
       [](auto& env, auto&) { env.set("TARVIK_SESSIONS_DB", "s.db"); }, "s.db"},
      {"config home gets .tarvik",
       [](auto& env, auto& home) {
         // The explicit database variable is cleared so that a value inherited from whoever runs
         // the tests cannot decide the location.
         env.unset("TARVIK_SESSIONS_DB").set("TARVIK_CONFIG_HOME", home.string());
       },
       "home/.tarvik/sessions.db"},
      {"nothing set: .tarvik of the current directory",
       [](auto& env, auto&) {
         // All four variables are removed, since any of them might be set in the environment the
         // test was started from.
         env.unset("TARVIK_SESSIONS_DB").unset("TARVIK_CONFIG_HOME").unset("USERPROFILE").unset("HOME");
       },
       ".tarvik/sessions.db"},
      {"explicit empty: a private temporary database",
       [](auto& env, auto&) { env.set("TARVIK_SESSIONS_DB", ""); }, ""},
  };
  for (const auto& c : cases) {
    // The working directory and the environment belong to the whole process, so changing them in a
    // child keeps the cases apart from each other and from the other tests. The child's result is
    // a string: either the list of files found or an error text, and the comparison below prints
    // whichever came back.
    auto out = testing_support::run_in_child(
        [&]() -> std::string {
          auto work = support::TempDir::create("tarvik-store-cwd");
          if (!work || ::chdir(work->path().c_str()) != 0) return "no working directory";
          runtime::EnvOverride env;
          c.env(env, work->path() / "home");
          auto store = SessionStore::open_default();
          if (!store) return store.error().message;
          // The write and the read back show that the store works at that location, which is the
          // only evidence in the case where no file is expected.
          if (auto r = store->create_session(new_session("s")); !r) return r.error().message;
          auto loaded = store->load_session("s");
          if (!loaded || !*loaded) return "not loaded back";
          std::set<std::string> files;
          // The walk happens while `store` is still open, because SQLite normally removes the -wal
          // and -shm files when the last connection closes.
          for (const auto& entry : fs::recursive_directory_iterator(work->path())) {
            if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), work->path()).string());
          }
          // The set keeps the names sorted, so the result does not depend on directory order. For
          // the first case it is "s.db;s.db-shm;s.db-wal;", and for the temporary database it is
          // empty.
          std::string found;
          for (const auto& f : files) found += f + ";";
          return found;
        },
        20s);
    ASSERT_TRUE(out) << c.note;
    // The WAL's companions sit beside the file while it is open.
    EXPECT_EQ(*out, c.expected.empty() ? ""
                                       : c.expected.string() + ";" + c.expected.string() + "-shm;" +
                                             c.expected.string() + "-wal;")
        << c.note;
  }
}

TEST_F(SessionStoreTest, UnmakeableDirectoryIsAnIoError) {
  // A regular file stands where a parent directory would be needed, so creating "sub" below it
  // fails with ENOTDIR, which is error 20 on Linux.
  ASSERT_TRUE(support::write_file_atomic(dir_->path() / "file", "x"));
  auto store = SessionStore::open(dir_->path() / "file" / "sub" / "sessions.db");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message, "io: Not a directory (os error 20)");
}

// Conversations are private: the file and its WAL companions are 0600 and
// the folders the store makes are 0700, whatever the umask; an existing file
// readable by others is tightened, an existing folder is left alone.
TEST_F(SessionStoreTest, TheFileAndTheFoldersItMakesArePrivate) {
  // Yields the nine permission bits, or -1 when `stat` fails, so a missing file can never match an
  // expected mode.
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  // With a umask of 0 the system strips no bits, so 0600 and 0700 can only come from modes the
  // store chose itself. The umask applies to the whole process and is put back at the end. The
  // test directory is set to 0755 to make it differ from the 0700 expected of new folders.
  const mode_t old_umask = ::umask(0);
  ::chmod(dir_->path().c_str(), 0755);
  {
    const fs::path fresh = dir_->path() / "a" / "b" / "sessions.db";
    auto store = SessionStore::open(fresh);
    ASSERT_TRUE(store) << store.error().message;
    // A row is written and the store kept open so that the -wal and -shm files exist when their
    // modes are read.
    ASSERT_TRUE(store->create_session(NewSession{"s-1", "c", "m", "/w", "p", 0, "{}"}));
    for (const fs::path& file : {fresh, fs::path(fresh.string() + "-wal"), fs::path(fresh.string() + "-shm")}) {
      EXPECT_EQ(mode_of(file), 0600) << file;
    }
    EXPECT_EQ(mode_of(dir_->path() / "a"), 0700);
    EXPECT_EQ(mode_of(dir_->path() / "a" / "b"), 0700);
    EXPECT_EQ(mode_of(dir_->path()), 0755);
  }
  {
    const fs::path older = dir_->path() / "older.db";
    { auto first = SessionStore::open(older); ASSERT_TRUE(first); }
    // The first store is already closed, so the loosened mode stands on a finished file and the
    // next open has to tighten it.
    ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
    auto store = SessionStore::open(older);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ(mode_of(older), 0600);
  }
  ::umask(old_umask);
}

TEST_F(SessionStoreTest, CreateThenLoad) {
  auto store = open_store();
  // Taken before the insert; together with the `now()` in the last time check it brackets the
  // stamp, which therefore need not be guessed.
  const auto before = now();
  NewSession s{"s-1", "conv-9", "model-x", "/home/u/p", "system text", 3, "{\"a\":1}"};
  ASSERT_TRUE(store.create_session(s));
  auto loaded = store.load_session("s-1");
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Two layers are checked: the outer result says whether the query worked, the inner optional
  // whether the row exists. `row` below is a reference into `loaded`, so `loaded` has to outlive
  // it.
  ASSERT_TRUE(*loaded);
  const StoredSession& row = **loaded;
  EXPECT_EQ(row.session_id, "s-1");
  EXPECT_EQ(row.conversation_id, "conv-9");
  EXPECT_EQ(row.model, "model-x");
  EXPECT_EQ(row.cwd, "/home/u/p");
  EXPECT_EQ(row.system_prompt, "system text");
  EXPECT_EQ(row.status, "idle");
  EXPECT_EQ(row.message_count, 3);
  EXPECT_EQ(row.session_json, "{\"a\":1}");
  EXPECT_EQ(row.created_at, row.updated_at);
  EXPECT_GE(row.created_at, before);
  EXPECT_LE(row.created_at, now());

  // A second insert of the id fails with SQLite's uniqueness text and
  // changes nothing.
  s.session_json = "{\"b\":2}";
  auto again = store.create_session(s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "sqlite: UNIQUE constraint failed: sessions.session_id");
  // The second insert carried {"b":2}; reading {"a":1} shows that the conflict did not overwrite
  // the stored row.
  EXPECT_EQ((*store.load_session("s-1"))->session_json, "{\"a\":1}");
}

TEST_F(SessionStoreTest, MissingRows) {
  auto store = open_store();
  ASSERT_TRUE(store.create_session(new_session("present")));
  // Loading an unknown id is a success holding an empty optional, whereas the writes below report
  // an unknown id as an error.
  auto loaded = store.load_session("absent");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);

  // The id contains backticks of its own, and the message is expected to carry them unescaped
  // inside the quoting backticks.
  const std::pair<const char*, std::function<Result<void>()>> writes[] = {
      {"save", [&] { return store.save_session("absent `x`", "{}", 1); }},
      {"touch", [&] { return store.touch_status("absent `x`", SessionStatus::Running); }},
  };
  for (const auto& [name, write] : writes) {
    auto r = write();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "session `absent `x`` not found") << name;
  }
}

TEST_F(SessionStoreTest, SaveAndTouchStampTheRowOnly) {
  auto store = open_store();
  ASSERT_TRUE(store.create_session(new_session("s")));
  ASSERT_TRUE(store.create_session(new_session("other")));
  auto db = raw(db_path());
  // Back-dates both rows. Timestamps have a resolution of one second, so without this a save right
  // after the create could leave the same value and prove nothing. The untouched 100 in "other"
  // later shows that the update was limited to one row.
  ASSERT_TRUE(db.exec("UPDATE sessions SET created_at = 100, updated_at = 100"));

  ASSERT_TRUE(store.save_session("s", "{\"messages\":[1,2]}", 2));
  // `auto` copies the row, which is needed because the result returned by `load_session` is
  // destroyed at the end of the statement.
  auto row = **store.load_session("s");
  EXPECT_EQ(row.session_json, "{\"messages\":[1,2]}");
  EXPECT_EQ(row.message_count, 2);
  EXPECT_EQ(row.created_at, 100);
  // Allows five seconds between the store's stamp and this call, while still being far from the
  // planted 100.
  EXPECT_GE(row.updated_at, now() - 5);
  EXPECT_EQ((*store.load_session("other"))->updated_at, 100);

  // Idle comes last on purpose: a created row already starts as "idle", so only a change back from
  // "failed" shows that this status is written.
  const std::pair<SessionStatus, const char*> statuses[] = {{SessionStatus::Running, "running"},
                                                            {SessionStatus::Completed, "completed"},
                                                            {SessionStatus::Failed, "failed"},
                                                            {SessionStatus::Idle, "idle"}};
  for (const auto& [status, text] : statuses) {
    // Reset on every pass, otherwise the stamp from the previous status would satisfy the check
    // below.
    ASSERT_TRUE(db.exec("UPDATE sessions SET updated_at = 100"));
    ASSERT_TRUE(store.touch_status("s", status));
    row = **store.load_session("s");
    EXPECT_EQ(row.status, text);
    EXPECT_GE(row.updated_at, now() - 5);
    EXPECT_EQ(row.created_at, 100);
    EXPECT_EQ(row.session_json, "{\"messages\":[1,2]}");
  }
}

TEST_F(SessionStoreTest, ListNewestFirstWithinLimit) {
  auto store = open_store();
  // Inserted as a, b, c, d, but the times set below are a=30, b=10, c=40, d=20. Newest first is
  // therefore c, a, d, b, which neither insertion order nor id order would produce.
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(store.create_session(new_session(id)));
  auto db = raw(db_path());
  // "c" carries a status another program wrote; it comes back as is.
  ASSERT_TRUE(db.exec("UPDATE sessions SET updated_at = CASE session_id WHEN 'a' THEN 30 WHEN 'b' THEN 10 "
                      "WHEN 'c' THEN 40 ELSE 20 END;"
                      "UPDATE sessions SET status = 'paused by other', message_count = 5 WHERE session_id = 'c'"));
  struct Case {
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // Covers both ends of the limit: 0 gives an empty list rather than all rows, 3 cuts off the
  // oldest row "b", and the largest 32-bit value returns all four, so it must not wrap to a small
  // or negative number on the way to SQL.
  const Case cases[] = {{0, {}}, {1, {"c"}}, {3, {"c", "a", "d"}}, {UINT32_MAX, {"c", "a", "d", "b"}}};
  for (const auto& c : cases) {
    auto rows = store.list_sessions(c.limit);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.session_id);
    EXPECT_EQ(ids, c.ids) << "limit " << c.limit;
  }
  const auto top = store.list_sessions(1)->at(0);
  EXPECT_EQ(top.status, "paused by other");
  EXPECT_EQ(top.message_count, 5);
  EXPECT_EQ(top.updated_at, 40);
  EXPECT_EQ(top.conversation_id, "conv-1");
  EXPECT_EQ(top.model, "model-a");
  EXPECT_EQ(top.cwd, "/work");
  EXPECT_EQ((*store.load_session("c"))->status, "paused by other");
}

TEST_F(SessionStoreTest, AnyBytesRoundTrip) {
  auto store = open_store();
  // The length is given because the literal holds a zero byte at which the plain constructor would
  // stop: "id", two bytes, the zero and "tail" make 9. The hex bytes are not valid UTF-8.
  const std::string odd("id\xff\xfe\0tail", 9);
  // Sixteen bytes: six up to the opening quote of the value, two for c3 28, a space, three for ed
  // a0 80, the closing quote and brace, then a zero and "x". Both byte groups are invalid UTF-8,
  // and the text after the zero shows that length, not a terminator, decides what is stored.
  const std::string json("{\"t\":\"\xc3\x28 \xed\xa0\x80\"}\0x", 16);
  NewSession s{odd, "conv\x80", "m\xc0", "/d\xff", std::string("p\0q", 3), 1, json};
  ASSERT_TRUE(store.create_session(s));
  auto row = store.load_session(odd);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->session_id, odd);
  EXPECT_EQ((*row)->conversation_id, s.conversation_id);
  EXPECT_EQ((*row)->model, s.model);
  EXPECT_EQ((*row)->cwd, s.cwd);
  EXPECT_EQ((*row)->system_prompt, s.system_prompt);
  EXPECT_EQ((*row)->session_json, json);
  // The id with the embedded zero must also match in the update's lookup; if it were cut at the
  // zero, the save would report the session as not found.
  ASSERT_TRUE(store.save_session(odd, json + "\xff", 2));
  EXPECT_EQ((*store.load_session(odd))->session_json, json + "\xff");
  EXPECT_EQ(store.list_sessions(5)->at(0).session_id, odd);
}

// A file written by another program, whose table lacks our column types:
// a bad value is reported, and the connection stays usable.
TEST_F(SessionStoreTest, MalformedRowsAreErrors) {
  {
    auto db = raw(db_path());
    // Columns without a declared type store values as they are given. In a TEXT column SQLite
    // would turn the number 3 into the text '3', and the status case below could not arise. The
    // table exists before the store opens, and the store has to work with it.
    ASSERT_TRUE(db.exec("CREATE TABLE sessions (session_id PRIMARY KEY, conversation_id, created_at, updated_at,"
                        " model, cwd, system_prompt, status, message_count, session_json)"));
  }
  auto store = open_store();
  ASSERT_TRUE(store.create_session(new_session("good")));
  struct Case {
    const char* id;
    const char* assignment;
    const char* error;
    bool listed;  // the column is one the list reads too
  };
  // Column numbers count from 0 in the order of the table above: `session_id` is 0, `created_at`
  // 2, `model` 4, `status` 7, `message_count` 8 and `session_json` 9.
  const Case cases[] = {
      {"t", "created_at = 'yesterday'", "sqlite: column 2 (`created_at`) holds text, expected integer", true},
      {"r", "message_count = 1.5", "sqlite: column 8 (`message_count`) holds real, expected integer", true},
      {"n", "session_json = NULL", "sqlite: column 9 (`session_json`) holds null, expected text", false},
      {"b", "model = x'00ff'", "sqlite: column 4 (`model`) holds blob, expected text", true},
      {"i", "status = 3", "sqlite: column 7 (`status`) holds integer, expected text", true},
  };
  auto db = raw(db_path());
  for (const auto& c : cases) {
    ASSERT_TRUE(store.create_session(new_session(c.id)));
    // The row is created through the store first and then damaged over the raw connection, so
    // exactly one column is wrong in each case.
    ASSERT_TRUE(db.exec(fmt::format("UPDATE sessions SET {} WHERE session_id = '{}'", c.assignment, c.id)));
    auto loaded = store.load_session(c.id);
    ASSERT_FALSE(loaded) << c.id;
    EXPECT_EQ(loaded.error().message, c.error);
    auto listed = store.list_sessions(100);
    // `!listed` is true when the list failed. One bad row fails the whole list, good row included,
    // but a null `session_json` goes unnoticed because the list does not read that column.
    EXPECT_EQ(!listed, c.listed) << c.id;
    // Removes the damaged row so that the next case starts with only "good" in the table, which is
    // also why the final count is 1.
    ASSERT_TRUE(db.exec(fmt::format("DELETE FROM sessions WHERE session_id = '{}'", c.id)));
    auto good = store.load_session("good");
    ASSERT_TRUE(good && *good) << c.id;
  }
  EXPECT_EQ(store.list_sessions(100)->size(), 1u);
}

TEST_F(SessionStoreTest, WaitsForAnotherWriter) {
  auto store = open_store();
  ASSERT_TRUE(store.create_session(new_session("s")));
  auto db = raw(db_path());
  // Held open by this connection so that the save below has a competing writer to wait for.
  auto tx = sql::Transaction::begin(db);
  ASSERT_TRUE(tx);
  std::thread release([&] {
    // The clock below starts after this thread does, so part of the 300 ms may already have
    // passed. The check asks for only 250 ms to allow for that; a save that did not wait would
    // finish far sooner.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tx->commit());
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = store.save_session("s", "{}", 1);
  // Joined before any check, since the thread uses `tx` by reference and must be finished before
  // that goes out of scope.
  release.join();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

// Copies sharing one connection and a second connection of the same
// process, all writing at once.
TEST_F(SessionStoreTest, ThreadsShareTheStore) {
  auto store = open_store();
  auto second = open_store();
  constexpr int kThreads = 4, kRows = 40;
  // Sized before the threads start and never resized, and each thread touches only its own slot,
  // so no lock is needed. The main thread reads the slots after joining.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even threads use a copy of `store`, odd ones a copy of `second`, so calls meet both within
    // one connection and between two.
    SessionStore mine = t % 2 == 0 ? store : second;
    threads.emplace_back([mine, t, &failures] {
      // Keeps only the first error of the thread, as later ones may merely follow from it. It is
      // generic because the calls return results of different types.
      auto check = [&](const auto& r) {
        if (!r && failures[t].empty()) failures[t] = r.error().message;
      };
      for (int i = 0; i < kRows; ++i) {
        // The thread number in the id keeps ids distinct, so a uniqueness error cannot come from
        // the test itself and the final count must be 4 * 40 = 160.
        const std::string id = fmt::format("t{}-{}", t, i);
        check(mine.create_session(new_session(id)));
        check(mine.save_session(id, std::string(2000, 'x'), i));
        check(mine.touch_status(id, SessionStatus::Running));
        check(mine.load_session(id));
        check(mine.list_sessions(10));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(store.list_sessions(1000)->size(), std::size_t{kThreads * kRows});
}

// Runs `body` in a forked child and returns the child's pid to the parent. The child leaves
// through `_exit`, so it never returns into the copied test runner, and neither exit handlers nor
// the destructors of the parent's objects run in it.
pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for the child and folds both endings into one number in the manner of a shell: the exit
// code, or 128 plus the signal, so a SIGKILL (9) gives 137. A wait interrupted by a signal is
// retried.
int exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Processes open a fresh file at the same moment and write to it together:
// none sees "database is locked" nor a failed migration.
TEST_F(SessionStoreTest, ProcessesShareTheFile) {
  // A starting gate: nothing is ever written to this pipe. Each child blocks in `read` until all
  // write ends are closed, which is why the child first closes its own copy; otherwise it would
  // wait for itself.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  constexpr int kRows = 60, kProcesses = 2;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(fork_child([&, p] {
      ::close(go[1]);
      char byte;
      // End of file, a return of 0, is the start signal. Anything else exits with 2, distinct from
      // the 1 used for store failures.
      if (::read(go[0], &byte, 1) != 0) return 2;
      auto store = SessionStore::open(db_path());
      if (!store) {
        // Children print their errors, because the parent only learns an exit status.
        std::fprintf(stderr, "open: %s\n", store.error().message.c_str());
        return 1;
      }
      for (int i = 0; i < kRows; ++i) {
        const std::string id = fmt::format("p{}-{}", p, i);
        // The three calls run in the order they are written, since braced lists are evaluated left
        // to right, so the row exists before it is saved and touched.
        for (const auto& r : {store->create_session(new_session(id)), store->save_session(id, "{}", i),
                              store->touch_status(id, SessionStatus::Completed)}) {
          if (!r) {
            std::fprintf(stderr, "%s: %s\n", id.c_str(), r.error().message.c_str());
            return 1;
          }
        }
        if (!store->list_sessions(5)) return 1;
      }
      return 0;
    }));
  }
  ::close(go[0]);
  ::close(go[1]);  // the children start now
  // All children are collected before the parent opens the file itself, so the count below sees 2
  // * 60 = 120 finished rows.
  for (pid_t pid : children) EXPECT_EQ(exit_status(pid), 0);
  auto store = open_store();
  EXPECT_EQ(store.list_sessions(1000)->size(), std::size_t{kProcesses * kRows});
  auto db = raw(db_path());
  EXPECT_EQ(scalar(db, "SELECT group_concat(version) FROM schema_version"), "1");
}

// A writer killed at an arbitrary point of its loop loses nothing it had
// committed, and leaves a sound file.
TEST_F(SessionStoreTest, SurvivesKillNineMidWrite) {
  // Creates the schema before the fork and closes again at the end of the statement, so no SQLite
  // connection is carried into the child, where using it would be unsound.
  ASSERT_TRUE(SessionStore::open(db_path()));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // A payload of 64 KiB spans many database pages, which makes it likely that the kill lands in
  // the middle of a write.
  const std::string big(64 * 1024, 'j');
  const pid_t pid = fork_child([&] {
    ::close(report[0]);
    auto store = SessionStore::open(db_path());
    if (!store) return 1;
    for (int i = 0;; ++i) {
      const std::string id = std::to_string(i);
      // The id goes in front of the saved JSON, so the final check can tell the saved version from
      // the created one and one row from another.
      if (!store->create_session(new_session(id, big)) || !store->save_session(id, id + big, i)) return 1;
      // An id is reported only after both calls have returned success, so each line the parent
      // reads stands for a committed row. The last row may be committed but unreported, and the
      // test makes no claim about it.
      const std::string line = id + "\n";
      if (::write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
  });
  ::close(report[1]);
  std::string reported;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for 150 reported rows so that the kill hits a busy writer. A child that exits early
  // closes its end of the pipe, and the read then returns 0 and ends the loop.
  while (std::count(reported.begin(), reported.end(), '\n') < 150 && std::chrono::steady_clock::now() < deadline) {
    char buf[256];
    const ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    reported.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  char buf[256];
  // Collects the ids still in the pipe after the kill, as those rows were committed as well. The
  // loop ends because the parent closed its write end and the child's vanished with it.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  // Confirms that the child died from the signal; a store error would have ended it with status 1
  // before that.
  EXPECT_EQ(exit_status(pid), 128 + SIGKILL);

  std::vector<std::string> ids;
  // Takes only text that ends in a newline, so an incomplete last line is dropped instead of being
  // read as a shorter id.
  for (std::size_t start = 0, end; (end = reported.find('\n', start)) != std::string::npos; start = end + 1)
    ids.push_back(reported.substr(start, end - start));
  ASSERT_GE(ids.size(), 150u);

  // The first open after the kill, where SQLite recovers the committed transactions left in the
  // WAL.
  auto store = SessionStore::open(db_path());
  ASSERT_TRUE(store) << store.error().message;
  for (const auto& id : ids) {
    auto row = store->load_session(id);
    ASSERT_TRUE(row && *row) << id;
    EXPECT_EQ((*row)->session_json, id + big) << id;
  }
  auto db = raw(db_path());
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db, "PRAGMA journal_mode"), "wal");
}

}  // namespace
}  // namespace session_store
