// The watch on the names leading to a held folder: it breaks on every change
// that makes a name on the way lead elsewhere, and on nothing else.

#include "support/name_watch.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

void exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
}

// base/p/ws is the folder held; base/p/link and base/q lead to base/other.
class NameWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::make_private_temp_dir("name-watch");
    ASSERT_TRUE(dir) << dir.error().message;
    base_ = fs::canonical(*dir);
    ws_ = base_ / "p" / "ws";
    fs::create_directories(ws_);
    fs::create_directories(base_ / "other" / "ws");
    fs::create_directory_symlink(base_ / "other", base_ / "p" / "link");
    fs::create_directory_symlink(base_ / "other", base_ / "q");
    held_ = support::UniqueFd(::open(ws_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base_, ws_;
  support::UniqueFd held_;
};

TEST_F(NameWatchTest, BreaksOnlyWhenANameOnTheWayToTheFolderChanges) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool held;
  };
  const Case cases[] = {
      {"nothing changes", [] {}, true},
      {"a file is written in the folder",
       [this] { std::ofstream(ws_ / "new.txt") << "x"; }, true},
      {"a neighbour is made, renamed and removed beside it",
       [this] {
         fs::create_directory(base_ / "p" / "n");
         fs::rename(base_ / "p" / "n", base_ / "p" / "m");
         fs::remove(base_ / "p" / "m");
       },
       true},
      {"the folder is exchanged with a link and back",
       [this] {
         exchange(ws_, base_ / "p" / "link");
         exchange(ws_, base_ / "p" / "link");
       },
       false},
      {"the folder is renamed away and back",
       [this] {
         fs::rename(ws_, base_ / "p" / "away");
         fs::rename(base_ / "p" / "away", ws_);
       },
       false},
      {"a parent is exchanged with a link and back",
       [this] {
         exchange(base_ / "p", base_ / "q");
         exchange(base_ / "p", base_ / "q");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto watch = support::NameWatch::start(held_.get());
    ASSERT_TRUE(watch) << watch.error().message;
    EXPECT_EQ(watch->name(), ws_);
    EXPECT_TRUE(watch->held());
    c.change();
    EXPECT_EQ(watch->held(), c.held);
    // Once broken, it stays broken.
    EXPECT_EQ(watch->held(), c.held);
  }
}

// The watch starts from the name the folder has now, wherever it went, and
// not at all when no name leads to it.
TEST_F(NameWatchTest, StartsFromTheFoldersNameNowOrNotAtAll) {
  exchange(ws_, base_ / "p" / "link");
  auto moved = support::NameWatch::start(held_.get());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->name(), base_ / "p" / "link");
  EXPECT_TRUE(moved->held());
  exchange(ws_, base_ / "p" / "link");
  EXPECT_FALSE(moved->held());

  fs::remove(ws_);
  auto gone = support::NameWatch::start(held_.get());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ENOENT) << gone.error().message;
}

}  // namespace
