#include "server/workspace_sizes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/file_room.hpp"
#include "support/files.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using server_store::DiskSpace;
using server_store::DiskUse;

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
  // What `stat` says the entry holds: its blocks and its inode.
  static DiskUse held(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_blocks) * 512, 1};
  }
  fs::path root_;
};

// Every file, folder and link below counts as the disk holds it (its
// blocks and an inode), the root folder too; a link is never followed, so
// what it names outside counts for nothing.
TEST_F(WorkspaceSizesTest, CountsTheBlocksAndInodesOfEveryEntryAndFollowsNoLink) {
  const fs::path ws = root_ / "workspaces" / "u";
  write(ws / "a.txt", 1000);
  write(ws / "deep" / "er" / "b.bin", 70'000);
  write(ws / "empty", 0);
  write(root_ / "outside" / "big", 100'000);
  fs::create_symlink(root_ / "outside" / "big", ws / "file-link");
  fs::create_directory_symlink(root_ / "outside", ws / "folder-link");
  DiskUse expected;
  for (const fs::path& p : {ws, ws / "a.txt", ws / "deep", ws / "deep" / "er", ws / "deep" / "er" / "b.bin",
                            ws / "empty", ws / "file-link", ws / "folder-link"}) {
    expected += held(p);
  }
  EXPECT_EQ(held_on_disk(ws), expected);
  EXPECT_EQ(expected.inodes, 8u);
  EXPECT_EQ(held_on_disk(root_ / "missing"), DiskUse{});
  EXPECT_EQ(held_on_disk(ws / "folder-link"), DiskUse{});  // the root itself is not followed either
}

// A chain of folders far deeper than the walk keeps descriptors for is
// counted whole, with few descriptors held; the entry bound stops a walk
// whatever a tenant made.
TEST_F(WorkspaceSizesTest, AChainOfAnyDepthIsCountedWholeAndTheEntryBoundStopsAWalk) {
  fs::path at = root_ / "chain";
  fs::create_directory(at);
  constexpr int kDepth = 300;
  for (int i = 0; i < kDepth; ++i) {
    at /= "d";
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << i;
  }
  write(at / "leaf", 10);
  const DiskUse whole = held_on_disk(root_ / "chain");
  EXPECT_EQ(whole.inodes, static_cast<std::uint64_t>(kDepth + 2));
  EXPECT_GE(whole.bytes, static_cast<std::uint64_t>(kDepth) * 512);
  EXPECT_EQ(held_on_disk(root_ / "chain", 50).inodes, 50u);
}

// A new file asks for its inode even empty, each folder a path makes asks
// for its block and inode, and a rewrite asks only for the blocks it adds.
TEST_F(WorkspaceSizesTest, AFileToolCallAsksForItsFoldersItsInodeAndTheBlocksItAdds) {
  const DiskSpace units{0, std::nullopt, 4096, 16384};
  const fs::path ws = root_ / "ws";
  write(ws / "have" / "old.txt", 5000);  // two blocks
  const std::uint64_t old_blocks = held(ws / "have" / "old.txt").bytes;
  struct Case {
    const char* tool;
    nlohmann::json input;
    const char* path;
    DiskUse asks;
  };
  const std::string text(5000, 'n');
  const std::vector<Case> cases = {
      {"write_file", {{"content", ""}}, "empty.txt", {0, 1}},
      {"write_file", {{"content", ""}}, "a/b/c/empty.txt", {3 * 4096, 4}},
      {"write_file", {{"content", "x"}}, "have/new/one.txt", {4096 + 4096, 2}},
      {"write_file", {{"content", text}}, "have/old.txt", {8192 - std::min<std::uint64_t>(8192, old_blocks), 0}},
      {"write_file", {{"content", std::string(9000, 'g')}}, "have/old.txt", {12288 - old_blocks, 0}},
      {"edit_file", {{"old_string", "x"}, {"new_string", "yy"}}, "have/old.txt",
       {8192 - std::min<std::uint64_t>(8192, old_blocks), 0}},
      {"edit_file", {{"old_string", "x"}, {"new_string", "yy"}, {"replace_all", true}}, "have/old.txt",
       {12288 - old_blocks, 0}},
      // An empty old_string replaced everywhere lands at every character
      // boundary: 5001 of them in 5000 characters.
      {"edit_file", {{"old_string", ""}, {"new_string", "yy"}, {"replace_all", true}}, "have/old.txt",
       {16384 - old_blocks, 0}},
      {"edit_file", {{"old_string", ""}, {"new_string", "yy"}}, "have/old.txt",
       {8192 - std::min<std::uint64_t>(8192, old_blocks), 0}},
      {"read_file", {}, "fresh.txt", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    EXPECT_EQ(file_tool_use(c.tool, c.input, ws, c.path, units), c.asks);
  }
  // An absolute path beneath the workspace is the same call.
  EXPECT_EQ(file_tool_use("write_file", {{"content", ""}}, ws, ws / "a" / "x", units), (DiskUse{4096, 2}));
}

TEST(FileBlocks, SizesRoundUpToTheBlockWithTheBlocksThatMapThem) {
  const DiskSpace units{0, std::nullopt, 4096, 4096};
  EXPECT_EQ(file_block_bytes(0, units), 0u);
  EXPECT_EQ(file_block_bytes(1, units), 4096u);
  EXPECT_EQ(file_block_bytes(4096, units), 4096u);
  EXPECT_EQ(file_block_bytes(4097, units), 8192u);
  // A megabyte: 256 blocks and the blocks that map those past the first 12.
  EXPECT_GT(file_block_bytes(1 << 20, units), 256u * 4096);
}

}  // namespace
}  // namespace server
