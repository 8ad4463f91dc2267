#include "exec/git_commands.hpp"

#include <gtest/gtest.h>

#include "bwrap_count.hpp"
#include "env_scope.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"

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

// A git killed by a signal is a failure that names the signal, never one
// with no reason after "failed: ": trusted, as the system reports it;
// untrusted, as the sandbox's shell says it ("Killed"), or, where that
// shell says nothing, by its status past 128.
TEST_F(GitCommandsTest, AGitKilledBySignalSaysWhich) {
  const auto real = support::find_program_on_path("git");
  ASSERT_TRUE(real);
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  ASSERT_TRUE(support::write_file_in_place(
      bin / "git", "#!/bin/sh\ncase \"$*\" in *diff*) kill -KILL $$;; esac\nexec '" + real->string() + "' \"$@\"\n"));
  fs::permissions(bin / "git", fs::perms::owner_all);
  testing_support::EnvScope env;
  env.set("PATH", bin.string() + ":" + support::env_raw("PATH").value_or("/usr/bin:/bin"));
  ASSERT_TRUE(support::write_file_in_place(repo() / "a.txt", "one\n"));
  git({"add", "a.txt"});
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    if (!trusted && !support::find_program_on_path("bwrap")) continue;
    for (const auto& answer : {repository_output(repo(), {"diff"}, trusted), git_output(repo(), {"diff"}, trusted)}) {
      ASSERT_FALSE(answer);
      const std::string& said = answer.error().message;
      if (trusted) {
        EXPECT_EQ(said, "git diff failed: killed by signal 9 (SIGKILL)");
        continue;
      }
      EXPECT_TRUE(said == "git diff failed: Killed" ||
                  said == "git diff failed: exit status 137, as for a program killed by signal 9 (SIGKILL)")
          << said;
    }
  }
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

// Untrusted, each repository command runs in one sandbox, the listing that
// makes its guard included: a command that changes the repository gets the
// folder writable and its input (a commit's message) whole.
TEST_F(GitCommandsTest, AnUntrustedRepositoryCommandRunsInOneSandboxWithItsInput) {
  if (!support::find_program_on_path("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  ASSERT_TRUE(support::write_file_in_place(repo() / "a.txt", "one\n"));
  git({"add", "a.txt"});
  testing_support::BwrapCount count(dir_.path() / "counting");
  ASSERT_TRUE(count.ready());
  const std::string message = "first line\n\nbody with 'quotes', \"double\", $HOME and a\ttab\n";
  auto committed = git_checked(repo(), {"commit", "-q", "--file=-"}, "git commit", false, message);
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(count.started(), 1);
  count.reset();
  auto logged = git_output(repo(), {"log", "-1", "--format=%B"}, false);
  ASSERT_TRUE(logged) << logged.error().message;
  EXPECT_EQ(*logged, message + "\n");
  EXPECT_EQ(count.started(), 1);
}

}  // namespace
}  // namespace runtime
