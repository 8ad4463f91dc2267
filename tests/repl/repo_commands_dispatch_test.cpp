// The repository, workspace and diagnostic commands reached through the
// REPL's dispatch, against the stand-in gateway.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "command_fixtures.hpp"
#include "repl/live_cli.hpp"

namespace tarvik {
namespace {

using agent_test::CapturedFile;
using agent_test::IsolatedGateway;
using fixtures::run_ok;
using fixtures::write_text;
using nlohmann::json;
using ::testing::HasSubstr;

std::string text_reply(const std::string& text) {
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "text"}, {"text", json::array({text})}}})},
              {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}
      .dump();
}

class RepoCommandsDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace());
    env_.set("GIT_AUTHOR_NAME", "Test")
        .set("GIT_AUTHOR_EMAIL", "test@example.com")
        .set("GIT_COMMITTER_NAME", "Test")
        .set("GIT_COMMITTER_EMAIL", "test@example.com")
        .set("GIT_CONFIG_NOSYSTEM", "1");
    run_ok(workspace(), {"git", "init", "-q", "-b", "main"});
    write_text(workspace() / "README.md", "hello\n");
    run_ok(workspace(), {"git", "add", "README.md"});
    run_ok(workspace(), {"git", "commit", "-q", "-m", "initial commit"});
  }

  std::filesystem::path workspace() const { return gateway_.root() / "ws"; }

  LiveCli started(const std::vector<std::string>& replies) {
    std::string script = "{\"replies\":[";
    for (std::size_t i = 0; i < replies.size(); ++i) script += (i ? "," : "") + replies[i];
    gateway_.start(script + "]}");
    ReplOptions o;
    o.model = "tarvik-beta";
    o.cwd = workspace();
    o.today = "2026-01-01";
    o.os_name = "Linux";
    o.os_version = "6.1";
    o.out = out_.file();
    o.err = err_.file();
    o.no_color = true;
    o.now_millis = [] { return std::int64_t{1767225600005}; };
    o.now_seconds = [] { return std::int64_t{1767225660}; };
    auto cli = LiveCli::create(o);
    EXPECT_TRUE(cli) << cli.error().message;
    return std::move(*cli);
  }

  ReplResult<bool> dispatch(LiveCli& cli, const std::string& line) {
    auto command = commands::SlashCommand::parse(line);
    EXPECT_TRUE(command) << line;
    return cli.handle_repl_command(std::move(*command));
  }

  IsolatedGateway gateway_;
  testing_support::EnvScope env_;
  CapturedFile out_;
  CapturedFile err_;
};

TEST_F(RepoCommandsDispatchTest, CommitShowsTheGeneratedMessageAndCommits) {
  auto cli = started({text_reply("```\nAdd the greeting\n```")});
  write_text(workspace() / "hello.txt", "hi\n");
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
  auto cli = started({});
  write_text(workspace() / "README.md", "use -x to be verbose\n");

  ASSERT_TRUE(dispatch(cli, "/diff"));
  EXPECT_THAT(out_.text(), HasSubstr("Diff\n\ndiff --git a/README.md b/README.md\n"));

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

}  // namespace
}  // namespace tarvik
