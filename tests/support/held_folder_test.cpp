// A folder held open by a turn: once held, its name is never used to find it
// again, by a door, a program started in it or a sandbox that binds it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A workspace `ws` beside another folder holding a canary. `swap()` does
// what another session's shell does to a turn's folder: the folder moves
// away under another name and its name becomes a link to the other one.
class HeldFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::make_private_temp_dir("held-folder");
    ASSERT_TRUE(dir) << dir.error().message;
    base_ = fs::canonical(*dir);
    ws_ = base_ / "ws";
    other_ = base_ / "other";
    put(ws_ / "inside.txt", "inside\n");
    put(ws_ / "sub" / "deep.txt", "deep\n");
    put(other_ / "inside.txt", "canary\n");
    put(other_ / "sub" / "deep.txt", "canary\n");
  }
  void TearDown() override {
    support::hold_folder_on_thread(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::shared_ptr<const support::Beneath> hold() {
    auto door = support::Beneath::open(ws_);
    EXPECT_TRUE(door) << door.error().message;
    auto held = std::make_shared<const support::Beneath>(std::move(*door));
    support::hold_folder_on_thread(held);
    return held;
  }

  void swap() {
    fs::rename(ws_, base_ / "ws.moved");
    fs::create_directory_symlink(other_, ws_);
  }

  std::shared_ptr<const support::UniqueFd> held_descriptor() {
    auto fd = support::folder_descriptor(ws_);
    EXPECT_TRUE(fd) << fd.error().message;
    return std::make_shared<const support::UniqueFd>(fd ? std::move(*fd) : support::UniqueFd());
  }

  fs::path base_, ws_, other_;
};

TEST_F(HeldFolderTest, ADoorOnTheNameOpensTheHeldFolderAfterASwap) {
  const auto held = hold();
  swap();
  for (const fs::path& root : {ws_, ws_ / "sub" / ".."}) {
    auto door = support::Beneath::open(root);
    ASSERT_TRUE(door) << door.error().message;
    EXPECT_EQ(door->root(), ws_);
    EXPECT_EQ(door->read("inside.txt").value(), std::optional<std::string>("inside\n"));
    // Beneath the door, as every reader of a workspace goes.
    auto below = door->folder("sub");
    ASSERT_TRUE(below) << below.error().message;
    EXPECT_EQ(below->read("deep.txt").value(), std::optional<std::string>("deep\n"));
    auto descriptor = support::folder_descriptor(root);
    ASSERT_TRUE(descriptor) << descriptor.error().message;
    struct stat got {}, want {};
    ASSERT_EQ(::fstat(descriptor->get(), &got), 0);
    ASSERT_EQ(::stat((base_ / "ws.moved").c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
  }
  // Only the folder's own path is held: a place below it named by path is
  // opened by that path, as a caller naming the user's own files there
  // expects.
  EXPECT_EQ(support::held_folder_at(ws_ / "sub"), nullptr);

  // Released, the name leads where it leads now.
  support::hold_folder_on_thread(nullptr);
  auto named = support::Beneath::open(ws_);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->read("inside.txt").value(), std::optional<std::string>("canary\n"));
}

// The process's hold covers every thread that holds none of its own; a
// thread's own hold comes first.
TEST_F(HeldFolderTest, TheProcesssHoldAppliesWhereNoThreadHoldsOne) {
  auto door = support::Beneath::open(ws_);
  ASSERT_TRUE(door);
  support::hold_process_folder(std::make_shared<const support::Beneath>(std::move(*door)));
  swap();
  auto opened = support::Beneath::open(ws_);
  support::hold_process_folder(nullptr);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->read("inside.txt").value(), std::optional<std::string>("inside\n"));
  EXPECT_EQ(support::held_folder_at(ws_), nullptr);
}

// A program given the held folder starts there and has it as its
// descriptor, whether it is started plainly or under the watcher.
TEST_F(HeldFolderTest, ACommandStartsInItsHeldFolderWhateverTheNameLeadsTo) {
  hold();
  const auto folder = held_descriptor();
  swap();
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "under the watcher" : "plain");
    support::Command command;
    command.argv = {"sh", "-c", "cat inside.txt && cat /proc/self/fd/6/sub/deep.txt"};
    command.cwd = ws_;
    command.folder = folder;
    support::RunOptions options;
    options.end_with_engine = watched;
    auto ran = support::run_process(command, options);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    EXPECT_EQ(ran->out, "inside\ndeep\n");
  }
}

class HeldFolderSandboxTest : public HeldFolderTest {
 protected:
  void SetUp() override {
    HeldFolderTest::SetUp();
    if (!support::find_program_on_path("bwrap")) GTEST_SKIP() << "bwrap is not installed";
    support::Command probe;
    probe.argv = {"true"};
    auto ran = support::run_process(support::in_folder_sandbox(probe, support::FolderSandbox{ws_, false}));
    if (!ran || ran->exit_code != 0) GTEST_SKIP() << "bwrap cannot make a sandbox here";
  }
};

// The sandbox binds the folder the turn holds, at the name the turn knows
// it by, whatever that name leads to when the sandbox is made.
TEST_F(HeldFolderSandboxTest, TheSandboxBindsTheHeldFolderNotItsName) {
  hold();
  support::FolderSandbox sandbox{ws_, false};
  sandbox.held = held_descriptor();
  swap();
  support::Command command;
  command.argv = {"sh", "-c", "pwd && cat inside.txt sub/deep.txt"};
  auto read = support::run_process(support::in_folder_sandbox(command, sandbox));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->exit_code, 0) << read->err;
  EXPECT_EQ(read->out, ws_.string() + "\ninside\ndeep\n");

  sandbox.writable = true;
  command.argv = {"sh", "-c", "echo written > new.txt"};
  auto wrote = support::run_process(support::in_folder_sandbox(command, sandbox));
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_EQ(wrote->exit_code, 0) << wrote->err;
  EXPECT_TRUE(fs::exists(base_ / "ws.moved" / "new.txt"));
  EXPECT_FALSE(fs::exists(other_ / "new.txt"));
}

}  // namespace
