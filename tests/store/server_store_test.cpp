#include "store/server_store.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "counting_vfs.hpp"
#include "poll.hpp"
#include "config/secret_store.hpp"
#include "support/files.hpp"
#include "support/sqlite.hpp"

namespace server_store {
namespace {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

class ServerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::make_private_temp_dir("server-store-test");
    ASSERT_TRUE(dir);
    root_ = *dir;
    env_.set("TARVIK_SECRET_KEY", "server-store-test-key");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ServerStore open() {
    auto store = ServerStore::open(db_path());
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    return std::move(*store);
  }
  fs::path db_path() const { return root_ / "home" / "knowledge.db"; }

  std::vector<std::string> names(const char* type) {
    auto db = sql::Database::open(db_path().string());
    auto st = db->prepare(std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                          "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> out;
    while (*st->step() == sql::StepResult::Row) out.push_back(st->column_text(0));
    return out;
  }

  fs::path root_;
  runtime::EnvOverride env_;
};

// This build's only triggers: those that tell its next open an earlier
// build wrote rows of its own size. None of an older server's names.
const std::vector<std::string> kRowCostTriggers{"server_row_cost_insert", "server_row_cost_update"};

TEST_F(ServerStoreTest, OpensPrivatelyWithItsSchemaAndCanReopen) {
  open();
  open();
  EXPECT_EQ(names("table"),
            (std::vector<std::string>{"server_provider_credentials", "server_row_cost", "server_sessions", "server_users"}));
  EXPECT_EQ(names("index"), (std::vector<std::string>{"idx_server_provider_creds_user", "idx_server_sessions_user",
                                                      "idx_server_users_hash"}));
  // Nothing of the name an older server keeps its sizes by: it could not
  // open the store.
  EXPECT_EQ(names("view"), (std::vector<std::string>{}));
  EXPECT_EQ(names("trigger"), kRowCostTriggers);
  struct stat file {};
  struct stat dir {};
  ASSERT_EQ(::stat(db_path().c_str(), &file), 0);
  ASSERT_EQ(::stat(db_path().parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

TEST_F(ServerStoreTest, UpgradesAnOldDatabaseAndSealsPlainSecrets) {
  fs::create_directories(db_path().parent_path());
  {
    auto db = sql::Database::open(db_path().string());
    ASSERT_TRUE(db->exec(
        "CREATE TABLE server_users (id TEXT PRIMARY KEY, display_name TEXT NOT NULL DEFAULT '', api_key_hash TEXT "
        "NOT NULL UNIQUE, api_key_preview TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE TABLE server_provider_credentials (user_id TEXT NOT NULL, provider TEXT NOT NULL, api_key TEXT NOT "
        "NULL DEFAULT '', auth_token TEXT NOT NULL DEFAULT '', base_url TEXT NOT NULL DEFAULT '', auth_method TEXT "
        "NOT NULL DEFAULT 'api_key', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY "
        "KEY(user_id, provider));"
        "CREATE TABLE server_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL, model TEXT NOT NULL, cwd TEXT NOT NULL, system_prompt TEXT NOT NULL DEFAULT "
        "'', status TEXT NOT NULL DEFAULT 'idle', message_count INTEGER NOT NULL DEFAULT 0, session_json TEXT NOT "
        "NULL);"
        "INSERT INTO server_users VALUES ('u', 'u', 'tenant:u', '', 1, 1);"
        "INSERT INTO server_provider_credentials VALUES ('u', 'tarvik', 'plain-key', '', '', 'api_key', 11, 22);"
        "INSERT INTO server_sessions VALUES ('s', 'u', 5, 6, 'm', '/w', '', 'idle', 0, "
        "'{\"version\":1,\"messages\":[]}');"));
  }
  auto store = open();
  auto db = sql::Database::open(db_path().string());
  auto row = db->prepare("SELECT api_key, auth_token, created_at, updated_at, settings_json FROM "
                         "server_provider_credentials");
  ASSERT_EQ(*row->step(), sql::StepResult::Row);
  EXPECT_TRUE(runtime::is_encrypted_secret(row->column_text(0)));
  EXPECT_EQ(row->column_text(1), "");
  EXPECT_EQ(row->column_int(2), 11);
  EXPECT_EQ(row->column_int(3), 22);
  EXPECT_EQ(row->column_text(4), "{}");
  auto session = store.load_session("u", "s");
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->conversation_id, "");
  auto credential = store.load_provider_credential("u", "tarvik");
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ((*credential)->api_key, "plain-key");
}

TEST_F(ServerStoreTest, ForeignKeysHoldOnEveryConnection) {
  auto store = open();
  SessionRow orphan;
  orphan.id = "s1";
  orphan.user_id = "nobody";
  orphan.model = "m";
  orphan.cwd = "/";
  orphan.session_json = "{}";
  auto stored = store.store_session(orphan);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "failed to store session: FOREIGN KEY constraint failed");
  auto credential = store.upsert_provider_credential("nobody", "tarvik", {});
  ASSERT_FALSE(credential);
  EXPECT_EQ(credential.error().message.rfind("failed to save provider credential: ", 0), 0u);
}

TEST_F(ServerStoreTest, ColumnNamesAreCheckedBeforeUse) {
  open();
  auto db = sql::Database::open(db_path().string());
  struct Case {
    const char* table;
    const char* column;
    const char* definition;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"server-sessions", "x", "TEXT", "invalid table name: server-sessions"},
      {"server_sessions", "x;y", "TEXT", "invalid column name: x;y"},
      {"server_sessions", "x", "TEXT -- drop", "invalid column definition: TEXT -- drop"},
      {"server_sessions", "x", "TEXT; DROP TABLE server_users", "invalid column definition: TEXT; DROP TABLE server_users"},
      {"server_sessions", "conversation_id", "TEXT", ""},
      {"server_sessions", "extra", "TEXT NOT NULL DEFAULT ''", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = ensure_table_column(*db, c.table, c.column, c.definition);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error);
  }
}

TEST_F(ServerStoreTest, UsersAndKeys) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("owner"));
  ASSERT_TRUE(store.ensure_user_with_display_name("owner", "renamed"));
  // The placeholder hash is not a key.
  EXPECT_FALSE(*store.authenticate("tenant:owner"));
  auto first = store.create_user("Ada");
  auto second = store.create_user("");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->second, second->second);
  EXPECT_TRUE(std::regex_match(first->first, std::regex("user-[0-9]+-[0-9a-f]{12}")));
  auto found = store.authenticate(first->second);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->display_name, "Ada");

  ASSERT_TRUE(store.issue_user_key(first->first, "Ada L", "qx_usr_new"));
  EXPECT_FALSE(*store.authenticate(first->second));
  EXPECT_EQ((*store.authenticate("qx_usr_new"))->display_name, "Ada L");
  ASSERT_TRUE(store.revoke_user_key(first->first));
  EXPECT_FALSE(*store.authenticate("qx_usr_new"));
}

TEST_F(ServerStoreTest, KeyRules) {
  const std::string key = generate_api_key();
  EXPECT_TRUE(std::regex_match(key, std::regex("qx_usr_[0-9a-f]{48}")));
  EXPECT_EQ(hash_api_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::string key;
    std::string preview;
  };
  const Case previews[] = {{"12345678", "12345678"}, {"123456789", "1234...6789"}, {"", ""}};
  for (const auto& c : previews) EXPECT_EQ(preview_api_key(c.key), c.preview);
  EXPECT_EQ(preview_api_key(key).size(), 11u);

  struct Settings {
    const char* text;
    bool ok;
    std::optional<ProviderSettings> settings;
  };
  const Settings settings[] = {
      {"  ", true, std::nullopt},
      {"{}", true, std::nullopt},
      {"{ }", true, std::nullopt},
      {R"({"a":"1"})", true, ProviderSettings{{"a", "1"}}},
      {R"({"a":1})", false, std::nullopt},
      {"[", false, std::nullopt},
  };
  for (const auto& c : settings) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_provider_settings(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, c.settings);
    }
  }
}

TEST_F(ServerStoreTest, SessionsListNewestFirstAndUpdatesNeverRecreate) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  const auto row = [](std::string id, std::uint64_t created, std::uint64_t updated) {
    SessionRow r;
    r.id = std::move(id);
    r.user_id = "u";
    r.created_at = created;
    r.updated_at = updated;
    r.model = "m";
    r.cwd = "/w";
    r.session_json = R"({"version":1,"messages":[]})";
    return r;
  };
  ASSERT_TRUE(store.store_session(row("a", 1, 5)));
  ASSERT_TRUE(store.store_session(row("b", 2, 5)));
  ASSERT_TRUE(store.store_session(row("c", 3, 9)));
  std::vector<std::string> order;
  auto listed = store.list_sessions("u");
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));

  // An upsert keeps the first created_at.
  ASSERT_TRUE(store.store_session(row("a", 99, 10)));
  EXPECT_EQ((*store.load_session("u", "a"))->created_at, 1u);
  EXPECT_TRUE(*store.update_session(row("a", 1, 11)));
  EXPECT_FALSE(*store.load_session("other", "a"));

  ASSERT_TRUE(*store.delete_session("u", "a"));
  EXPECT_FALSE(*store.delete_session("u", "a"));
  EXPECT_FALSE(*store.update_session(row("a", 1, 12)));
  EXPECT_FALSE(*store.load_session("u", "a"));
  ASSERT_TRUE(store.update_session_status("u", "missing", "failed"));
}

// A writer that read the row at one revision writes only while nobody else
// wrote its conversation since; a repair of the status alone is no write of
// the conversation.
TEST_F(ServerStoreTest, AWriteAtARevisionNeverReplacesAnotherWrite) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  SessionRow first;
  first.id = "s";
  first.user_id = "u";
  first.model = "m";
  first.cwd = "/w";
  first.status = "running";
  first.session_json = R"({"version":1,"messages":["first"]})";
  ASSERT_TRUE(store.store_session(first));
  auto read = store.load_session("u", "s");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->revision, 0u);
  EXPECT_TRUE(*store.settle_running_session("u", "s", "interrupted"));
  EXPECT_EQ((*store.load_session_head("u", "s"))->revision, 0u);

  SessionRow mine = **read;
  mine.session_json = R"({"version":1,"messages":["mine"]})";
  SessionRow theirs = **read;
  theirs.session_json = R"({"version":1,"messages":["theirs"]})";
  ASSERT_TRUE(*store.update_session_at_revision(theirs));
  EXPECT_EQ((*store.load_session("u", "s"))->revision, 1u);
  // Read before theirs was written: refused, theirs stays.
  EXPECT_FALSE(*store.update_session_at_revision(mine));
  EXPECT_EQ((*store.load_session("u", "s"))->session_json, theirs.session_json);
  // Read again, it goes.
  mine.revision = 1;
  EXPECT_TRUE(*store.update_session_at_revision(mine));
  auto now = store.load_session("u", "s");
  EXPECT_EQ((*now)->session_json, mine.session_json);
  EXPECT_EQ((*now)->revision, 2u);
  // Every other write of the conversation moves the revision on too.
  ASSERT_TRUE(store.store_session(mine));
  ASSERT_TRUE(*store.update_session(mine));
  EXPECT_EQ((*store.load_session("u", "s"))->revision, 4u);
  mine.revision = 2;
  EXPECT_FALSE(*store.update_session_at_revision(mine));

  ASSERT_TRUE(*store.delete_session("u", "s"));
  mine.revision = 4;
  EXPECT_FALSE(*store.update_session_at_revision(mine));
  EXPECT_FALSE(*store.load_session("u", "s"));
}

TEST_F(ServerStoreTest, CredentialsAreSealedAndReplacedWhole) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  ProviderCredentialWrite write;
  write.api_key = "sk-1";
  write.base_url = "https://gw.example";
  write.settings = ProviderSettings{{"b", "2"}, {"a", "1"}};
  ASSERT_TRUE(store.upsert_provider_credential("u", "tarvik", write));
  auto db = sql::Database::open(db_path().string());
  auto st = db->prepare("SELECT api_key, settings_json, created_at FROM server_provider_credentials");
  ASSERT_EQ(*st->step(), sql::StepResult::Row);
  EXPECT_TRUE(runtime::is_encrypted_secret(st->column_text(0)));
  EXPECT_EQ(st->column_text(1), R"({"a":"1","b":"2"})");
  const auto created = st->column_int(2);

  auto listed = store.list_provider_credentials("u");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].has_api_key);
  EXPECT_TRUE((*listed)[0].has_settings);
  EXPECT_EQ((*listed)[0].source, "user");

  ProviderCredentialWrite token_only;
  token_only.auth_token = "tok";
  token_only.auth_method = "oauth";
  ASSERT_TRUE(store.upsert_provider_credential("u", "tarvik", token_only));
  auto loaded = store.load_provider_credential("u", "tarvik");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->api_key, "");
  EXPECT_EQ((*loaded)->auth_token, "tok");
  EXPECT_FALSE((*loaded)->base_url);
  EXPECT_FALSE((*loaded)->settings);
  auto again = db->prepare("SELECT created_at FROM server_provider_credentials");
  ASSERT_EQ(*again->step(), sql::StepResult::Row);
  EXPECT_EQ(again->column_int(0), created);
  EXPECT_EQ((*store.list_provider_credentials("u"))[0].source, "oauth");
  EXPECT_TRUE(*store.delete_provider_credential("u", "tarvik"));
  EXPECT_FALSE(*store.delete_provider_credential("u", "tarvik"));
}

TEST_F(ServerStoreTest, RefreshCookieIsSealedAtRestAndOldPlainOnesAreSealedOnOpen) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  ASSERT_TRUE(store.ensure_user("old"));
  ProviderCredentialWrite write;
  write.auth_token = "tok";
  write.auth_method = "oauth";
  write.settings = ProviderSettings{{"refresh_cookie", "cookie-\u00e9"}, {"email", "a@b.c"}};
  ASSERT_TRUE(store.upsert_provider_credential("u", "tarvik", write));
  // A row written before cookies were sealed.
  auto db = sql::Database::open(db_path().string());
  ASSERT_TRUE(db->exec("INSERT INTO server_provider_credentials (user_id, provider, auth_method, settings_json, "
                       "created_at, updated_at) VALUES ('old', 'tarvik', 'oauth', "
                       "'{\"email\":\"o@b.c\",\"refresh_cookie\":\"plain-cookie\"}', 3, 4)"));
  auto reopened = open();

  auto st = db->prepare("SELECT user_id, settings_json, updated_at FROM server_provider_credentials ORDER BY user_id");
  for (const char* user : {"old", "u"}) {
    SCOPED_TRACE(user);
    ASSERT_EQ(*st->step(), sql::StepResult::Row);
    ASSERT_EQ(st->column_text(0), user);
    auto settings = parse_provider_settings(st->column_text(1));
    ASSERT_TRUE(settings && *settings);
    EXPECT_TRUE(runtime::is_encrypted_secret((**settings)["refresh_cookie"]));
    EXPECT_EQ((**settings)["email"], std::string(user) == "u" ? "a@b.c" : "o@b.c");
  }
  struct Case {
    const char* user;
    const char* cookie;
  };
  for (const auto& c : {Case{"u", "cookie-\u00e9"}, Case{"old", "plain-cookie"}}) {
    SCOPED_TRACE(c.user);
    auto loaded = reopened.load_provider_credential(c.user, "tarvik");
    ASSERT_TRUE(loaded && *loaded && (*loaded)->settings);
    EXPECT_EQ((*(*loaded)->settings)["refresh_cookie"], c.cookie);
  }
}

SessionRow session_row(std::string id, std::string user, std::string json) {
  SessionRow r;
  r.id = std::move(id);
  r.user_id = std::move(user);
  r.created_at = 1;
  r.updated_at = 1;
  r.model = "m";
  r.cwd = "/w";
  r.session_json = std::move(json);
  return r;
}

TEST_F(ServerStoreTest, ConcurrentReadersAndWritersAllSucceedAndSeeWholeRows) {
  auto store = open();
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 40;
  for (int w = 0; w < kWriters; ++w) ASSERT_TRUE(store.ensure_user("u" + std::to_string(w)));
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::string> errors(kWriters + kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string user = "u" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        // Each row's JSON names its own round, so a reader can tell a torn
        // or mixed-up row from a whole one.
        auto row = session_row("s" + std::to_string(w), user, "{\"round\":" + std::to_string(i) + "}");
        row.message_count = i;
        auto stored = store.store_session(row);
        auto status = store.update_session_status(user, row.id, i % 2 == 0 ? "running" : "idle");
        if (!stored || !status) {
          errors[w] = !stored ? stored.error().message : status.error().message;
          ++failures;
          return;
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      const std::string user = "u" + std::to_string(r % kWriters);
      const std::string id = "s" + std::to_string(r % kWriters);
      while (writing) {
        auto loaded = store.load_session(user, id);
        auto listed = store.list_sessions(user);
        if (!loaded || !listed) {
          errors[kWriters + r] = !loaded ? loaded.error().message : listed.error().message;
          ++failures;
          return;
        }
        if (*loaded && (*loaded)->session_json != "{\"round\":" + std::to_string((*loaded)->message_count) + "}") {
          errors[kWriters + r] = "row out of step: " + (*loaded)->session_json;
          ++failures;
          return;
        }
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writing = false;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  ASSERT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    auto loaded = store.load_session("u" + std::to_string(w), "s" + std::to_string(w));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->session_json, "{\"round\":" + std::to_string(kRounds - 1) + "}");
    EXPECT_EQ((*loaded)->status, "idle");
  }
}

TEST_F(ServerStoreTest, AReopenedStoreReadsWhatWasWrittenAndCopiesShareOneStore) {
  {
    auto store = open();
    ASSERT_TRUE(store.ensure_user("u"));
    const ServerStore copy = store;
    ASSERT_TRUE(copy.store_session(session_row("s", "u", "{\"kept\":true}")));
    auto seen = store.load_session("u", "s");
    ASSERT_TRUE(seen && *seen);
    ASSERT_TRUE(store.upsert_provider_credential("u", "tarvik", {std::string("key-1"), {}, {}, {}, {}}));
  }
  auto reopened = open();
  auto loaded = reopened.load_session("u", "s");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->session_json, "{\"kept\":true}");
  auto credential = reopened.load_provider_credential("u", "tarvik");
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ((*credential)->api_key, "key-1");
}

TEST_F(ServerStoreTest, KeptConnectionsSeeChangesMadeFromOutside) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  ASSERT_TRUE(store.store_session(session_row("s", "u", "{}")));
  ASSERT_TRUE(*store.load_session("u", "s"));
  auto db = sql::Database::open(db_path().string());
  ASSERT_TRUE(db->exec("UPDATE server_sessions SET session_json = '{\"outside\":1}' WHERE id = 's'"));
  EXPECT_EQ((*store.load_session("u", "s"))->session_json, "{\"outside\":1}");
  ASSERT_TRUE(db->exec("DELETE FROM server_sessions"));
  EXPECT_FALSE(*store.load_session("u", "s"));
}

// While the store is open its log and shared-memory files stay beside the
// database; they hold the same rows and must be as private as the file.
TEST_F(ServerStoreTest, TheWriteAheadLogAndItsIndexArePrivateWhileTheStoreIsOpen) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  ASSERT_TRUE(store.store_session(session_row("s", "u", "{\"secret\":1}")));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat file {};
    ASSERT_EQ(::stat((db_path().string() + suffix).c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
  }
  auto db = sql::Database::open(db_path().string());
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_EQ(*mode->step(), sql::StepResult::Row);
  EXPECT_EQ(mode->column_text(0), "wal");
}

// What a session costs its tenant: its texts and 144 bytes for the rest.
std::uint64_t cost(const SessionRow& row) {
  return 144 + row.id.size() + row.user_id.size() + row.conversation_id.size() + row.model.size() + row.cwd.size() +
         row.system_prompt.value_or("").size() + row.status.size() + row.session_json.size();
}

// The sessions as the server before kept them: the conversation before the
// columns a listing reads, and their sizes in a table of their own kept by
// triggers.
void store_as_before(const fs::path& path, const std::vector<SessionRow>& rows) {
  fs::create_directories(path.parent_path());
  auto db = sql::Database::open(path.string());
  ASSERT_TRUE(db->exec(
      "CREATE TABLE server_users (id TEXT PRIMARY KEY, display_name TEXT NOT NULL DEFAULT '', api_key_hash TEXT "
      "NOT NULL UNIQUE, api_key_preview TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
      "CREATE TABLE server_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, conversation_id TEXT NOT NULL "
      "DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, model TEXT NOT NULL, cwd TEXT NOT "
      "NULL, system_prompt TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'idle', message_count INTEGER "
      "NOT NULL DEFAULT 0, session_json TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 0, FOREIGN KEY(user_id) "
      "REFERENCES server_users(id) ON DELETE CASCADE);"
      "CREATE INDEX idx_server_sessions_user ON server_sessions(user_id, updated_at DESC);"
      "CREATE TABLE server_session_bytes (session_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, bytes INTEGER NOT "
      "NULL) WITHOUT ROWID;"
      "CREATE INDEX idx_server_session_bytes_user ON server_session_bytes(user_id, bytes);"
      "CREATE TRIGGER server_session_bytes_delete AFTER DELETE ON server_sessions BEGIN"
      " DELETE FROM server_session_bytes WHERE session_id = old.id; END;"
      "INSERT INTO server_users VALUES ('u', 'u', 'tenant:u', '', 1, 1);"
      // A row whose tenant is gone, as a store without foreign keys let in.
      "INSERT INTO server_sessions (id, user_id, created_at, updated_at, model, cwd, session_json) VALUES "
      "('orphan', 'gone', 1, 1, 'm', '/w', '{}');"));
  auto insert = db->prepare(
      "INSERT INTO server_sessions (id, user_id, conversation_id, created_at, updated_at, model, cwd, "
      "system_prompt, status, message_count, session_json, revision) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, ?12)");
  ASSERT_TRUE(insert);
  for (const auto& row : rows) {
    ASSERT_TRUE(insert->bind_all({row.id, row.user_id, row.conversation_id, static_cast<std::int64_t>(row.created_at),
                                  static_cast<std::int64_t>(row.updated_at), row.model, row.cwd,
                                  row.system_prompt.value_or(""), row.status, row.message_count, row.session_json,
                                  static_cast<std::int64_t>(row.revision)}));
    ASSERT_EQ(*insert->step(), sql::StepResult::Done);
    insert->reset();
  }
}

// A session stored by the server before is read back whole, and its size
// is counted, once the store is opened by this one: nothing a user stored
// is dropped, its own tenant's row or not.
TEST_F(ServerStoreTest, SessionsStoredBeforeAreKeptWholeAndCounted) {
  SessionRow old_row = session_row("old", "u", std::string(3000, 'o'));
  old_row.conversation_id = "c";
  old_row.system_prompt = std::string(5000, 'p');
  old_row.status = "completed";
  old_row.message_count = 7;
  old_row.revision = 3;
  old_row.created_at = 5;
  old_row.updated_at = 6;
  store_as_before(db_path(), {old_row});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second open finds it done
    auto store = open();
    auto loaded = store.load_session("u", "old");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->session_json, old_row.session_json);
    EXPECT_EQ((*loaded)->system_prompt, old_row.system_prompt);
    EXPECT_EQ((*loaded)->conversation_id, "c");
    EXPECT_EQ((*loaded)->status, "completed");
    EXPECT_EQ((*loaded)->message_count, 7);
    EXPECT_EQ((*loaded)->revision, 3u);
    EXPECT_EQ((*loaded)->created_at, 5u);
    EXPECT_EQ((*loaded)->updated_at, 6u);
    EXPECT_EQ(*store.session_bytes("u"), cost(old_row));
    EXPECT_TRUE(*store.load_session("gone", "orphan"));
  }
  EXPECT_EQ(names("table"),
            (std::vector<std::string>{"server_provider_credentials", "server_row_cost", "server_sessions", "server_users"}));
  EXPECT_EQ(names("trigger"), kRowCostTriggers);
  // Foreign keys hold again for what comes after.
  auto store = open();
  auto refused = store.store_session(session_row("new", "nobody", "{}"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("FOREIGN KEY"), std::string::npos);
}

// The store's file and log together, as the disk holds them.
std::uint64_t store_size(const fs::path& path) {
  std::uint64_t bytes = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(path.string() + suffix, ec);
    if (!ec) bytes += size;
  }
  return bytes;
}

// Every line written to `file` so far.
std::vector<std::string> lines_of(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  return lines;
}

struct LogFile {
  std::FILE* file = std::tmpfile();
  ~LogFile() {
    if (file != nullptr) std::fclose(file);
  }
};

// Sessions of an older store, large enough that moving them takes several
// commits.
std::vector<SessionRow> older_sessions(int count, std::size_t bytes_each) {
  std::vector<SessionRow> rows;
  for (int i = 0; i < count; ++i) {
    SessionRow row = session_row("s" + std::to_string(i), "u", std::string(bytes_each, static_cast<char>('a' + i % 26)));
    row.system_prompt = "prompt " + std::to_string(i);
    row.message_count = i;
    row.revision = static_cast<std::uint64_t>(i % 5);
    row.created_at = static_cast<std::uint64_t>(i + 1);
    row.updated_at = static_cast<std::uint64_t>(1000 + i);
    rows.push_back(std::move(row));
  }
  return rows;
}

void expect_kept(const ServerStore& store, const std::vector<SessionRow>& rows) {
  std::uint64_t bytes = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    auto loaded = store.load_session(row.user_id, row.id);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->session_json, row.session_json);
    EXPECT_EQ((*loaded)->system_prompt, row.system_prompt);
    EXPECT_EQ((*loaded)->message_count, row.message_count);
    EXPECT_EQ((*loaded)->revision, row.revision);
    EXPECT_EQ((*loaded)->created_at, row.created_at);
    EXPECT_EQ((*loaded)->updated_at, row.updated_at);
    bytes += cost(row);
  }
  EXPECT_EQ(*store.session_bytes("u"), bytes);
  auto listed = store.list_sessions("u");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), rows.size());
  EXPECT_EQ(listed->front().id, rows.back().id);  // the last updated first
}

// An older store is moved to this layout in place: every session kept and
// counted, the store left near its size (a copy of the table in one commit
// left it three times as large), the move said on the log with how far it
// is, at most once a kMigrationProgressInterval between its first and last
// line, and a second open finds nothing to move.
TEST_F(ServerStoreTest, AnOlderStoreIsMovedInPlaceOnceNearItsSizeSayingHowFarItIs) {
  // Over three commits' worth of rows.
  const auto rows = older_sessions(100, 300 * 1024);
  store_as_before(db_path(), rows);
  const std::uint64_t before = store_size(db_path());
  ASSERT_GT(before, 3 * kMigrationBatchBytes);

  LogFile log;
  ASSERT_NE(log.file, nullptr);
  const auto started = std::chrono::steady_clock::now();
  {
    auto store = ServerStore::open(db_path(), {}, OpenOptions{log.file, {}});
    ASSERT_TRUE(store) << store.error().message;
    const auto took = std::chrono::steady_clock::now() - started;
    expect_kept(*store, rows);
    EXPECT_TRUE(*store->load_session("gone", "orphan"));
    const auto lines = lines_of(log.file);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(),
              "[store] moving the stored sessions to this build's layout, in place: 0 of 101 sessions done");
    EXPECT_EQ(lines.back().rfind("[store] moved the stored sessions to this build's layout: 101 of 101 sessions done "
                                 "in ",
                                 0),
              0u)
        << lines.back();
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\[store\] moving the stored sessions: \d+ of 101 sessions done \(\d+%\))")))
          << lines[i];
    }
    EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(took / kMigrationProgressInterval));
  }
  EXPECT_LE(store_size(db_path()), before + before / 2) << "before: " << before;
  EXPECT_EQ(names("table"),
            (std::vector<std::string>{"server_provider_credentials", "server_row_cost", "server_sessions", "server_users"}));
  EXPECT_EQ(names("trigger"), kRowCostTriggers);

  std::fseek(log.file, 0, SEEK_END);
  const long said = std::ftell(log.file);
  auto again = ServerStore::open(db_path(), {}, OpenOptions{log.file, {}});
  ASSERT_TRUE(again) << again.error().message;
  expect_kept(*again, rows);
  std::fseek(log.file, 0, SEEK_END);
  EXPECT_EQ(std::ftell(log.file), said) << "moved again";
}

// The move asks for its room before it starts and before each commit: with
// less than kMigrationRoom free above the floor the open is refused with a
// text that says what to do, having changed nothing, or keeping what it
// moved; the next open with room goes on from there.
TEST_F(ServerStoreTest, AMoveWithoutRoomIsRefusedAndGoesOnAtTheNextOpen) {
  const auto rows = older_sessions(60, 300 * 1024);  // three commits' worth
  store_as_before(db_path(), rows);
  StoreBounds bounds;
  bounds.free_disk_floor = 64 * 1024 * 1024;
  const std::uint64_t enough = bounds.free_disk_floor + kMigrationRoom;

  const auto column_order = [&] {
    auto db = sql::Database::open(db_path().string());
    auto st = db->prepare("SELECT group_concat(name) FROM pragma_table_info('server_sessions')");
    EXPECT_EQ(*st->step(), sql::StepResult::Row);
    return st->column_text(0);
  };
  const std::string older_order = column_order();

  struct Case {
    const char* name;
    int room_asks;  // answered with room before every later one finds none
  };
  for (const Case c : {Case{"before it starts", 0}, Case{"after its first commit", 2}}) {
    SCOPED_TRACE(c.name);
    int asks = 0;
    LogFile log;
    auto refused = ServerStore::open(db_path(), bounds, OpenOptions{log.file, [&]() -> std::optional<std::uint64_t> {
                                                                      return asks++ < c.room_asks ? enough : 0;
                                                                    }});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::kNoRoom);
    // The store's own free pages count as free beside the disk's.
    EXPECT_TRUE(std::regex_match(
        refused.error().message,
        std::regex(R"(the stored sessions are being moved to this build's layout, which needs 24\.0 MiB free on )"
                   R"(the store's disk beyond the 64\.0 MiB kept free, and (\d+ bytes|\d+\.\d MiB) is free: )"
                   R"(make room there )"
                   R"(and start again \(every session is kept, and the move goes on from where it stopped\))")))
        << refused.error().message;
    if (c.room_asks == 0) {
      EXPECT_EQ(column_order(), older_order);
      EXPECT_TRUE(lines_of(log.file).empty());
    }
  }
  // Part of the rows were moved by the second open, the rest are moved now.
  LogFile log;
  auto store = ServerStore::open(db_path(), bounds,
                                 OpenOptions{log.file, [&]() -> std::optional<std::uint64_t> { return enough; }});
  ASSERT_TRUE(store) << store.error().message;
  expect_kept(*store, rows);
  const auto lines = lines_of(log.file);
  ASSERT_FALSE(lines.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines.front(), m, std::regex(R"(: (\d+) of 61 sessions done$)"))) << lines.front();
  EXPECT_GT(std::stoi(m[1]), 0);
  EXPECT_LT(std::stoi(m[1]), 61);
}

// What a build from before the move in place runs when it opens a store
// whose sessions are not laid out as it lays them out (and hold no table of
// sizes): it copies the sessions' table whole through a scratch table it
// drops first, then indexes the result and names a view of the sizes.
constexpr const char* kBuildBeforeMoveInPlace =
    "CREATE TABLE IF NOT EXISTS server_sessions ( id TEXT PRIMARY KEY, user_id TEXT NOT NULL, conversation_id TEXT "
    "NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, model TEXT NOT NULL, status TEXT "
    "NOT NULL DEFAULT 'idle', message_count INTEGER NOT NULL DEFAULT 0, revision INTEGER NOT NULL DEFAULT 0, bytes "
    "INTEGER NOT NULL DEFAULT 0, cwd TEXT NOT NULL, system_prompt TEXT NOT NULL DEFAULT '', session_json TEXT NOT "
    "NULL, FOREIGN KEY(user_id) REFERENCES server_users(id) ON DELETE CASCADE);"
    "PRAGMA foreign_keys = OFF;"
    "BEGIN;"
    "DROP VIEW IF EXISTS server_session_bytes;"
    "DROP TABLE IF EXISTS server_sessions_laid_out;"
    "CREATE TABLE server_sessions_laid_out ( id TEXT PRIMARY KEY, user_id TEXT NOT NULL, conversation_id TEXT NOT "
    "NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, model TEXT NOT NULL, status TEXT NOT "
    "NULL DEFAULT 'idle', message_count INTEGER NOT NULL DEFAULT 0, revision INTEGER NOT NULL DEFAULT 0, bytes "
    "INTEGER NOT NULL DEFAULT 0, cwd TEXT NOT NULL, system_prompt TEXT NOT NULL DEFAULT '', session_json TEXT NOT "
    "NULL, FOREIGN KEY(user_id) REFERENCES server_users(id) ON DELETE CASCADE);"
    "INSERT INTO server_sessions_laid_out (id, user_id, conversation_id, created_at, updated_at, model, status, "
    "message_count, revision, cwd, system_prompt, session_json, bytes) SELECT id, user_id, conversation_id, "
    "created_at, updated_at, model, status, message_count, revision, cwd, system_prompt, session_json, 64 + "
    "length(CAST(server_sessions.id AS BLOB)) + length(CAST(server_sessions.user_id AS BLOB)) + "
    "length(CAST(server_sessions.conversation_id AS BLOB)) + length(CAST(server_sessions.model AS BLOB)) + "
    "length(CAST(server_sessions.cwd AS BLOB)) + length(CAST(server_sessions.system_prompt AS BLOB)) + "
    "length(CAST(server_sessions.status AS BLOB)) + length(CAST(server_sessions.session_json AS BLOB)) FROM "
    "server_sessions;"
    "DROP TABLE server_sessions;"
    "ALTER TABLE server_sessions_laid_out RENAME TO server_sessions;"
    "COMMIT;"
    "PRAGMA foreign_keys = ON;"
    "CREATE INDEX IF NOT EXISTS idx_server_sessions_user ON server_sessions(user_id, updated_at DESC);"
    "CREATE VIEW IF NOT EXISTS server_session_bytes AS SELECT id AS session_id, user_id, bytes FROM "
    "server_sessions;";

// A move cut short keeps every session whatever build opens the store
// next: a build from before the move in place (which drops a scratch table
// of its own before it copies) and then this one, or this one finding the
// move under the name the first builds that moved in place gave its table.
TEST_F(ServerStoreTest, AMoveCutShortLosesNothingWhicheverBuildOpensTheStoreNext) {
  struct Case {
    const char* name;
    std::function<void(sql::Database&)> between;  // what happens to the store before this build opens it again
  };
  const Case cases[] = {
      {"a build from before the move in place",
       [](sql::Database& db) {
         auto ran = db.exec(kBuildBeforeMoveInPlace);
         ASSERT_TRUE(ran) << ran.error().message;
       }},
      {"a move begun under the first builds' name",
       [](sql::Database& db) {
         ASSERT_TRUE(db.exec("ALTER TABLE server_sessions_moving RENAME TO server_sessions_laid_out;"));
       }},
  };
  const auto rows = older_sessions(60, 300 * 1024);  // three commits' worth
  StoreBounds bounds;
  bounds.free_disk_floor = 64 * 1024 * 1024;
  const std::uint64_t enough = bounds.free_disk_floor + kMigrationRoom;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    store_as_before(db_path(), rows);
    int asks = 0;
    LogFile log;
    // Room before it starts and for its first commit only.
    auto cut = ServerStore::open(db_path(), bounds, OpenOptions{log.file, [&]() -> std::optional<std::uint64_t> {
                                                                  return asks++ < 2 ? enough : 0;
                                                                }});
    ASSERT_FALSE(cut);
    {
      auto db = sql::Database::open(db_path().string());
      ASSERT_TRUE(db);
      const auto count = [&](const char* table) -> std::int64_t {
        auto st = db->prepare(std::string("SELECT count(*) FROM ") + table);
        if (!st || *st->step() != sql::StepResult::Row) return -1;
        return st->column_int(0);
      };
      // The older table holds what is still to move (the orphan among it).
      const std::int64_t left = count("server_sessions");
      ASSERT_LT(left, static_cast<std::int64_t>(rows.size()) + 1) << "nothing was moved before the cut";
      ASSERT_GT(left, 0) << "everything was moved before the cut";
      c.between(*db);
    }
    auto store = ServerStore::open(db_path(), bounds,
                                   OpenOptions{log.file, [&]() -> std::optional<std::uint64_t> { return enough; }});
    ASSERT_TRUE(store) << store.error().message;
    expect_kept(*store, rows);
    EXPECT_TRUE(*store->load_session("gone", "orphan"));
    EXPECT_EQ(names("table"),
              (std::vector<std::string>{"server_provider_credentials", "server_row_cost", "server_sessions", "server_users"}));
    // The listing's index is the sessions' own again.
    auto db = sql::Database::open(db_path().string());
    auto indexed = db->prepare("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_server_sessions_user'");
    ASSERT_EQ(*indexed->step(), sql::StepResult::Row);
    EXPECT_EQ(indexed->column_text(0), "server_sessions");
  }
}

// On a real disk with room for the store once more but not for a copy of
// it beside its log: the move runs and keeps every session, and the disk
// is left with about what it had free.
TEST_F(ServerStoreTest, AnOlderStoreIsMovedOnADiskWithoutRoomForACopy) {
  // A small disk of its own, seen by this process only and gone with it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here (needs root): " << std::strerror(errno);
  }
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const auto free_bytes = [&] {
    struct statvfs info {};
    EXPECT_EQ(::statvfs(disk.c_str(), &info), 0);
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  };

  const auto rows = older_sessions(80, 300 * 1024);  // 24 MiB
  const fs::path path = disk / "home" / "knowledge.db";
  store_as_before(path, rows);
  const std::uint64_t free_before = free_bytes();
  // Room for the move's own, not for the table twice and its log.
  ASSERT_LT(free_before, 2 * store_size(path));
  StoreBounds bounds;
  bounds.free_disk_floor = 1024 * 1024;
  LogFile log;
  auto store = ServerStore::open(path, bounds, OpenOptions{log.file, {}});
  ASSERT_TRUE(store) << store.error().message;
  expect_kept(*store, rows);
  EXPECT_GE(free_bytes() + kMigrationBatchBytes / 2, free_before);
}

// The sizes an older server keeps, as it would set them up and write them
// over this store.
std::string older_size_sum(const char* row) {
  std::string sum = "64";
  for (const char* column : {"id", "user_id", "conversation_id", "model", "cwd", "system_prompt", "status",
                             "session_json"}) {
    sum += std::string(" + length(CAST(") + row + "." + column + " AS BLOB))";
  }
  return sum;
}

std::string older_server_open_sql() {
  const std::string sum = older_size_sum("new");
  return "CREATE TABLE IF NOT EXISTS server_sessions (id TEXT PRIMARY KEY, user_id TEXT NOT NULL, conversation_id "
         "TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, model TEXT NOT NULL, "
         "cwd TEXT NOT NULL, system_prompt TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'idle', "
         "message_count INTEGER NOT NULL DEFAULT 0, session_json TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT "
         "0, FOREIGN KEY(user_id) REFERENCES server_users(id) ON DELETE CASCADE);"
         "CREATE INDEX IF NOT EXISTS idx_server_sessions_user ON server_sessions(user_id, updated_at DESC);"
         "CREATE TABLE IF NOT EXISTS server_session_bytes ("
         " session_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, bytes INTEGER NOT NULL) WITHOUT ROWID;"
         "CREATE INDEX IF NOT EXISTS idx_server_session_bytes_user ON server_session_bytes(user_id, bytes);"
         "CREATE TRIGGER IF NOT EXISTS server_session_bytes_insert AFTER INSERT ON server_sessions BEGIN"
         " INSERT OR REPLACE INTO server_session_bytes (session_id, user_id, bytes) VALUES (new.id, new.user_id, " +
         sum +
         "); END;"
         "CREATE TRIGGER IF NOT EXISTS server_session_bytes_update AFTER UPDATE ON server_sessions BEGIN"
         " DELETE FROM server_session_bytes WHERE session_id = old.id;"
         " INSERT OR REPLACE INTO server_session_bytes (session_id, user_id, bytes) VALUES (new.id, new.user_id, " +
         sum +
         "); END;"
         "CREATE TRIGGER IF NOT EXISTS server_session_bytes_delete AFTER DELETE ON server_sessions BEGIN"
         " DELETE FROM server_session_bytes WHERE session_id = old.id; END;"
         "INSERT INTO server_session_bytes (session_id, user_id, bytes) SELECT id, user_id, " +
         older_size_sum("server_sessions") +
         " FROM server_sessions WHERE NOT EXISTS (SELECT 1 FROM server_session_bytes b WHERE b.session_id = "
         "server_sessions.id);";
}

// An older server opens the store this one left (it indexes a table of
// sizes by a name this store must leave free), and writes to it; this one,
// opened again, counts what the older one wrote.
TEST_F(ServerStoreTest, AnOlderServerOpensTheStoreThisOneLeftAndWhatItWroteIsCounted) {
  auto rows = older_sessions(3, 1000);
  for (auto& row : rows) row.revision = 0;  // as this store stores them
  {
    auto store = open();
    ASSERT_TRUE(store.ensure_user("u"));
    for (const auto& row : rows) ASSERT_TRUE(store.store_session(row));
  }
  {
    auto db = sql::Database::open(db_path().string());
    auto opened = db->exec(older_server_open_sql());
    ASSERT_TRUE(opened) << opened.error().message;
    // What it writes: a new session, a grown one, a deleted one.
    ASSERT_TRUE(db->exec("INSERT INTO server_sessions (id, user_id, conversation_id, created_at, updated_at, model, "
                         "cwd, system_prompt, status, message_count, session_json, revision) VALUES ('s3', 'u', '', "
                         "4, 1003, 'm', '/w', 'prompt 3', 'idle', 3, '" +
                         std::string(700, 'n') + "', 3)"));
    ASSERT_TRUE(db->exec("UPDATE server_sessions SET session_json = '" + std::string(5000, 'g') +
                         "', updated_at = 999 WHERE id = 's1'"));
    ASSERT_TRUE(db->exec("DELETE FROM server_sessions WHERE id = 's0'"));
  }
  rows.erase(rows.begin());
  rows[0].session_json = std::string(5000, 'g');
  rows[0].updated_at = 999;
  SessionRow added = older_sessions(4, 0)[3];
  added.session_json = std::string(700, 'n');
  rows.push_back(added);

  auto store = open();
  expect_kept(store, rows);
  EXPECT_EQ(names("table"),
            (std::vector<std::string>{"server_provider_credentials", "server_row_cost", "server_sessions", "server_users"}));
  EXPECT_EQ(names("trigger"), kRowCostTriggers);
  // And once more, as often as one goes back and forth.
  {
    auto db = sql::Database::open(db_path().string());
    ASSERT_TRUE(db->exec(older_server_open_sql()));
  }
  expect_kept(open(), rows);
}

// A tenant's sessions are counted as every write leaves them: a new one, a
// grown one, a status change, a delete.
TEST_F(ServerStoreTest, ATenantsBytesFollowEveryWrite) {
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  const SessionRow old_row = session_row("old", "u", std::string(1000, 'o'));
  ASSERT_TRUE(store.store_session(old_row));
  EXPECT_EQ(*store.session_bytes("u"), cost(old_row));

  SessionRow grown = session_row("new", "u", std::string(5000, 'n'));
  grown.system_prompt = std::string(300, 's');
  ASSERT_TRUE(store.store_session(grown));
  EXPECT_EQ(*store.session_bytes("u"), cost(old_row) + cost(grown));
  grown.session_json = "x";
  ASSERT_TRUE(*store.update_session(grown));
  EXPECT_EQ(*store.session_bytes("u"), cost(old_row) + cost(grown));
  grown.session_json = std::string(7000, 'y');
  grown.revision = 1;  // stored, then replaced once
  ASSERT_TRUE(*store.update_session_at_revision(grown));
  EXPECT_EQ(*store.session_bytes("u"), cost(old_row) + cost(grown));
  ASSERT_TRUE(store.update_session_status("u", "new", "running"));
  grown.status = "running";
  EXPECT_EQ(*store.session_bytes("u"), cost(old_row) + cost(grown));
  ASSERT_TRUE(*store.settle_running_session("u", "new", "interrupted"));
  grown.status = "interrupted";
  EXPECT_EQ(*store.session_bytes("u"), cost(old_row) + cost(grown));
  ASSERT_TRUE(*store.delete_session("u", "old"));
  EXPECT_EQ(*store.session_bytes("u"), cost(grown));
  EXPECT_EQ(*store.session_bytes("nobody"), 0u);
}

// A listing of large sessions, and a session's head, read the rows'
// heads: a page or so per session, not the megabytes of their prompts or
// conversations, however the store came by them.
TEST_F(ServerStoreTest, AListingReadsTheSessionsHeadsNotTheirTexts) {
  struct Case {
    const char* name;
    bool in_prompt;  // the size in the prompt, else in the conversation
    bool before;     // stored by the server before
  };
  for (const Case& c : {Case{"conversations", false, false}, Case{"prompts", true, false},
                        Case{"conversations stored before", false, true}, Case{"prompts stored before", true, true}}) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(db_path().parent_path(), ec);
    std::vector<SessionRow> rows;
    std::uint64_t held = 0;
    for (int i = 0; i < 21; ++i) {
      const std::size_t size = 1'000'000 + static_cast<std::size_t>(i) * 50'000;
      SessionRow row = session_row("s" + std::to_string(i), "u", c.in_prompt ? "{}" : std::string(size, 'j'));
      if (c.in_prompt) row.system_prompt = std::string(size, 'p');
      row.updated_at = 100 + static_cast<std::uint64_t>(i);
      row.message_count = i;
      held += size;
      rows.push_back(std::move(row));
    }
    if (c.before) {
      store_as_before(db_path(), rows);
    } else {
      auto store = open();
      ASSERT_TRUE(store.ensure_user("u"));
      for (const auto& row : rows) ASSERT_TRUE(store.store_session(row));
    }
    store_test::CountingVfs vfs;
    auto store = open();  // connections of its own, nothing of the rows cached
    vfs.reset();
    auto listed = store.list_sessions("u");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 21u);
    EXPECT_EQ(listed->front().id, "s20");
    EXPECT_EQ(listed->front().message_count, 20);
    EXPECT_EQ(listed->front().status, "idle");
    const std::uint64_t listing = vfs.bytes_read();
    vfs.reset();
    auto head = store.load_session_head("u", "s7");
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->message_count, 7);
    const std::uint64_t head_read = vfs.bytes_read();
    EXPECT_LT(listing, 21u * 3 * 4096) << "read for a listing of sessions holding " << held << " bytes";
    EXPECT_LT(head_read, 4u * 4096);
  }
}

// A write of a session writes each page it changes once, in one commit: the
// row's page and the listing index's, nothing beside them (a new session
// adds its id's index).
TEST_F(ServerStoreTest, ASessionWriteWritesEachPageOnce) {
  store_test::CountingVfs vfs;
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store.store_session(session_row("s" + std::to_string(i), "u", "{}")));
  SessionRow row = **store.load_session("u", "s2");
  std::uint64_t at = 10;
  struct Write {
    const char* name;
    std::function<bool()> write;
    std::size_t most_pages;
  };
  const Write writes[] = {
      {"a new session", [&] { return bool(store.store_session(session_row("s9", "u", "{}"))); }, 3},
      {"a turn's outcome",
       [&] {
         row.session_json = "{\"messages\":[" + std::to_string(at) + "]}";
         row.updated_at = ++at;
         auto w = store.update_session_at_revision(row);
         ++row.revision;
         return w && *w;
       },
       2},
      {"a replaced session",
       [&] {
         row.updated_at = ++at;
         auto w = store.update_session(row);
         ++row.revision;
         return w && *w;
       },
       2},
      {"a stored session", [&] { return bool(store.store_session(row)); }, 2},
      {"a status", [&] { return bool(store.update_session_status("u", "s2", "running")); }, 2},
      {"a settled status",
       [&] {
         auto w = store.settle_running_session("u", "s2", "interrupted");
         return w && *w;
       },
       2},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    vfs.reset();
    ASSERT_TRUE(w.write());
    auto pages = vfs.log_pages();
    EXPECT_FALSE(pages.empty());
    EXPECT_LE(pages.size(), w.most_pages);
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(std::adjacent_find(pages.begin(), pages.end()), pages.end()) << "a page written twice";
  }
}

// The log is copied into the file beside the writes, each copy a flush of
// the log and of the file (a commit flushes nothing): while writes keep
// coming, once per thousand pages of log (the store's mark), not once per
// commit, however the copying thread is scheduled.
TEST_F(ServerStoreTest, TheLogIsCopiedOncePerItsMarkNotOncePerCommit) {
  store_test::CountingVfs vfs;
  auto store = open();
  ASSERT_TRUE(store.ensure_user("u"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store.store_session(session_row("s" + std::to_string(i), "u", "{}")));
  vfs.reset();
  int written = 0;
  const auto write_until = [&](std::size_t pages) {
    while (vfs.log_pages().size() < pages) {
      SessionRow row = session_row("s" + std::to_string(written % 8), "u", "{\"n\":" + std::to_string(written) + "}");
      row.updated_at = 10 + static_cast<std::uint64_t>(written++);
      if (!store.store_session(row)) return false;
    }
    return true;
  };
  ASSERT_TRUE(write_until(900));
  EXPECT_EQ(vfs.syncs(), 0);
  ASSERT_TRUE(write_until(1100));
  // The copy asked at the mark is made beside the writes.
  ASSERT_TRUE(testing_support::poll_until([&] { return vfs.syncs() >= 1; }));
  const int first = vfs.syncs();
  // Writes that keep coming while the log is past the mark (it starts over
  // only once a copy finds no write came since) ask for no copy of their
  // own before another thousand pages.
  ASSERT_TRUE(write_until(1900));
  EXPECT_LE(vfs.syncs(), std::max(first, 3)) << written << " writes";
}

TEST_F(ServerStoreTest, ATenantPastItsQuotaIsRefusedGrowthButNotReadsShrinkingOrDeletes) {
  StoreBounds bounds;
  bounds.tenant_quota = 20'000;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_user("u"));
  ASSERT_TRUE(store->ensure_user("v"));
  const std::string big(6000, 'x');
  ASSERT_TRUE(store->store_session(session_row("a", "u", big)));
  ASSERT_TRUE(store->store_session(session_row("b", "u", big)));
  ASSERT_TRUE(store->store_session(session_row("c", "u", big)));
  auto refused = store->store_session(session_row("d", "u", big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kNoRoom);
  EXPECT_NE(refused.error().message.find("this tenant's store is full"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(*store->load_session("u", "d"));
  // Growing a stored session past the quota is refused the same way.
  auto grown = store->update_session(session_row("a", "u", big + big));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind, ErrorKind::kNoRoom);

  // Another tenant has a quota of its own.
  EXPECT_TRUE(store->store_session(session_row("v1", "v", big)));
  // Reads, a rewrite of the same size, shrinking, a status and deletes work.
  EXPECT_TRUE(*store->load_session("u", "a"));
  EXPECT_TRUE(store->list_sessions("u"));
  EXPECT_TRUE(*store->update_session(session_row("a", "u", big)));
  EXPECT_TRUE(*store->update_session(session_row("b", "u", "{}")));
  EXPECT_TRUE(store->update_session_status("u", "c", "failed"));
  EXPECT_TRUE(*store->delete_session("u", "c"));
  ASSERT_TRUE(store->store_session(session_row("d", "u", big)));

  // The workspace's files count with the sessions, and room given back
  // is free again at once.
  const auto sessions = store->kept_session_bytes("u");
  ASSERT_TRUE(sessions);
  const DiskUse files{20'000 - *sessions - 10, 0};  // all but ten bytes of the quota
  ASSERT_TRUE(store->room_for("u", files));
  auto past = store->store_session(session_row("e", "u", "{}"));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, ErrorKind::kNoRoom);
  store->give_back("u", files);
  EXPECT_TRUE(store->store_session(session_row("e", "u", "{}")));
}

// A write that the disk's free space alone would take, refused because
// the room the store's log may still grow into is counted as taken, says
// so; one refused below the floor says the free space is gone.
TEST_F(ServerStoreTest, ARefusalTheLogsRoomDecidesSaysSo) {
  constexpr std::uint64_t kFloor = 8 * 1024 * 1024;
  StoreBounds bounds;
  bounds.free_disk_floor = kFloor;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_user("u"));
  std::atomic<std::uint64_t> free{0};
  store->set_free_disk_probe([&]() -> std::optional<std::uint64_t> { return free.load(); });
  ASSERT_GT(store->log_room(), 4u * 1024 * 1024);
  const struct {
    const char* name;
    std::uint64_t free;
    const char* says;
    const char* never;
  } cases[] = {
      {"above the floor, within the log's room", kFloor + 4 * 1024 * 1024,
       "the room the store's log may still grow into", "free space is nearly gone"},
      {"below the floor", kFloor - 1, "its free space is nearly gone", "the store's log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    free = c.free;
    const auto says = [&](const Error& why) {
      EXPECT_EQ(why.kind, ErrorKind::kNoRoom);
      EXPECT_EQ(why.message.rfind("the server's disk is nearly full", 0), 0u) << why.message;
      EXPECT_NE(why.message.find(c.says), std::string::npos) << why.message;
      EXPECT_EQ(why.message.find(c.never), std::string::npos) << why.message;
    };
    auto session = store->store_session(session_row("new", "u", "{}"));
    ASSERT_FALSE(session);
    says(session.error());
    auto file = store->room_for("", DiskUse{4096, 1});
    ASSERT_FALSE(file);
    says(file.error());
  }
}

// Below the floor every write that adds is refused before SQLite would
// fail it; deletes and status changes are not, and the pages a delete frees
// in the store count as room again.
TEST_F(ServerStoreTest, ADiskBelowItsFloorRefusesWritesButNotDeletes) {
  constexpr std::uint64_t kFloor = 8 * 1024 * 1024;
  StoreBounds bounds;
  bounds.free_disk_floor = kFloor;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  // Free bytes beside the room the store's log may still take, which the
  // disk's figure has while the log has not grown into it.
  std::atomic<std::uint64_t> free{kFloor * 4};
  store->set_free_disk_probe([&]() -> std::optional<std::uint64_t> { return free.load() + store->log_room(); });
  ASSERT_TRUE(store->ensure_user("u"));
  ASSERT_TRUE(store->store_session(session_row("big", "u", std::string(2 * 1024 * 1024, 'b'))));
  ASSERT_TRUE(store->store_session(session_row("small", "u", "{}")));
  ASSERT_TRUE(store->upsert_provider_credential("u", "tarvik", ProviderCredentialWrite{}));
  {
    // The big session's pages are in the file, not free in it.
    auto db = store->open_connection();
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }

  free = kFloor - 1;
  const auto refused = [](const auto& result) {
    return !result && result.error().kind == ErrorKind::kNoRoom &&
           result.error().message.find("disk is nearly full") != std::string::npos;
  };
  EXPECT_TRUE(refused(store->store_session(session_row("new", "u", "{}"))));
  EXPECT_TRUE(refused(store->update_session(session_row("small", "u", "{\"more\":1}"))));
  EXPECT_TRUE(refused(store->create_user("x")));
  EXPECT_TRUE(refused(store->issue_user_key("u", "u", "qx_usr_new")));
  EXPECT_TRUE(refused(store->upsert_provider_credential("u", "tarvik", ProviderCredentialWrite{})));
  EXPECT_TRUE(store->ensure_user("u"));  // writes nothing: start-up needs it
  EXPECT_TRUE(*store->load_session("u", "small"));
  EXPECT_TRUE(store->update_session_status("u", "small", "failed"));
  EXPECT_TRUE(store->settle_running_session("u", "small", "failed"));
  EXPECT_TRUE(store->revoke_user_key("u"));
  EXPECT_TRUE(*store->delete_provider_credential("u", "tarvik"));
  ASSERT_TRUE(*store->delete_session("u", "big"));
  // The deleted session's pages are the store's to fill again.
  EXPECT_TRUE(store->store_session(session_row("new", "u", std::string(64 * 1024, 'n'))));

  store->set_free_disk_probe(nullptr);  // the real disk has room
  EXPECT_TRUE(store->store_session(session_row("later", "u", "{}")));
}

// The quota is checked against a running figure of each tenant's bytes,
// not a sum per write: after every kind of write and delete, of rows that
// grow, shrink, change status, lose a race or were never there, the figure
// is what a fresh sum of the store says.
TEST_F(ServerStoreTest, ATenantsRunningFigureStaysTheStoresSumThroughWritesAndDeletes) {
  StoreBounds bounds;
  bounds.tenant_quota = 64ull * 1024 * 1024;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_user("u"));
  ASSERT_TRUE(store->ensure_user("v"));
  // Rows stored before the figure starts are in its first sum.
  ASSERT_TRUE(store->update_session_status("u", "none", "idle"));
  EXPECT_FALSE(store->kept_session_bytes("u"));
  const auto same = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const char* user : {"u", "v"}) {
      auto kept = store->kept_session_bytes(user);
      ASSERT_TRUE(kept) << user;
      EXPECT_EQ(*kept, *store->session_bytes(user)) << user;
    }
  };
  ASSERT_TRUE(store->store_session(session_row("v0", "v", std::string(300, 'v'))));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store->store_session(session_row("s" + std::to_string(i), "u", std::string(100 + 37 * i, 'x'))));
  }
  same("stored");
  ASSERT_TRUE(*store->update_session(session_row("s1", "u", std::string(5000, 'g'))));          // grows
  ASSERT_TRUE(*store->update_session(session_row("s2", "u", "{}")));                            // shrinks
  EXPECT_FALSE(*store->update_session(session_row("gone", "u", std::string(900, 'n'))));        // no row
  ASSERT_TRUE(store->store_session(session_row("s3", "u", std::string(4000, 'r'))));            // replaced
  auto at = store->load_session_head("u", "s4");
  ASSERT_TRUE(at && *at);
  auto next = session_row("s4", "u", std::string(2500, 'a'));
  next.revision = (*at)->revision;
  ASSERT_TRUE(*store->update_session_at_revision(next));
  EXPECT_FALSE(*store->update_session_at_revision(next));  // lost its race: nothing written
  ASSERT_TRUE(store->update_session_status("u", "s5", "running"));
  ASSERT_TRUE(*store->settle_running_session("u", "s5", "interrupted"));
  ASSERT_TRUE(store->update_session_status("u", "s6", "failed"));
  same("rewritten");
  for (int i = 0; i < 20; i += 3) ASSERT_TRUE(*store->delete_session("u", "s" + std::to_string(i)));
  EXPECT_FALSE(*store->delete_session("u", "s0"));
  EXPECT_FALSE(*store->delete_session("u", "v0"));  // another tenant's row is not this one's
  same("deleted");
  for (int i = 0; i < 20; ++i) (void)store->delete_session("u", "s" + std::to_string(i));
  same("emptied");
  EXPECT_EQ(*store->kept_session_bytes("u"), 0u);
}

// The disk's free bytes are a running figure too: far from the floor the
// kernel is asked again on a timer (or after enough bytes), not per write;
// near it, every write asks, so the floor holds exactly where it matters.
TEST_F(ServerStoreTest, TheFreeDiskFigureIsAskedOnATimerFarFromTheFloorAndPerWriteNearIt) {
  constexpr std::uint64_t kFloor = 8 * 1024 * 1024;
  StoreBounds bounds;
  bounds.free_disk_floor = kFloor;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_user("u"));
  std::atomic<std::uint64_t> free{kFloor + kDiskFigureNearFloor + 64 * 1024 * 1024};
  std::atomic<int> asked{0};
  // Free bytes beside the room the store's log may still take.
  store->set_free_disk_probe([&]() -> std::optional<std::uint64_t> {
    ++asked;
    return free.load() + store->log_room();
  });
  constexpr int kWrites = 200;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(store->store_session(session_row("s" + std::to_string(i), "u", "{}")));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Once at the start, and once per interval gone by.
  EXPECT_LE(asked.load(), 1 + static_cast<int>(elapsed / kDiskFigureInterval) + 1) << "asked per write";

  // Within the near margin each write asks, and the first write that would
  // cross the floor is refused, whatever else took the room since.
  free = kFloor + 1024 * 1024;
  asked = 0;
  store->set_free_disk_probe([&]() -> std::optional<std::uint64_t> {
    ++asked;
    return free.load() + store->log_room();
  });
  ASSERT_TRUE(store->store_session(session_row("near", "u", "{}")));
  EXPECT_EQ(asked.load(), 1);
  free = kFloor + 1024;
  auto crossing = store->store_session(session_row("over", "u", std::string(4096, 'o')));
  ASSERT_FALSE(crossing);
  EXPECT_EQ(crossing.error().kind, ErrorKind::kNoRoom);
  EXPECT_EQ(asked.load(), 2);
}

// Writes outside the store (a tool's file, an upload) asked at once for the
// last of a tenant's room: each let in is counted before the next is
// asked, so exactly as many pass as the quota holds, whatever order the
// askers are scheduled in.
TEST_F(ServerStoreTest, OutsideWritesAskedAtOnceNeverTakeTheSameRoomTwice) {
  constexpr std::uint64_t kWrite = 10'000;
  constexpr int kAskers = 4;
  StoreBounds bounds;
  bounds.measure_outside = [](std::string_view) { return DiskUse{}; };
  auto sessions = [&] {
    auto probe = ServerStore::open(db_path());
    EXPECT_TRUE(probe && probe->ensure_user("u") && probe->store_session(session_row("s", "u", std::string(20'000, 's'))));
    return *probe->session_bytes("u");
  }();
  // Room for two writes and a half.
  bounds.tenant_quota = sessions + 2 * kWrite + kWrite / 2;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  std::atomic<int> allowed{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] {
      ++ready;
      while (ready.load() < kAskers) std::this_thread::yield();
      auto room = store->room_for("u", DiskUse{kWrite, 0});
      if (room) {
        ++allowed;
      } else {
        EXPECT_EQ(room.error().kind, ErrorKind::kNoRoom);
      }
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(allowed.load(), 2);
  auto held = store->holding("u");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->outside.bytes, 2 * kWrite);
  EXPECT_LE(held->charged, bounds.tenant_quota);
  // Another tenant's room is its own.
  EXPECT_TRUE(store->room_for("v", DiskUse{kWrite, 0}));
}

TEST_F(ServerStoreTest, WritesTakeTheWriterAsTheirTenant) {
  auto store = open();
  std::mutex mu;
  std::vector<std::string> granted;
  store.on_writer_grant([&](const std::string& tenant) {
    std::lock_guard lock(mu);
    granted.push_back(tenant);
  });
  ASSERT_TRUE(store.ensure_user("alice"));
  ASSERT_TRUE(store.store_session(session_row("s", "alice", "{}")));
  ASSERT_TRUE(store.update_session_status("alice", "s", "failed"));
  ASSERT_TRUE(*store.delete_session("alice", "s"));
  ASSERT_TRUE(store.upsert_provider_credential("alice", "tarvik", ProviderCredentialWrite{}));
  store.on_writer_grant(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(granted, std::vector<std::string>(5, "alice"));
}

// A real disk that something beside the store filled to the last byte:
// the store refused its own writes at the floor, and still deletes, after a
// restart (no log left to write into) or still running with its log as the
// writes left it and readers on it.
class FullDiskTest : public ServerStoreTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(RestartedOrNot, FullDiskTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Restarted" : "StillRunning"; });

TEST_P(FullDiskTest, ADeleteWorksOnADiskFilledToTheLastByte) {
  const bool restart = GetParam();
  // A small disk of its own, seen by this process only and gone with it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here (needs root): " << std::strerror(errno);
  }
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=32m,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  StoreBounds bounds;
  // Above what SQLite's log holds before it is copied into the file.
  bounds.free_disk_floor = 8 * 1024 * 1024;
  bounds.delete_reserve = 1024 * 1024;
  int stored = 0;
  std::optional<ServerStore> running;
  {
    auto store = ServerStore::open(disk / "knowledge.db", bounds);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(store->ensure_user("u"));
    for (;; ++stored) {
      auto written = store->store_session(session_row("s" + std::to_string(stored), "u", std::string(200'000, 'x')));
      if (!written) {
        // Refused at the floor, not failed by SQLite.
        EXPECT_EQ(written.error().kind, ErrorKind::kNoRoom) << written.error().message;
        break;
      }
      ASSERT_LT(stored, 200) << "a 32 MiB disk never filled";
    }
    ASSERT_GT(stored, 2);
    if (!restart) running.emplace(std::move(*store));
  }
  {
    // Something else takes every byte left.
    std::FILE* filler = std::fopen((disk / "filler").c_str(), "w");
    ASSERT_NE(filler, nullptr);
    const std::string block(64 * 1024, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  // Opened again (a restart): the store's log went with its last
  // connection, so a delete has no log blocks to write into.
  if (restart) {
    auto reopened = ServerStore::open(disk / "knowledge.db", bounds);
    ASSERT_TRUE(reopened) << reopened.error().message;
    running.emplace(std::move(*reopened));
  }
  auto& store = running;
  // Readers keep the log in use while the deletes run.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)store->list_sessions("u");
  });
  for (int i = 0; i < stored; ++i) {
    auto deleted = store->delete_session("u", "s" + std::to_string(i));
    EXPECT_TRUE(deleted) << "delete " << i << " of " << stored << ": " << deleted.error().message;
    if (deleted) {
      EXPECT_TRUE(*deleted);
    }
  }
  done = true;
  reader.join();
  auto listed = store->list_sessions("u");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A disk of this many free bytes less what the store let in since the test
// started, as a disk that keeps no more than the server wrote would say.
struct FakeDisk {
  std::atomic<std::uint64_t> free;
  std::optional<std::uint64_t> inodes;
  std::uint64_t inode_bytes = 4096;
  // Free beside `free`: what the store's log may still take, on a disk
  // whose figure drops as the log grows.
  const ServerStore* log = nullptr;
  std::function<std::optional<DiskSpace>()> probe() {
    return [this]() -> std::optional<DiskSpace> {
      DiskSpace space;
      space.free_bytes = free.load() + (log != nullptr ? log->log_room() : 0);
      space.free_inodes = inodes;
      space.inode_bytes = inode_bytes;
      return space;
    };
  }
};

// One tenant can never take the disk to the floor for the others: it is
// refused past its part of the room (free space above the floor and what
// the tenants hold), a newcomer finds room, and the one holding most is
// refused first.
TEST_F(ServerStoreTest, ATenantPastItsFairPartIsRefusedAndANewcomerStillWrites) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kFloor = 16 * kMiB;
  constexpr std::uint64_t kRoom = 60 * kMiB;
  FakeDisk disk{kFloor + kRoom, std::nullopt};
  StoreBounds bounds;
  bounds.tenant_quota = 1024 * kMiB;
  bounds.free_disk_floor = kFloor;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  disk.log = &*store;  // the room besides what the log may still take
  store->set_disk_probe(disk.probe());
  ASSERT_TRUE(store->ensure_user("a"));
  // Fills in steps of a MiB until refused; what is let in leaves the disk.
  const auto fill = [&](const char* user) {
    int allowed = 0;
    for (;;) {
      auto room = store->room_for(user, DiskUse{kMiB, 0});
      if (!room) {
        EXPECT_EQ(room.error().kind, ErrorKind::kNoRoom);
        const std::string& why = room.error().message;
        EXPECT_TRUE(why.find("part of the server's disk is full") != std::string::npos ||
                    why.find("kept for tenants that hold little") != std::string::npos)
            << why;
        return allowed;
      }
      disk.free -= kMiB;
      ++allowed;
    }
  };
  // Alone, a tenant takes half the room: the other half is a newcomer's.
  EXPECT_EQ(fill("a"), 30);
  auto part = store->holding("a");
  ASSERT_TRUE(part && part->fair_part);
  EXPECT_EQ(*part->fair_part, kRoom / 2);
  // Its sessions are held to the same part.
  auto row = store->store_session(session_row("s", "a", std::string(64 * 1024, 'x')));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().kind, ErrorKind::kNoRoom);

  // The newcomer writes until what stays free is one more tenant's equal
  // part (a quarter, now that two hold): past that it holds more than a
  // newcomer's share of it.
  // (Less what copying the store's log into its file will add.)
  const int newcomer = fill("b");
  EXPECT_GE(newcomer, 14);
  EXPECT_LE(newcomer, 15);
  EXPECT_GE(disk.free.load(), kFloor);
  // A third tenant still finds room, a fourth's part of it.
  EXPECT_TRUE(store->room_for("c", DiskUse{kMiB, 0}));
  disk.free -= kMiB;
  // The one holding most is refused; once it gave back below its part, it
  // writes again.
  EXPECT_FALSE(store->room_for("a", DiskUse{kMiB, 0}));
  store->give_back("a", DiskUse{20 * kMiB, 0});
  disk.free += 20 * kMiB;
  EXPECT_TRUE(store->room_for("a", DiskUse{kMiB, 0}));
}

// A tenant's sessions are counted as what they take of the store's file
// (the row, its keys in the indexes, the pages' own overhead), however
// small or large the rows: a tenant of many tiny sessions is held to its
// quota by what it costs the disk.
TEST_F(ServerStoreTest, ARowIsCountedAsWhatTheStoresFileHoldsForIt) {
  struct Case {
    const char* name;
    int rows;
    std::size_t json;
  };
  const Case cases[] = {
      {"tiny rows", 4000, 2},
      {"rows of 1 KB", 2000, 1024},
      {"rows of 64 KB", 100, 64 * 1024},
  };
  StoreBounds bounds;
  bounds.tenant_quota = 1ull << 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    auto store = ServerStore::open(db_path(), bounds);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->ensure_user("user-1790000000000-0123456789ab"));
    const auto used = [&] {
      auto db = store->open_connection();
      std::int64_t pages = 0;
      std::int64_t free = 0;
      std::int64_t page = 0;
      for (auto [pragma, out] : {std::pair{"PRAGMA page_count", &pages}, std::pair{"PRAGMA freelist_count", &free},
                                 std::pair{"PRAGMA page_size", &page}}) {
        auto st = db->prepare(pragma);
        EXPECT_TRUE(st && *st->step() == sql::StepResult::Row);
        *out = st->column_int(0);
      }
      return static_cast<std::uint64_t>((pages - free) * page);
    };
    const std::uint64_t before = used();
    for (int i = 0; i < c.rows; ++i) {
      auto row = session_row(generate_id("sess"), "user-1790000000000-0123456789ab", std::string(c.json, 'x'));
      row.conversation_id = generate_id("conv");
      row.model = "model-name-20250101";
      ASSERT_TRUE(store->store_session(row));
    }
    const double file = static_cast<double>(used() - before);
    const double counted = static_cast<double>(*store->kept_session_bytes("user-1790000000000-0123456789ab"));
    EXPECT_GT(counted, 0.85 * file);
    EXPECT_LT(counted, 1.2 * file);
  }
}

// What an earlier build that sized rows with a smaller overhead leaves: no
// record of the overhead, no triggers, its own sizes in the rows.
constexpr const char* kEarlierBuild =
    "DROP TRIGGER server_row_cost_insert; DROP TRIGGER server_row_cost_update; DROP TABLE server_row_cost;"
    "UPDATE server_sessions SET bytes = bytes - 80;";

// Rows an earlier build sized with a smaller overhead are counted again at
// this build's next open, so a tenant's figure is what this build counts
// for the same rows: a store that build last wrote (no record of the
// overhead), and one this build wrote, then that build wrote again (its
// rows beside this build's record). The count asks for its room before
// each commit as the move does: refused with how much it needs, it goes on
// at the next open with room.
TEST_F(ServerStoreTest, RowsSizedByAnEarlierBuildAreCountedAgainAtTheNextOpen) {
  constexpr std::uint64_t kFloor = 64 * 1024 * 1024;
  const std::regex no_room(
      R"(the stored sessions' sizes are being counted again for this build, which needs 24\.0 MiB free on the )"
      R"(store's disk beyond the 64\.0 MiB kept free, and (\d+ bytes|\d+\.\d MiB) is free: make room there and )"
      R"(start again \(every session is kept, and the count goes on from where it stopped\))");
  struct Case {
    const char* name;
    int rows;
    std::size_t bytes_each;
    // What the earlier build did to the store, on a plain connection.
    const char* earlier;
    int room_asks;  // the opens' asks for room answered with room, before none; -1 all
  };
  // An earlier build made no triggers: they would give its rows this
  // build's sizes as it wrote them.
  const Case cases[] = {
      {"no record of the overhead", 50, 10, kEarlierBuild, -1},
      {"rows written beside this build's record", 50, 10,
       "UPDATE server_sessions SET bytes = bytes - 80 WHERE rowid % 3 = 0;"
       "INSERT INTO server_sessions (id, user_id, conversation_id, created_at, updated_at, model, status, "
       "message_count, revision, cwd, system_prompt, session_json, bytes) VALUES ('later', 'u', '', 1, 1, 'm', "
       "'idle', 0, 0, '/w', '', '{}', 64 + 5 + 1 + 1 + 2 + 4 + 2)",
       -1},
      {"over several commits, without room first", 60, 300 * 1024, kEarlierBuild, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "recount");
    fs::create_directories(root_ / "recount");
    const fs::path path = root_ / "recount" / "knowledge.db";
    const auto rows = older_sessions(c.rows, c.bytes_each);
    {
      auto store = ServerStore::open(path);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->ensure_user("u"));
      for (const auto& row : rows) ASSERT_TRUE(store->store_session(row));
      auto db = store->open_connection();
      ASSERT_TRUE(db->exec(c.earlier));
    }
    {
      // What this build counts for the same rows: another store, written
      // by this build alone.
      const fs::path fresh = root_ / "recount" / "fresh.db";
      auto store = ServerStore::open(fresh);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->ensure_user("u"));
      for (const auto& row : rows) ASSERT_TRUE(store->store_session(row));
      if (std::string_view(c.earlier).find("'later'") != std::string_view::npos) {
        ASSERT_TRUE(store->store_session(session_row("later", "u", "{}")));
      }
      const auto expected = store->session_bytes("u");
      ASSERT_TRUE(expected);
      StoreBounds bounds;
      bounds.free_disk_floor = kFloor;
      if (c.room_asks >= 0) {
        int asks = 0;
        auto refused = ServerStore::open(path, bounds, OpenOptions{nullptr, [&]() -> std::optional<std::uint64_t> {
                                                                     return asks++ < c.room_asks ? kFloor + kMigrationRoom
                                                                                                 : 0;
                                                                   }});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::kNoRoom);
        EXPECT_TRUE(std::regex_match(refused.error().message, no_room)) << refused.error().message;
      }
      auto reopened = ServerStore::open(path, bounds);
      ASSERT_TRUE(reopened) << reopened.error().message;
      EXPECT_EQ(*reopened->session_bytes("u"), *expected);
    }
    // Counted once: a later open finds this build's sizes and its record.
    auto again = ServerStore::open(path);
    ASSERT_TRUE(again);
    auto db = again->open_connection();
    auto st = db->prepare("SELECT overhead FROM server_row_cost");
    ASSERT_TRUE(st);
    ASSERT_EQ(*st->step(), sql::StepResult::Row);
  }
}

// A store an earlier build left with every row sized as this build sizes
// it (only the record and its triggers missing) changes no row at the next
// open, so it asks for no room: it opens with less than the count's room
// free and records this build's sizes. One row sized otherwise needs that
// room, and is refused without it.
TEST_F(ServerStoreTest, ARecountThatChangesNoRowAsksForNoRoom) {
  constexpr std::uint64_t kFloor = 64 * 1024 * 1024;
  const struct {
    const char* name;
    const char* earlier;
    bool opens;
  } cases[] = {
      {"every row sized as this build sizes it",
       "DROP TRIGGER server_row_cost_insert; DROP TRIGGER server_row_cost_update; DROP TABLE server_row_cost;", true},
      {"one row sized otherwise",
       "DROP TRIGGER server_row_cost_insert; DROP TRIGGER server_row_cost_update; DROP TABLE server_row_cost;"
       "UPDATE server_sessions SET bytes = bytes - 80 WHERE rowid = (SELECT max(rowid) FROM server_sessions);",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "recount");
    fs::create_directories(root_ / "recount");
    const fs::path path = root_ / "recount" / "knowledge.db";
    std::uint64_t expected = 0;
    {
      auto store = ServerStore::open(path);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->ensure_user("u"));
      for (const auto& row : older_sessions(20, 1024)) ASSERT_TRUE(store->store_session(row));
      expected = *store->session_bytes("u");
      auto db = store->open_connection();
      ASSERT_TRUE(db->exec(c.earlier));
    }
    StoreBounds bounds;
    bounds.free_disk_floor = kFloor;
    // Half the count's room free above the floor: as much as an earlier
    // build needs to start.
    auto opened = ServerStore::open(path, bounds, OpenOptions{nullptr, []() -> std::optional<std::uint64_t> {
                                                                return kFloor + kMigrationRoom / 2;
                                                              }});
    if (!c.opens) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind, ErrorKind::kNoRoom);
      EXPECT_NE(opened.error().message.find("counted again"), std::string::npos) << opened.error().message;
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened->session_bytes("u"), expected);
    auto db = opened->open_connection();
    auto st = db->prepare("SELECT overhead FROM server_row_cost");
    ASSERT_TRUE(st);
    EXPECT_EQ(*st->step(), sql::StepResult::Row);
  }
}

// An inode is charged against the quota as the disk's bytes per inode, and
// many empty files use a tenant's part of the disk's inodes up; the floor
// keeps the inodes its bytes stand for, whatever bytes are free.
TEST_F(ServerStoreTest, TheFloorWatchesFreeInodesAndEmptyFilesUseAPartOfTheInodes) {
  constexpr std::uint64_t kFloor = 16 * 1024 * 1024;
  constexpr std::uint64_t kInode = 16 * 1024;
  const DiskSpace units{0, std::nullopt, 4096, kInode};
  struct Case {
    DiskUse use;
    std::uint64_t charged;
  };
  for (const Case& c : {Case{{0, 0}, 0}, Case{{0, 1}, kInode}, Case{{4096, 1}, 4096 + kInode},
                        Case{{1, 3}, 1 + 3 * kInode}}) {
    EXPECT_EQ(charge_of(c.use, units), c.charged) << c.use.bytes << "/" << c.use.inodes;
  }

  StoreBounds bounds;
  bounds.free_disk_floor = kFloor;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  // Gigabytes free, ten inodes above the floor's.
  FakeDisk disk{64ull << 30, kFloor / kInode + 10, kInode};
  store->set_disk_probe(disk.probe());
  EXPECT_TRUE(store->room_for({}, DiskUse{0, 10}));
  disk.inodes = *disk.inodes - 10;
  auto refused = store->room_for({}, DiskUse{0, 1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("disk is nearly full"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(store->room_for({}, DiskUse{1024 * 1024, 0}));  // bytes it has

  // A tenant's empty files use its part of the inodes: half the free
  // inodes above the floor, however many bytes are free.
  StoreBounds hosted = bounds;
  hosted.tenant_quota = 1ull << 40;
  fs::remove_all(db_path().parent_path());
  auto shared = ServerStore::open(db_path(), hosted);
  ASSERT_TRUE(shared);
  FakeDisk few{64ull << 30, kFloor / kInode + 100, kInode};
  shared->set_disk_probe(few.probe());
  int made = 0;
  while (shared->room_for("t", DiskUse{0, 1})) {
    ++made;
    few.inodes = *few.inodes - 1;
    ASSERT_LE(made, 100);
  }
  EXPECT_EQ(made, 50);
}

// A tenant's measure never holds another tenant's write: its first measure
// runs on its own request, later ones on the store's thread, and meanwhile
// every write (its own too) is judged on the running figure. What is let
// in while a measure walks is added to what it finds.
TEST_F(ServerStoreTest, AMeasureHoldsNoWriteAndWhatIsLetInMeanwhileCounts) {
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int waiting = 0;
  std::atomic<std::uint64_t> found{0};
  StoreBounds bounds;
  bounds.tenant_quota = 1ull << 30;
  bounds.outside_refresh = std::chrono::milliseconds(0);
  bounds.measure_outside = [&](std::string_view user) {
    if (user == "slow") {
      std::unique_lock lock(mu);
      ++waiting;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      --waiting;
    }
    return DiskUse{found.load(), 0};
  };
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_user("quick"));
  const auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    changed.notify_all();
  };
  std::thread first([&] { EXPECT_TRUE(store->room_for("slow", DiskUse{100, 0})); });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return waiting == 1; });
  }
  // The slow tenant's first measure walks; another tenant writes.
  EXPECT_TRUE(store->room_for("quick", DiskUse{100, 0}));
  EXPECT_TRUE(store->store_session(session_row("q", "quick", "{}")));
  let_go();
  first.join();
  // The measure its write asked for (its figure is old at once) finds the
  // disk: nothing of its own, what was let in being no file yet.
  ASSERT_TRUE(testing_support::poll_until([&] {
    auto held = store->holding("slow");
    return held && held->outside.bytes == 0;
  }));

  // Its next measure runs on the store's thread; its own write goes on.
  {
    std::lock_guard lock(mu);
    release = false;
  }
  found = 5000;
  EXPECT_TRUE(store->room_for("slow", DiskUse{7, 0}));  // asks for the measure
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return waiting == 1; });
  }
  EXPECT_TRUE(store->room_for("slow", DiskUse{30, 0}));
  EXPECT_TRUE(store->room_for("quick", DiskUse{30, 0}));
  let_go();
  ASSERT_TRUE(testing_support::poll_until([&] {
    auto held = store->holding("slow");
    return held && held->outside.bytes == 5030;
  }));
}

// The disk's bytes the store's file, its log and its index hold.
std::uint64_t blocks_of_store(const fs::path& db) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((db.string() + suffix).c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// The floor holds exactly for the store's own writes: each asks for the
// whole of what it may add, its log and the log's copy into the file
// included, so a disk that has only what the store leaves it never ends
// below the floor, however the writes fall.
TEST_F(ServerStoreTest, SessionWritesAskForTheirLogSoTheFloorHoldsExactly) {
  constexpr std::uint64_t kFloor = 4 * 1024 * 1024;
  constexpr std::uint64_t kRoom = 3 * 1024 * 1024;
  StoreBounds bounds;
  bounds.free_disk_floor = kFloor;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->ensure_user("u"));
  const auto files = [&] { return blocks_of_store(db_path()); };
  const std::uint64_t start = files();
  // The disk has room for the log to grow to its bound besides the room.
  const std::uint64_t disk = kFloor + kRoom + store->log_room();
  const auto left = [&] { return disk - std::min(disk, files() - std::min(files(), start)); };
  store->set_free_disk_probe([&]() -> std::optional<std::uint64_t> { return left(); });
  int stored = 0;
  for (int i = 0; i < 100; ++i) {
    auto row = store->store_session(session_row("s" + std::to_string(i), "u", std::string(150'000 + i, 'x')));
    if (!row) {
      EXPECT_EQ(row.error().kind, ErrorKind::kNoRoom);
      break;
    }
    ++stored;
    ASSERT_GE(left(), kFloor) << "after " << stored << " writes";
  }
  EXPECT_GT(stored, 0);
  // The log copied into the file takes its room too.
  {
    auto db = store->open_connection();
    ASSERT_TRUE(db && db->exec("PRAGMA wal_checkpoint(PASSIVE)"));
  }
  EXPECT_GE(left(), kFloor);
}

// The store's log belongs to no tenant and keeps its size once grown:
// its growth is counted before it happens, so it never eats the room kept
// for tenants that hold little. Here a reader holds its snapshot, so every
// rewrite adds to the log and nothing starts it over, while the tenants'
// holdings stay as they were.
TEST_F(ServerStoreTest, TheLogGrowingTakesNoRoomKeptForTenantsThatHoldLittle) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kFloor = 4 * kMiB;
  StoreBounds bounds;
  bounds.tenant_quota = 1024 * kMiB;
  bounds.free_disk_floor = kFloor;
  auto store = ServerStore::open(db_path(), bounds);
  ASSERT_TRUE(store);
  const auto files = [&] { return blocks_of_store(db_path()); };
  const std::uint64_t start = files();
  // Six MiB of room, and what the log may take besides.
  const std::uint64_t disk = kFloor + 6 * kMiB + store->log_room();
  const auto left = [&] { return disk - std::min(disk, files() - std::min(files(), start)); };
  store->set_free_disk_probe([&]() -> std::optional<std::uint64_t> { return left(); });
  const std::string row(64 * 1024, 'x');
  for (const char* user : {"a", "b", "c"}) {
    ASSERT_TRUE(store->ensure_user(user));
    for (int i = 0;; ++i) {
      auto stored = store->store_session(session_row(std::string(user) + std::to_string(i), user, row));
      if (!stored) {
        EXPECT_EQ(stored.error().kind, ErrorKind::kNoRoom);
        ASSERT_GT(i, 0) << user;
        break;
      }
    }
  }
  auto reader = store->open_connection();
  ASSERT_TRUE(reader && reader->exec("BEGIN; SELECT count(*) FROM server_sessions;"));
  // Rewrites of the same size hold nothing more, and each adds its pages
  // to the log: several MiB of it in all.
  for (int i = 0; i < 150; ++i) {
    const std::string same(row.size(), static_cast<char>('a' + i % 26));
    auto rewritten = store->update_session(session_row("a0", "a", same));
    ASSERT_TRUE(rewritten && *rewritten) << "rewrite " << i << ": "
                                         << (rewritten ? std::string("no row") : rewritten.error().message);
  }
  ASSERT_TRUE(reader->exec("COMMIT"));
  // A newcomer and a tenant holding one small session still write.
  ASSERT_TRUE(store->ensure_user("light"));
  ASSERT_TRUE(store->store_session(session_row("l0", "light", std::string(1024, 'l'))));
  ASSERT_TRUE(store->ensure_user("new"));
  auto newcomer = store->store_session(session_row("n0", "new", std::string(1024, 'n')));
  EXPECT_TRUE(newcomer) << newcomer.error().message;
  auto light = store->store_session(session_row("l1", "light", std::string(1024, 'l')));
  EXPECT_TRUE(light) << light.error().message;
  EXPECT_GE(left(), kFloor);
}

}  // namespace
}  // namespace server_store
