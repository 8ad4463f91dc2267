/*
 * Runs the SQLite wrapper against real databases: in memory where one connection is enough, and in
 * a temporary folder where a second open has to find the same data. Control goes from open to exec
 * or prepare, then bind_all and step, and the column readers look at the row the last step
 * reached. Results are tested before they are dereferenced, so a failure stops the test there.
 * Transactions undo their work when they leave scope uncommitted, which the blocks inside the
 * tests rely on.
 */
#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace support::sqlite {
namespace {

TEST(Sqlite, InsertAndSelectEveryKind) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t (i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)"));
  auto ins = db->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins);
  // 1 << 40 does not fit in 32 bits, and the explicit length 3 keeps the byte behind the NUL.
  // Narrowing to int or stopping at a NUL, on the way in or out, would show in the reads below.
  ASSERT_TRUE(ins->bind_all({std::int64_t{1} << 40, 2.5, std::string("a\0b", 3),
                             std::vector<std::uint8_t>{0, 255}, nullptr}));
  ASSERT_EQ(*ins->step(), StepResult::Done);
  EXPECT_EQ(db->last_insert_rowid(), 1);

  auto sel = db->prepare("SELECT i, d, s, b, n FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(*sel->step(), StepResult::Row);
  EXPECT_EQ(sel->column_int(0), std::int64_t{1} << 40);
  EXPECT_EQ(sel->column_double(1), 2.5);
  EXPECT_EQ(sel->column_text(2), std::string("a\0b", 3));
  EXPECT_EQ(sel->column_blob(3), (std::vector<std::uint8_t>{0, 255}));
  // The nullptr was stored as SQL NULL, which reads back as no value rather than as an empty text.
  EXPECT_FALSE(sel->column_optional_text(4));
  EXPECT_EQ(*sel->step(), StepResult::Done);
}

// A text bound where it lies is stored as a text, whole, and the statement
// reset lets go of it: its owner may change it at once.
TEST(Sqlite, ATextBoundWhereItLiesIsStoredAsText) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("CREATE TABLE t (s TEXT)"));
  // 3 << 20 is 3,145,728 bytes. With the NUL at index 1, a length found by searching for the
  // terminator would store a single byte.
  std::string text(3 << 20, 'q');
  text[1] = '\0';
  {
    auto ins = db->prepare("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind_all({TextView{text}}));
    ASSERT_EQ(*ins->step(), StepResult::Done);
    ins->reset();
  }
  // A separate copy, taken before the bound string is overwritten, to compare the stored text
  // with.
  const std::string kept = text;
  text.assign(10, 'z');
  // A TEXT column does not convert blobs, so typeof would say "blob" if the view had been bound as
  // bytes.
  auto sel = db->prepare("SELECT typeof(s), s FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(*sel->step(), StepResult::Row);
  EXPECT_EQ(sel->column_text(0), "text");
  EXPECT_EQ(sel->column_text(1), kept);
}

TEST(Sqlite, ErrorsCarryExtendedCodeAndText) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db->exec("CREATE TABLE t (k TEXT PRIMARY KEY)"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('x')"));
  auto dup = db->exec("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(dup);
  // The extended code is 1555, that is 19 (SQLITE_CONSTRAINT) plus 6 << 8; the primary code alone
  // would not tell which kind of constraint failed.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: t.k");

  // Preparing compiles the statement, so a syntax error shows here, before any step.
  auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error");

  // SQLite creates a missing file but not a missing folder, so this open cannot succeed.
  auto missing = Database::open("/nonexistent/dir/x.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
}

TEST(Sqlite, ColumnTypesAndNames) {
  auto db = Database::open(":memory:");
  auto sel = db->prepare("SELECT 1 AS i, 1.5 AS f, 'x' AS t, x'00' AS b, NULL AS n");
  ASSERT_TRUE(sel);
  // A column's type belongs to the value in the current row, so a row must be reached first.
  ASSERT_EQ(*sel->step(), StepResult::Row);
  const std::pair<ColumnType, const char*> expected[] = {{ColumnType::Integer, "i"}, {ColumnType::Float, "f"},
                                                          {ColumnType::Text, "t"}, {ColumnType::Blob, "b"},
                                                          {ColumnType::Null, "n"}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sel->column_type(i), expected[i].first) << i;
    EXPECT_EQ(sel->column_name(i), expected[i].second);
  }
}

TEST(Sqlite, UriNamesWhenAsked) {
  auto dir = TempDir::create("tarvik-sqlite-test");
  ASSERT_TRUE(dir);
  const std::string path = (dir->path() / "db.sqlite").string();
  // The unnamed database closes at the end of this statement, leaving the file and its table for
  // the next open.
  ASSERT_TRUE(Database::open(path)->exec("CREATE TABLE t (v INTEGER)"));
  // The last option has the name read as a URI; its mode=ro then wins over the ReadWrite asked for
  // beside it.
  auto ro = Database::open("file:" + path + "?mode=ro", OpenOptions{OpenMode::ReadWrite, Threading::CallerLocks, true});
  ASSERT_TRUE(ro) << ro.error().message;
  auto write = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  // Extended codes keep the primary code in their low byte: 1032 & 0xff is 8, SQLITE_READONLY.
  EXPECT_EQ(write.error().code & 0xff, SQLITE_READONLY);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto sel = db->prepare("SELECT group_concat(v) FROM t");
  ASSERT_EQ(*sel->step(), StepResult::Row);
  // Both inserts succeeded, but only the second was committed; without the rollback this would
  // hold two values, joined by a comma.
  EXPECT_EQ(sel->column_text(0), "2");
}

TEST(Sqlite, WalAndBusyTimeoutOnAFile) {
  auto dir = TempDir::create("tarvik-sqlite-test");
  ASSERT_TRUE(dir);
  const std::string path = (dir->path() / "db.sqlite").string();
  auto a = Database::open(path);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->enable_wal());
  ASSERT_TRUE(a->set_busy_timeout(50));
  ASSERT_TRUE(a->exec("CREATE TABLE t (v INTEGER)"));
  auto b = Database::open(path);
  ASSERT_TRUE(b->set_busy_timeout(50));
  auto tx = Transaction::begin(*a);
  ASSERT_TRUE(tx);
  // A second writer waits out its timeout, then reports the lock.
  auto second = Transaction::begin(*b);
  ASSERT_FALSE(second);
  // The second connection fails in begin, before any statement of its own, so begin itself has to
  // take the write lock.
  EXPECT_EQ(second.error().code & 0xff, SQLITE_BUSY);
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(Transaction::begin(*b));
}

}  // namespace
}  // namespace support::sqlite
