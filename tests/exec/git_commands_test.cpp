#include "exec/git_commands.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

class GitCommandsTest : public ::testing::Test {
 protected:
  void git(const std::vector<std::string>& args) {
    auto done = git_checked(repo(), args, "setup", true);
    ASSERT_TRUE(done) << done.error().message;
  }
  fs::path repo() const { return dir_.path() / "repo"; }
  fs::path outside() const { return dir_.path() / "plain"; }

  void SetUp() override {
    fs::create_directories(repo());
    fs::create_directories(outside());
    git({"init", "-q"});
    git({"config", "user.email", "dev@example.com"});
    git({"config", "user.name", "Dev"});
  }

  support::TempDir dir_ = support::TempDir::create("git-commands").value();
};

TEST_F(GitCommandsTest, OutputAndItsFailuresSayWhatGitSaid) {
  ASSERT_TRUE(support::write_file_in_place(repo() / "a.txt", "one\n"));
  git({"add", "a.txt"});
  auto status = git_output(repo(), {"status", "--short"}, true);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, "A  a.txt\n");

  // Outside any repository git fails; its words, trimmed, carry the reason.
  auto failed = git_output(outside(), {"status", "--short"}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("git status --short failed: fatal: not a git repository", 0), 0u)
      << failed.error().message;
  auto checked = git_checked(outside(), {"add", "-A"}, "git add -A", true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message.rfind("git add -A failed: fatal: not a git repository", 0), 0u)
      << checked.error().message;
}

TEST_F(GitCommandsTest, BytesThatAreNotUtf8) {
  ASSERT_TRUE(support::write_file_in_place(repo() / "bin.txt", "a\xff\n"));
  git({"add", "bin.txt"});
  git({"commit", "-q", "-m", "bytes"});
  // Strict: refused with the command named. Lenient: replaced.
  auto strict = git_output(repo(), {"show", "HEAD:bin.txt"}, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "git show HEAD:bin.txt: output is not valid UTF-8");
  auto lenient = lenient_output(repo(), {"git", "show", "HEAD:bin.txt"});
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ(*lenient, "a\xEF\xBF\xBD\n");
}

TEST_F(GitCommandsTest, AProgramThatCannotStartIsTheOnlyFailureOfRunCaptured) {
  auto missing = run_captured(repo(), {"/nonexistent/program"});
  EXPECT_FALSE(missing);
  auto failing = run_captured(repo(), {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(failing) << failing.error().message;
  EXPECT_FALSE(succeeded(*failing));
  EXPECT_EQ(failing->out, "out\n");
  EXPECT_EQ(failing->err, "err\n");
}

}  // namespace
}  // namespace runtime
