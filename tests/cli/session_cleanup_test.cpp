// Pruning of saved session files.
#include "cli/session_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// In seconds, the unit of the file times and of the clock value handed to the cleanup.
constexpr std::int64_t kDay = 86'400;
// Read once, so the ages given to the files and the clock passed to cleanup_sessions_in agree
// exactly, however long the tests take.
const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

// Builds a session with the given number of empty message objects: 2 gives "messages":[{},{}], 0
// gives an empty list.
std::string session_with(int messages) {
  std::string list;
  for (int i = 0; i < messages; ++i) list += i ? ",{}" : "{}";
  return "{\"version\":1,\"messages\":[" + list + "]}";
}

class SessionCleanupTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dir_.path(); }
  // The time is set after the write, since writing the file would stamp it with the current time
  // again.
  void put(const std::string& name, const std::string& content, std::int64_t mtime) {
    const fs::path path = dir() / name;
    ASSERT_TRUE(support::write_file_atomic(path, content));
    // The first element is the access time, the second the modification time.
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir())) out.insert(entry.path().filename().string());
    return out;
  }

  // Uses EXPECT because ASSERT returns without a value, which doesn't compile in a function that
  // has a result.
  support::Beneath folder() const {
    auto opened = support::Beneath::open(dir());
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }

  support::TempDir dir_ = support::TempDir::create("cli-cleanup-test").value();
};

TEST_F(SessionCleanupTest, OldSessionsWithoutMessagesGo) {
  // 31 and 29 days lie on either side of the age limit, each with room to spare.
  const std::int64_t old = kNow - 31 * kDay;
  put("session-old-empty.json", session_with(0), old);
  put("session-young-empty.json", session_with(0), kNow - 29 * kDay);
  put("session-old-one.json", session_with(1), old);
  // Broken JSON is kept, however old: it can't be shown to hold no messages.
  put("session-old-not-json.json", "{\"messages\":[", old);
  // Valid JSON without a list of messages counts as empty, whether "messages" is an object, is
  // absent, or the top level is an array. With the plain empty session that makes the four
  // removals expected below.
  put("session-old-messages-object.json", R"({"messages":{}})", old);
  put("session-old-no-messages.json", R"({"version":1})", old);
  put("session-old-array.json", "[1,2,3]", old);
  // This file lacks the "session-" prefix and the next one the ".json" ending; both stay although
  // they are old and empty.
  put("old-empty.json", session_with(0), old);
  put("session-old-empty.txt", session_with(0), old);

  const CleanupReport report = cleanup_sessions_in(folder(), kNow);
  EXPECT_EQ(report.stale_removed, 4u);
  EXPECT_EQ(report.excess_removed, 0u);
  EXPECT_EQ(names(), (std::set<std::string>{"session-young-empty.json", "session-old-one.json",
                                            "session-old-not-json.json", "old-empty.json",
                                            "session-old-empty.txt"}));
}

TEST_F(SessionCleanupTest, UnknownClockSkipsTheAgePass) {
  put("session-old-empty.json", session_with(0), kNow - 31 * kDay);
  // Without a current time no age can be worked out, so even a session of 31 days is left.
  EXPECT_EQ(cleanup_sessions_in(folder(), std::nullopt).stale_removed, 0u);
  EXPECT_TRUE(fs::exists(dir() / "session-old-empty.json"));
}

TEST_F(SessionCleanupTest, BeyondOneHundredTheOldestShortOnesGo) {
  struct Case {
    const char* name;
    int files;
    std::set<int> short_ones;  // by age rank, 0 = oldest
    std::set<int> removed;
  };
  // At most (files - 100) sessions go, oldest first, and only short ones. With 103 files and short
  // ones at 5, 50, 60 and 102, three go and 102 stays. With 150 files and two short ones, just
  // those two go, though 148 is still over the limit.
  const Case cases[] = {
      {"103 files, the three oldest short", 103, {0, 1, 2}, {0, 1, 2}},
      {"103 files, none short", 103, {}, {}},
      {"150 files, only the two oldest short", 150, {0, 1}, {0, 1}},
      {"103 files, short ones spread: the oldest three of them", 103, {5, 50, 60, 102}, {5, 50, 60}},
      {"100 files, all short: at the limit", 100, {0, 1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one folder, so what the previous row left must go first or it would count
    // towards the limit.
    for (const auto& entry : fs::directory_iterator(dir())) fs::remove(entry.path());
    std::set<std::string> expected;
    for (int i = 0; i < c.files; ++i) {
      const std::string name = fmt::format("session-{:03}.json", i);
      // Two messages make a session short, three don't. Each file is one second younger than the
      // one before, so the index is the age rank, and all are under three hours old, so the age
      // pass takes none.
      put(name, session_with(c.short_ones.count(i) ? 2 : 3), kNow - 10'000 + i);
      if (!c.removed.count(i)) expected.insert(name);
    }
    const CleanupReport report = cleanup_sessions_in(folder(), kNow);
    EXPECT_EQ(report.excess_removed, c.removed.size());
    EXPECT_EQ(names(), expected);
  }
}

TEST_F(SessionCleanupTest, AgePassCountsTowardsTheLimit) {
  // 102 files, two of them old and empty: after the age pass 100 remain,
  // so no short recent session goes.
  put("session-a.json", session_with(0), kNow - 40 * kDay);
  put("session-b.json", session_with(0), kNow - 40 * kDay);
  // One message makes these short, so they would be removed if the two old files still counted:
  // 102 files would be two over the limit.
  for (int i = 0; i < 100; ++i) put(fmt::format("session-{:03}.json", i), session_with(1), kNow - 100 + i);
  const CleanupReport report = cleanup_sessions_in(folder(), kNow);
  EXPECT_EQ(report.stale_removed, 2u);
  EXPECT_EQ(report.excess_removed, 0u);
  EXPECT_EQ(names().size(), 100u);
}

TEST_F(SessionCleanupTest, StartupCleanupPrunesOnlyAnExistingSessionsDirectory) {
  // Without a sessions folder the call does nothing, and above all doesn't create one.
  cleanup_old_sessions(dir());
  EXPECT_FALSE(fs::exists(dir() / ".tarvik"));
  const fs::path sessions = dir() / ".tarvik" / "sessions";
  const std::int64_t old = kNow - 31 * kDay;
  const fs::path file = sessions / "session-x.json";
  ASSERT_TRUE(support::write_file_atomic(file, session_with(0)));
  // Set by hand, because put() writes only directly into the test folder.
  const timespec times[2] = {{static_cast<time_t>(old), 0}, {static_cast<time_t>(old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  cleanup_old_sessions(dir());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace tarvik
