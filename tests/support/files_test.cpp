#include "support/files.hpp"
#include "support/os_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "in_child.hpp"
#include "run_unprivileged.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("tarvik-files-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_.emplace(std::move(*dir));
  }
  fs::path path(const char* name) const { return dir_->path() / name; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::optional<TempDir> dir_;
};

TEST_F(FilesTest, ReadMissingIsNotAnError) {
  auto r = read_file(path("absent"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto under_file = read_file(path("absent") / "x");
  ASSERT_TRUE(under_file);
  EXPECT_FALSE(*under_file);
}

TEST_F(FilesTest, ReadHonoursTheCap) {
  ASSERT_TRUE(write_file_atomic(path("f"), std::string(100, 'x')));
  auto ok = read_file(path("f"), 100);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->size(), 100u);
  auto big = read_file(path("f"), 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "read " + path("f").string() + ": file is larger than 99 bytes");
  EXPECT_FALSE(read_file(dir_->path()));  // a directory is an error, not "missing"
}

TEST_F(FilesTest, ReadRegularFileRefusesWhatIsNotAFileWithoutWaiting) {
  ASSERT_TRUE(write_file_atomic(path("plain"), "text"));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::string expected;  // the content, "<none>" or the error text
  };
  const Case cases[] = {
      {"regular file", path("plain"), "text"},
      {"missing", path("absent"), "<none>"},
      {"directory", dir_->path(), "read " + dir_->path().string() + ": Is a directory"},
      // No writer ever opens the pipe: a blocking open would wait forever.
      {"named pipe", path("pipe"), "read " + path("pipe").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = testing_support::run_in_child(
        [&] {
          auto r = read_regular_file(c.path);
          if (!r) return r.error().message;
          return *r ? **r : std::string("<none>");
        },
        std::chrono::seconds(10));
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(FilesTest, AtomicWriteCreatesParentsAndKeepsMode) {
  const fs::path target = dir_->path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "one", {.mode = 0600}));
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(write_file_atomic(target, "two"));  // no mode: the existing one is kept
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(**read_file(target), "two");
  // No temp file is left beside the target.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, FailedAtomicWriteLeavesTheOldFile) {
  const fs::path sub = path("locked");
  fs::create_directory(sub);
  const fs::path target = sub / "f";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  // The writer owns the directory, so only its mode refuses the temp file.
  ::chmod(dir_->path().c_str(), 0755);
  if (::geteuid() == 0) {
    using testing_support::kUnprivilegedId;
    ASSERT_EQ(::chown(sub.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
  }
  ::chmod(sub.c_str(), 0500);
  // The writer reaches the folder whatever folders lie above it.
  const testing_support::ReachableFolder reachable(sub);
  ASSERT_TRUE(reachable.ok());
  const auto outcome = testing_support::run_unprivileged([&]() -> std::string {
    auto r = write_file_atomic(reachable.path() / "f", "new");
    return r ? "written" : r.error().message;
  });
  ::chmod(sub.c_str(), 0700);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "create temp file in " + reachable.path().string() + ": Permission denied");
  EXPECT_EQ(**read_file(target), "old");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(sub)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, FailedRenameLeavesTheOldFileAndNoTemp) {
  // Renaming a file over a non-empty directory fails for root too.
  const fs::path target = path("dir-target");
  fs::create_directory(target);
  std::ofstream(target / "keep") << "kept";
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("rename"), std::string::npos);
  EXPECT_EQ(**read_file(target / "keep"), "kept");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_->path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, InPlaceWriteKeepsTheInodeAndItsLinks) {
  ASSERT_TRUE(write_file_in_place(path("f"), "first, and longer"));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(path("f")), 0666u & ~mask);

  ASSERT_EQ(::chmod(path("f").c_str(), 0640), 0);
  fs::create_hard_link(path("f"), path("link"));
  ASSERT_TRUE(write_file_in_place(path("f"), "second"));
  EXPECT_EQ(**read_file(path("link")), "second");  // truncated, not appended
  EXPECT_EQ(mode_of(path("f")), 0640u);
  EXPECT_EQ(fs::hard_link_count(path("f")), 2u);

  auto into_dir = write_file_in_place(dir_->path(), "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().code, EISDIR);
  EXPECT_EQ(into_dir.error().message, "open " + dir_->path().string() + ": Is a directory");
}

TEST_F(FilesTest, InPlaceWriteRefusesAPipeWithoutWaitingForAReader) {
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // Nobody reads the pipe: an open that waited for a reader would never
  // return, so the test would hang rather than fail.
  auto r = write_file_in_place(path("pipe"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + path("pipe").string() + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(path("pipe")));
}

TEST_F(FilesTest, ExclusiveCreate) {
  auto first = create_file_exclusive(path("key"), "secret");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(mode_of(path("key")), 0600u);
  auto second = create_file_exclusive(path("key"), "other");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(**read_file(path("key")), "secret");
  // Never follows a planted symlink.
  fs::create_symlink(path("elsewhere"), path("link"));
  auto via_link = create_file_exclusive(path("link"), "x");
  ASSERT_TRUE(via_link);
  EXPECT_FALSE(*via_link);
  EXPECT_FALSE(fs::exists(path("elsewhere")));
}

TEST_F(FilesTest, ExclusiveCreateNeverShowsAPartFile) {
  // A reader that finds the name must find all of the content: a process
  // killed between creating and writing would otherwise leave an empty file
  // that every later start takes for the real one (a key file, say).
  const std::string content(4 * 1024 * 1024, 'k');
  for (int round = 0; round < 5; ++round) {
    fs::remove(path("key"));
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      started.store(true);
      while (!done.load()) {
        struct stat st {};
        if (::stat(path("key").c_str(), &st) == 0 && st.st_size != static_cast<off_t>(content.size())) ++torn;
      }
    });
    while (!started.load()) std::this_thread::yield();
    auto created = create_file_exclusive(path("key"), content);
    done.store(true);
    reader.join();
    ASSERT_TRUE(created && *created);
    EXPECT_EQ(torn.load(), 0) << "round " << round;
    EXPECT_EQ(mode_of(path("key")), 0600u);
  }
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_->path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(FilesTest, PrivateTempDirIsOwnerOnlyAndRemoved) {
  fs::path kept;
  {
    auto dir = TempDir::create("tarvik-private");
    ASSERT_TRUE(dir);
    kept = dir->path();
    EXPECT_EQ(mode_of(kept), 0700u);
    std::ofstream(kept / "f") << "x";
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(FilesTest, PrivateFoldersAreMadeOwnerOnlyAndExistingOnesClosed) {
  // A loose umask must not open what is made private.
  const mode_t old_mask = ::umask(0);
  const fs::path deep = path("a") / "b" / "c";
  auto made = create_private_directories(deep);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message;
  for (const auto& folder : {path("a"), path("a") / "b", deep}) EXPECT_EQ(mode_of(folder), 0700u) << folder;

  // Folders that exist are left alone by the first, closed by the second.
  fs::create_directory(path("open"));
  ASSERT_EQ(::chmod(path("open").c_str(), 0755), 0);
  ASSERT_TRUE(create_private_directories(path("open")));
  EXPECT_EQ(mode_of(path("open")), 0755u);
  ASSERT_TRUE(ensure_private_directory(path("open")));
  EXPECT_EQ(mode_of(path("open")), 0700u);

  // A file in the way, or a link standing for the folder, is refused.
  ASSERT_TRUE(write_file_atomic(path("file"), "x"));
  auto blocked = create_private_directories(path("file") / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
  fs::create_directory(path("target"));
  ASSERT_EQ(::chmod(path("target").c_str(), 0755), 0);
  fs::create_directory_symlink(path("target"), path("link"));
  EXPECT_FALSE(ensure_private_directory(path("link")));
  EXPECT_EQ(mode_of(path("target")), 0755u);
}

TEST(OsErrorText, SystemWordingWithTheNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace support
