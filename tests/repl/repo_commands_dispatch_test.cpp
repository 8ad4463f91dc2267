// The repository, workspace and diagnostic commands reached through the
// REPL's dispatch, against the stand-in gateway.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixtures.hpp"
#include "live_cli_fixture.hpp"

namespace tarvik {
namespace {

using fixtures::run_ok;
using fixtures::text_reply;
using fixtures::write_text;
using ::testing::HasSubstr;

class RepoCommandsDispatchTest : public fixtures::LiveCliTest {
 protected:
  // The base set-up runs first, since the repository is made in the workspace the base class
  // provides.
  void SetUp() override {
    LiveCliTest::SetUp();
    fixtures::init_git_repo(workspace(), env_);
  }

  // A member, not a local of SetUp, so that it lives on through the test body.
  testing_support::EnvScope env_;
};

TEST_F(RepoCommandsDispatchTest, CommitShowsTheGeneratedMessageAndCommits) {
  // The scripted reply wraps the message in a code fence. The fence must be gone from both the
  // printed message and the commit's subject.
  auto cli = started({text_reply("```\nAdd the greeting\n```")});
  write_text(workspace() / "hello.txt", "hi\n");
  // Staged by hand, so that there is a change for /commit to record.
  run_ok(workspace(), {"git", "add", "hello.txt"});

  auto saved = dispatch(cli, "/commit");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(*saved);
  EXPECT_THAT(out_.text(), HasSubstr("Commit\n  Result           created\n  Message file     "));
  EXPECT_THAT(out_.text(), HasSubstr("tarvik-commit-message.txt\n\nAdd the greeting\n"));
  EXPECT_EQ(run_ok(workspace(), {"git", "log", "-1", "--format=%s"}), "Add the greeting\n");
  // The message came from a throw-away copy: the conversation is untouched.
  EXPECT_TRUE(cli.runtime().session().messages.empty());
  EXPECT_TRUE(err_.text().empty()) << err_.text();
}

TEST_F(RepoCommandsDispatchTest, DiffDoctorAndTeleport) {
  // No replies are scripted, so these commands have to do without the model.
  auto cli = started({});
  write_text(workspace() / "README.md", "use -x to be verbose\n");

  ASSERT_TRUE(dispatch(cli, "/diff"));
  // The output gathers over the whole test, so each check looks for a part of it and not for the
  // full text.
  EXPECT_THAT(out_.text(), HasSubstr("Diff\n\ndiff --git a/README.md b/README.md\n"));

  // The target starts with a dash on purpose: it must be searched for as text and not be taken as
  // an option by the search.
  ASSERT_TRUE(dispatch(cli, "/teleport -x"));
  EXPECT_THAT(out_.text(), HasSubstr("Teleport\n  Target           -x\n\nContent matches\n./README.md:1:use -x to be verbose\n"));

  auto doctor = dispatch(cli, "/doctor");
  ASSERT_TRUE(doctor) << doctor.error().message;
  EXPECT_FALSE(*doctor);
  EXPECT_THAT(out_.text(), HasSubstr("Tarvik CLI Doctor"));
  EXPECT_THAT(out_.text(), HasSubstr("\n  Active model:  tarvik-beta\n  Permission:    danger-full-access\n"));

  ASSERT_TRUE(dispatch(cli, "/status"));
  EXPECT_THAT(out_.text(), HasSubstr("  Git branch       main\n"));
  EXPECT_TRUE(err_.text().empty()) << err_.text();
}

// /status in a repository git cannot read shows git's failure as its git
// line, with the rest of the report, and the REPL goes on.
TEST_F(RepoCommandsDispatchTest, StatusWhereGitFailsSaysSoAndGoesOn) {
  auto cli = started({});
  // With an empty HEAD git no longer takes the folder for a repository, and its status command
  // exits with 128.
  ASSERT_TRUE(support::write_file_atomic(workspace() / ".git" / "HEAD", ""));

  auto status = dispatch(cli, "/status");
  ASSERT_TRUE(status) << status.error().message;
  // The failed command and git's own reason stand on the branch line. The match stops at
  // `repository` because git adds more words after it.
  EXPECT_THAT(out_.text(), HasSubstr("\n  Git branch       could not be read: git --no-optional-locks status "
                                     "--porcelain=v2 --branch --untracked-files=no failed (status 128): fatal: not a "
                                     "git repository"));
  EXPECT_THAT(out_.text(), HasSubstr("\n  Memory files     "));
  ASSERT_TRUE(dispatch(cli, "/version"));
}

}  // namespace
}  // namespace tarvik
