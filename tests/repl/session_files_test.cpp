/*
 * Exercises the storage of conversations, their index and their token usage below a workspace's
 * .tarvik/sessions folder. The fixture's temporary directory stands for the workspace, so those
 * tests touch real files, modes and links; the other tests hand values in memory to the render,
 * parse and add functions. A conversation goes from a handle, either made from a clock value or
 * resolved from what the user typed, through save_session_file to load_session_file. The index and
 * usage log are instead reached through a folder object opened from the workspace path.
 */
#include "repl/session_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/session.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace tarvik {
namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// workspace and can't see files another test left.
class SessionFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path cwd() const { return dir_.path(); }
  std::filesystem::path sessions() const { return dir_.path() / ".tarvik" / "sessions"; }
  // Opens the folder anew on each call and unwraps the result at once, so it suits tests where
  // opening is expected to work. Tests that want the error message call open_sessions_folder
  // themselves.
  support::Beneath folder() const { return open_sessions_folder(cwd()).value(); }
  support::TempDir dir_ = support::TempDir::create("repl-session-files").value();
};

TEST_F(SessionFilesTest, SessionsDirIsCreatedWithItsParents) {
  auto dir = sessions_dir(cwd());
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, sessions());
  EXPECT_TRUE(std::filesystem::is_directory(sessions()));

  // A file where the directory belongs is the creation's error.
  support::TempDir other = support::TempDir::create("repl-session-files").value();
  // A regular file named .tarvik blocks the path: no sessions directory can be made beneath it, so
  // the call has to report failure.
  ASSERT_TRUE(support::write_file_atomic(other.path() / ".tarvik", "x"));
  EXPECT_FALSE(sessions_dir(other.path()));
}

// The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
// with 0700 also fails when one of those is set. The check is an EXPECT because a fatal ASSERT
// returns no value and can't be used in a function that returns one.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The conversation, its usage log and the folders made for them are the
// user's alone, and none of it reaches the workspace's repository through
// `git add -A` (which /commit runs).
TEST_F(SessionFilesTest, ConversationsArePrivateAndOutOfTheRepository) {
  // Under a mask of 022 a plain mkdir with 0777 gives 0755 and a plain create with 0666 gives
  // 0644. The 0700 and 0600 expected below can therefore come only from the code asking for
  // private modes itself, not from a strict mask on the machine running the test.
  const mode_t old_mask = ::umask(022);
  support::Command init;
  init.argv = {"git", "init", "-q"};
  init.cwd = cwd();
  auto inited = support::run_process(init);
  // The staging check needs a real repository, so a machine where git can't be run, or init fails,
  // skips the test instead of failing it.
  if (!inited || inited->exit_code != 0) {
    ::umask(old_mask);
    GTEST_SKIP() << "git is not available";
  }
  // README.md is the control: it must turn up as staged, so a `git add` that did nothing can't
  // pass for a folder that is kept out.
  ASSERT_TRUE(support::write_file_atomic(cwd() / "README.md", "hello\n"));

  auto handle = create_managed_session_handle(cwd(), 1767225600123);
  ASSERT_TRUE(handle) << handle.error().message;
  runtime::Session session;
  session.messages.push_back(runtime::ConversationMessage::user_text("my secret plans"));
  ASSERT_TRUE(save_session_file(cwd(), *handle, session));
  auto folder = open_sessions_folder(cwd());
  ASSERT_TRUE(folder) << folder.error().message;
  ASSERT_TRUE(record_turn_usage(*folder, "20454", "m", 4, 2));
  ASSERT_TRUE(save_session_index(*folder, SessionIndex{}));
  ::umask(old_mask);

  EXPECT_EQ(mode_of(cwd() / ".tarvik"), 0700u);
  EXPECT_EQ(mode_of(sessions()), 0700u);
  EXPECT_EQ(mode_of(handle->path), 0600u);
  EXPECT_EQ(mode_of(sessions() / "usage.json"), 0600u);
  EXPECT_EQ(mode_of(sessions() / "index.json"), 0600u);
  // A lone `*` matches each name in the folder, the ignore file included, so git sees nothing
  // there to add.
  EXPECT_EQ(support::read_file(sessions() / ".gitignore").value().value_or(""), "*\n");

  support::Command add;
  add.argv = {"git", "add", "-A"};
  add.cwd = cwd();
  ASSERT_TRUE(support::run_process(add));
  support::Command staged;
  // With no commit yet, the cached diff lists whatever is in the index, which makes the expected
  // output exactly the one control file.
  staged.argv = {"git", "diff", "--cached", "--name-only"};
  staged.cwd = cwd();
  auto names = support::run_process(staged);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->out, "README.md\n");

  // An existing folder keeps what the user made of it; its ignore file is
  // put back when missing.
  std::filesystem::remove(sessions() / ".gitignore");
  // The folder exists by now, so this call shows that the ignore file is checked on each use and
  // not only when the folder is first made.
  ASSERT_TRUE(sessions_dir(cwd()));
  EXPECT_TRUE(std::filesystem::exists(sessions() / ".gitignore"));
}

TEST_F(SessionFilesTest, ManagedHandleIsNamedByTheClockAndWritesNothing) {
  auto handle = create_managed_session_handle(cwd(), 1767225600123);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->id, "session-1767225600123");
  EXPECT_EQ(handle->path, sessions() / "session-1767225600123.json");
  // A handle is just an id and a path; the session's file appears when save_session_file is called
  // with it.
  EXPECT_FALSE(std::filesystem::exists(handle->path));
  // A clock value below zero is clamped, so -5 gives the id of 0 rather than one with a second
  // minus sign.
  EXPECT_EQ(create_managed_session_handle(cwd(), -5)->id, "session-0");
}

TEST_F(SessionFilesTest, ReferencesResolveToAPathOrAnIdInTheSessionsDir) {
  // Neither parent directory exists yet, so this setup relies on write_file_atomic making them.
  ASSERT_TRUE(support::write_file_atomic(cwd() / "elsewhere" / "saved.json", "{}"));
  ASSERT_TRUE(support::write_file_atomic(sessions() / "abc.json", "{}"));

  auto outside = resolve_session_reference(cwd(), (cwd() / "elsewhere" / "saved.json").string());
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, (SessionHandle{"saved", cwd() / "elsewhere" / "saved.json"}));

  // A relative path is taken from the workspace passed in, not from the directory the test process
  // runs in.
  auto relative = resolve_session_reference(cwd(), "elsewhere/saved.json");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->id, "saved");

  auto by_id = resolve_session_reference(cwd(), "abc");
  ASSERT_TRUE(by_id);
  // The third field, managed, is set only for the reference found by id; the path above is
  // compared with that field left at its default.
  EXPECT_EQ(*by_id, (SessionHandle{"abc", sessions() / "abc.json", true}));

  auto missing = resolve_session_reference(cwd(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "session not found: nope");
}

// The ids are inserted as 2 then 10 but come out as 10 then 2, because strings compare byte by
// byte and '1' is below '2'. A numeric sort would turn them round.
TEST(SessionIndexFile, IsCompactWithIdsInByteOrder) {
  SessionIndex index;
  index.sessions["session-2"] = {3, 20};
  index.sessions["session-10"] = {1, 10};
  EXPECT_EQ(render_session_index(index),
            R"({"sessions":{"session-10":{"message_count":1,"modified_epoch_secs":10},)"
            R"("session-2":{"message_count":3,"modified_epoch_secs":20}}})");
  auto back = read_session_index(render_session_index(index));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessions.at("session-2").message_count, 3u);
  EXPECT_EQ(render_session_index({}), R"({"sessions":{}})");
}

TEST_F(SessionFilesTest, UnreadableSideFilesCountAsEmpty) {
  ASSERT_TRUE(sessions_dir(cwd()));
  // No index has been written yet, so a missing file reads as empty too.
  EXPECT_TRUE(load_session_index(folder()).sessions.empty());
  // This is valid JSON whose one entry lacks modified_epoch_secs. The index then counts as empty
  // as a whole; the entry isn't kept with a default.
  ASSERT_TRUE(support::write_file_atomic(sessions() / "index.json", R"({"sessions":{"a":{"message_count":1}}})"));
  EXPECT_TRUE(load_session_index(folder()).sessions.empty());
  ASSERT_TRUE(support::write_file_atomic(sessions() / "usage.json", "not json"));
  EXPECT_TRUE(load_usage_log(folder()).entries.empty());
}

// The side files and a named session are read through the sessions folder
// opened beneath the workspace: one that links out of it is never read.
TEST_F(SessionFilesTest, SideFilesAndSessionsThatLinkOutAreNotRead) {
  // The outside files are well formed, so an empty result below can only mean that the link was
  // refused, not that the content failed to parse.
  support::TempDir outside = support::TempDir::create("repl-session-outside").value();
  ASSERT_TRUE(support::write_file_atomic(outside.path() / "index.json",
                                         R"({"sessions":{"theirs":{"message_count":1,"modified_epoch_secs":1}}})"));
  ASSERT_TRUE(support::write_file_atomic(outside.path() / "usage.json",
                                         R"({"entries":[{"date":"1","model":"m","input_tokens":7,"output_tokens":7,"sessions":1}]})"));
  runtime::Session theirs;
  theirs.messages.push_back(runtime::ConversationMessage::user_text("someone else's conversation"));
  ASSERT_TRUE(theirs.save_to_path(outside.path() / "theirs.json"));
  ASSERT_TRUE(sessions_dir(cwd()));
  for (const char* name : {"index.json", "usage.json", "theirs.json"}) {
    std::filesystem::create_symlink(outside.path() / name, sessions() / name);
  }
  EXPECT_TRUE(load_session_index(folder()).sessions.empty());
  EXPECT_TRUE(load_usage_log(folder()).entries.empty());

  // Resolving the id still succeeds for a link. The refusal comes later, when load_session_file
  // opens the file, and the managed flag is what tells the two kinds of handle apart.
  auto handle = resolve_session_reference(cwd(), "theirs");
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_TRUE(handle->managed);
  auto loaded = load_session_file(cwd(), *handle);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("leads out of"), std::string::npos) << loaded.error().message;

  // Recording a turn replaces the link with the folder's own log and
  // leaves the outside file as it was.
  ASSERT_TRUE(record_turn_usage(folder(), "20454", "m", 1, 1));
  // Had the outside log been read first, its row for date "1" would have been carried over and
  // there would be two entries.
  EXPECT_EQ(load_usage_log(folder()).entries.size(), 1u);
  EXPECT_NE(support::read_file(outside.path() / "usage.json").value().value().find("\"input_tokens\":7"),
            std::string::npos);
}

// The plain counterpart of the link test: a regular file in the folder must still load, so a check
// that refused everything would fail here.
TEST_F(SessionFilesTest, AManagedSessionLoadsThroughItsFolder) {
  auto handle = create_managed_session_handle(cwd(), 5);
  ASSERT_TRUE(handle);
  runtime::Session session;
  session.messages.push_back(runtime::ConversationMessage::user_text("mine"));
  ASSERT_TRUE(save_session_file(cwd(), *handle, session));
  auto loaded = load_session_file(cwd(), *handle);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->messages.size(), 1u);
}

// The key is the seconds divided by 86400, rounded down, as decimal text: 20454 * 86400 is exactly
// 1767225600, so one second less falls in day 20453. Times before the epoch are clamped to "0".
TEST(UsageDayKey, CountsWholeDaysSinceTheEpoch) {
  EXPECT_EQ(usage_day_key(1767225600), "20454");       // 2026-01-01T00:00:00Z
  EXPECT_EQ(usage_day_key(1767225600 - 1), "20453");   // a second before
  EXPECT_EQ(usage_day_key(0), "0");
  EXPECT_EQ(usage_day_key(-86400 * 3), "0");
}

TEST(UsageLogFile, IsPrettyWithFieldsInRecordOrder) {
  UsageLog log;
  log.entries.push_back({"20454", "m", 5, 7, 2});
  EXPECT_EQ(render_usage_log(log),
            "{\n  \"entries\": [\n    {\n      \"date\": \"20454\",\n      \"model\": \"m\",\n"
            "      \"input_tokens\": 5,\n      \"output_tokens\": 7,\n      \"sessions\": 2\n    }\n  ]\n}");
  // An empty log keeps its brackets on one line.
  EXPECT_EQ(render_usage_log({}), "{\n  \"entries\": []\n}");
}

// A row is identified by date and model together, so four turns make three rows. The sessions
// field goes up by one for each turn added.
TEST(UsageLogRows, TurnsAddToTheirDayAndModel) {
  UsageLog log;
  add_turn_usage(log, "20454", "m", 10, 1);
  add_turn_usage(log, "20454", "m", 20, 2);
  add_turn_usage(log, "20454", "other", 5, 5);
  add_turn_usage(log, "20455", "m", 1, 1);
  ASSERT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[0].input_tokens, 30u);  // each turn's own tokens, once
  EXPECT_EQ(log.entries[0].output_tokens, 3u);
  EXPECT_EQ(log.entries[0].sessions, 2u);
  EXPECT_EQ(log.entries[1].model, "other");
  EXPECT_EQ(log.entries[2].date, "20455");

  UsageLog full;
  // Sums stop at the type's maximum. Plain addition would wrap UINT64_MAX - 1 plus 10 round to 8,
  // and the 32-bit count plus one to 0.
  full.entries.push_back({"1", "m", UINT64_MAX - 1, 0, UINT32_MAX});
  add_turn_usage(full, "1", "m", 10, 0);
  EXPECT_EQ(full.entries[0].input_tokens, UINT64_MAX);
  EXPECT_EQ(full.entries[0].sessions, UINT32_MAX);
}

TEST(UsageLogRows, KeepsTheNewestFiveHundred) {
  UsageLog log;
  // Days 0 to 499 fill the log to its limit directly, so the one add_turn_usage call below is what
  // pushes out day 0.
  for (int day = 0; day < 500; ++day) log.entries.push_back({std::to_string(day), "m", 1, 1, 1});
  add_turn_usage(log, "500", "m", 1, 1);
  ASSERT_EQ(log.entries.size(), 500u);
  EXPECT_EQ(log.entries.front().date, "1");
  EXPECT_EQ(log.entries.back().date, "500");
}

TEST_F(SessionFilesTest, RecordingATurnReplacesACorruptLog) {
  auto folder = open_sessions_folder(cwd());
  ASSERT_TRUE(folder) << folder.error().message;
  ASSERT_TRUE(support::write_file_atomic(sessions() / "usage.json", "{\"entries\": [oops"));
  ASSERT_TRUE(record_turn_usage(*folder, "20454", "m", 4, 2));
  // The first call starts a new log in place of the broken text; the second must read that log
  // back and add to it, giving 4 + 6 and 2 + 3.
  ASSERT_TRUE(record_turn_usage(*folder, "20454", "m", 6, 3));
  auto log = load_usage_log(*folder);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].input_tokens, 10u);
  EXPECT_EQ(log.entries[0].output_tokens, 5u);
  EXPECT_EQ(log.entries[0].sessions, 2u);
}

}  // namespace
}  // namespace tarvik
