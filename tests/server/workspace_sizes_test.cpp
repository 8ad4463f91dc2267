#include "server/workspace_sizes.hpp"

#include <unistd.h>

#include <filesystem>

#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

class WorkspaceSizesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::make_private_temp_dir("workspace-sizes-test");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const fs::path& file, std::size_t bytes) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(support::write_file_atomic(file, std::string(bytes, 'x')));
  }
  fs::path root_;
};

// Files at any depth count; a link counts for nothing, whatever it leads to
// (a tenant could otherwise be charged for, or learn the size of, what is
// not its own).
TEST_F(WorkspaceSizesTest, CountsTheRegularFilesBelowAndNoLinks) {
  const fs::path ws = root_ / "workspaces" / "u";
  write(ws / "a.txt", 1000);
  write(ws / "deep" / "er" / "b.bin", 2345);
  write(root_ / "outside" / "big", 100'000);
  fs::create_symlink(root_ / "outside" / "big", ws / "file-link");
  fs::create_directory_symlink(root_ / "outside", ws / "folder-link");
  EXPECT_EQ(folder_bytes(ws), 3345u);
  EXPECT_EQ(folder_bytes(root_ / "missing"), 0u);
}

TEST_F(WorkspaceSizesTest, AMeasureIsKeptUntilItsRefreshAndTakenPerTenant) {
  write(root_ / "u" / "a", 100);
  write(root_ / "v" / "a", 7);
  WorkspaceSizes kept(root_, std::chrono::hours(1));
  EXPECT_EQ(kept.bytes("u"), 100u);
  EXPECT_EQ(kept.bytes("v"), 7u);
  write(root_ / "u" / "b", 50);
  EXPECT_EQ(kept.bytes("u"), 100u);  // not measured again yet

  WorkspaceSizes every_time(root_, std::chrono::milliseconds(0));
  EXPECT_EQ(every_time.bytes("u"), 150u);
  fs::remove(root_ / "u" / "a");
  EXPECT_EQ(every_time.bytes("u"), 50u);
}

// What the server lets a tenant write is in its figure at once, before the
// folders are walked again; the next walk takes what is on disk. A tenant's
// folders are all it is given.
TEST_F(WorkspaceSizesTest, LetInBytesCountAtOnceAndTheNextMeasureTakesTheDisk) {
  write(root_ / "ws" / "u" / "a", 100);
  write(root_ / "skills" / "u" / "s", 40);
  write(root_ / "skills" / "v" / "s", 9);
  const auto folders = [this](std::string_view user) {
    return std::vector<fs::path>{root_ / "ws" / std::string(user), root_ / "skills" / std::string(user)};
  };
  WorkspaceSizes kept(folders, std::chrono::hours(1));
  kept.add("u", 1000);  // nothing measured yet: the first measure sees the files
  EXPECT_EQ(kept.bytes("u"), 140u);
  kept.add("u", 60);
  EXPECT_EQ(kept.bytes("u"), 200u);
  EXPECT_EQ(kept.bytes("v"), 9u);

  WorkspaceSizes every_time(folders, std::chrono::milliseconds(0));
  EXPECT_EQ(every_time.bytes("u"), 140u);
  every_time.add("u", 60);
  write(root_ / "skills" / "u" / "t", 25);  // what was let in was 25 after all
  EXPECT_EQ(every_time.bytes("u"), 165u);
}

}  // namespace
}  // namespace server
