#include "support/folder_sandbox.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

class FolderSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = support::TempDir::create("tarvik-folder-sandbox");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    folder_ = fs::canonical(dir_->path()) / "folder";
    outside_ = fs::canonical(dir_->path()) / "outside";
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    std::ofstream(folder_ / "inside.txt") << "inside\n";
    std::ofstream(outside_ / "secret.txt") << "secret\n";
    fs::create_directory_symlink(outside_, folder_ / "link-out");
    if (!support::find_program_on_path("bwrap")) GTEST_SKIP() << "bwrap is not installed";
    const auto probe = run("true", false);
    if (probe.exit_code != 0) GTEST_SKIP() << "bwrap cannot make a sandbox here: " << probe.err;
  }

  support::ProcessResult run(const std::string& script, bool writable) const {
    support::Command command;
    command.argv = {"sh", "-c", script};
    auto ran = support::run_process(support::in_folder_sandbox(command, support::FolderSandbox{folder_, writable}));
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? std::move(*ran) : support::ProcessResult{};
  }

  std::optional<support::TempDir> dir_;
  fs::path folder_;
  fs::path outside_;
};

// The folder is there, at its own path and as the working directory; the
// folder beside it, a link out of it, the home and the host's
// configuration are not.
TEST_F(FolderSandboxTest, ShowsTheFolderAloneReadOnly) {
  const auto inside = run("pwd; cat inside.txt", false);
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_EQ(inside.out, folder_.string() + "\ninside\n");
  for (const std::string& path : {(outside_ / "secret.txt").string(), (folder_ / "link-out" / "secret.txt").string(),
                                  std::string("/etc/passwd"), std::string("/etc/hostname")}) {
    SCOPED_TRACE(path);
    const auto read = run("cat '" + path + "'", false);
    EXPECT_NE(read.exit_code, 0);
    EXPECT_EQ(read.out, "");
  }
  EXPECT_NE(run("echo x > inside.txt", false).exit_code, 0);
  EXPECT_NE(run("touch new.txt", false).exit_code, 0);
  EXPECT_FALSE(fs::exists(folder_ / "new.txt"));
  // Nothing else is writable either.
  EXPECT_NE(run("touch /usr/x || touch /x || touch " + outside_.string() + "/x", false).exit_code, 0);
  EXPECT_FALSE(fs::exists(outside_ / "x"));
}

// A command that changes the folder may write there, and still nowhere
// else.
TEST_F(FolderSandboxTest, AWritableFolderIsTheOnlyPlaceWritten) {
  const auto wrote = run("echo new > new.txt && echo x > link-out/x.txt", true);
  EXPECT_NE(wrote.exit_code, 0);
  EXPECT_TRUE(fs::exists(folder_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "x.txt"));
}

// Without bwrap found through PATH's absolute entries there is no sandbox
// to ask for; a relative entry does not count.
TEST(FolderSandbox, BwrapIsFoundOnlyThroughAbsoluteEntries) {
  auto dir = support::TempDir::create("tarvik-folder-sandbox-path");
  ASSERT_TRUE(dir);
  const fs::path bin = dir->path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "bwrap") << "#!/bin/sh\n";
  fs::permissions(bin / "bwrap", fs::perms::owner_all);
  testing_support::EnvScope env;
  env.set("PATH", (fs::path("..") / bin.lexically_relative("/")).string() + ":.");
  EXPECT_EQ(support::find_program_on_path("bwrap"), std::nullopt);
  env.set("PATH", bin.string());
  EXPECT_EQ(support::find_program_on_path("bwrap"), bin / "bwrap");
}

}  // namespace
