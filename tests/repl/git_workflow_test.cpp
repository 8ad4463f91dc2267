#include "repl/git_workflow.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_fixtures.hpp"
#include "env_scope.hpp"
#include "failing_repositories.hpp"
#include "repl/explore.hpp"
#include "repl/reports.hpp"
#include "support/beneath.hpp"
#include "support/git_command.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using fixtures::commit_all;
using fixtures::run_ok;
using fixtures::write_script;
using fixtures::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TruncateForPrompt, CutsAtTheLimitInCharacters) {
  const std::string long_text = std::string(9999, 'a') + "  x";  // 10002 characters
  const std::string exact = "  " + std::string(9998, 'b');       // 10000 characters
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"over the limit: cut, trailing blanks dropped", long_text, 10000,
       std::string(9999, 'a') + "\n\u2026[truncated]"},
      {"exactly the limit: whole, trimmed", exact, 10000, std::string(9998, 'b')},
      {"counts characters, not bytes", "\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\n\u2026[truncated]"},
      {"short text trimmed", "  hi \n", 10, "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_for_prompt(c.text, c.limit), c.want);
  }
}

TEST(SanitizeGeneratedMessage, StripsFencesAndCarriageReturns) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"fenced block", "```\nFix login\n\nDetails\n```", "Fix login\n\nDetails"},
      {"language tag stays", "```text\nFix login\n```", "text\nFix login"},
      {"only backticks", " ``` \n```", ""},
      {"inner backticks kept", "Use `foo` now", "Use `foo` now"},
      {"crlf", "a\r\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_generated_message(c.in), c.want);
  }
}

TEST(ParseTitledBody, NeedsBothMarkers) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<TitledBody> want;
  };
  const Case cases[] = {
      {"plain", "TITLE: Add x\nBODY:\nDoes x.\n", TitledBody{"Add x", "Does x."}},
      {"body marker mid-line", "TITLE: T\nSee BODY: here", TitledBody{"T", "here"}},
      {"markers only", "TITLE:\nBODY:", TitledBody{"", ""}},
      {"crlf lines", "TITLE: T\r\nBODY:\r\nB", TitledBody{"T", "B"}},
      {"indented title", "  intro\n TITLE: T\nBODY: b", std::nullopt},
      {"other case", "Title: T\nBODY: b", std::nullopt},
      {"no body", "TITLE: T\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_titled_body(c.in), c.want);
  }
}

TEST(RecentUserContext, TakesTheNewestUserTextsInOrder) {
  std::vector<runtime::ConversationMessage> messages;
  EXPECT_EQ(recent_user_context(messages, 6), "<no prior user messages>");
  for (const char* text : {"one", "  two  ", "three"}) {
    messages.push_back(runtime::ConversationMessage::user_text(text));
    runtime::ConversationMessage reply;
    reply.role = runtime::MessageRole::Assistant;
    reply.blocks.push_back(runtime::TextBlock{"answer"});
    messages.push_back(reply);
  }
  messages.push_back(runtime::ConversationMessage::tool_result("t1", "bash", "out", false));
  EXPECT_EQ(recent_user_context(messages, 2), "1. two\n2. three");
  EXPECT_EQ(recent_user_context(messages, 6), "1. one\n2. two\n3. three");
}

TEST(WriteTempTextFile, WritesIntoAFreshPrivateDirectoryRemovedWithIt) {
  fs::path first_dir;
  {
    auto first = write_temp_text_file("tarvik-commit-message.txt", "one");
    auto second = write_temp_text_file("tarvik-commit-message.txt", "two");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    first_dir = first->path.parent_path();
    // A file left by an earlier run never stands in the way of the next one.
    EXPECT_NE(first_dir, second->path.parent_path());
    struct stat st {};
    ASSERT_EQ(::stat(first_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*support::read_file(second->path), "two");
  }
  // Each commit, PR or issue would otherwise leave a folder in /tmp.
  EXPECT_FALSE(fs::exists(first_dir));
}

class GitWorkflowTest : public fixtures::GitRepoTest {
 protected:
  // Answers every internal prompt with `answer` and records the prompts.
  void answer_with(std::string answer) {
    ctx_.internal_prompt = [this, answer](const std::string& prompt, bool tools) -> CommandResult<std::string> {
      prompts_.push_back(prompt);
      tools_.push_back(tools);
      return answer;
    };
    record_turns();
  }

  std::vector<std::string> prompts_;
  std::vector<bool> tools_;
};

TEST_F(GitWorkflowTest, CommitInACleanTreeIsSkipped) {
  answer_with("unused");
  ASSERT_TRUE(run_commit(ctx_));
  EXPECT_EQ(out_.take(), "Commit\n  Result           skipped\n  Reason           no workspace changes\n");
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(GitWorkflowTest, CommitStagesEverythingAndCommitsTheBareMessage) {
  write_text(repo() / "src" / "login.rs", "fn login() {}\n");
  ctx_.messages = {};
  std::vector<runtime::ConversationMessage> history{runtime::ConversationMessage::user_text("Fix the login")};
  ctx_.messages = history;
  answer_with("```\nFix login handling\n\nAdds the login function.\n```");

  auto done = run_commit(ctx_);
  ASSERT_TRUE(done) << done.error().message;

  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_THAT(prompts_[0], StartsWith("Generate a git commit message in plain text Lore format only. Base it on "
                                      "this staged diff summary:\n\n"));
  EXPECT_THAT(prompts_[0], HasSubstr("src/login.rs | 1 +"));
  EXPECT_THAT(prompts_[0], HasSubstr("\n\nRecent conversation context:\n1. Fix the login"));
  EXPECT_FALSE(tools_[0]);

  EXPECT_EQ(run_ok(repo(), {"git", "log", "-1", "--format=%B"}), "Fix login handling\n\nAdds the login function.\n\n");
  EXPECT_EQ(run_ok(repo(), {"git", "status", "--short"}), "");
  const std::string printed = out_.take();
  EXPECT_THAT(printed, StartsWith("Commit\n  Result           created\n  Message file     "));
  EXPECT_THAT(printed, HasSubstr("tarvik-commit-message.txt\n\nFix login handling\n\nAdds the login function.\n"));
}

// A repository someone else made may carry hooks; /commit in a workspace
// the user has not trusted runs none of them, in a trusted one it does.
TEST_F(GitWorkflowTest, CommitRunsTheRepositorysHooksOnlyWhereTrusted) {
  const fs::path marker = root() / "hook-ran";
  write_script(repo() / ".git" / "hooks" / "pre-commit", "PATH=/usr/bin:/bin\ntouch '" + marker.string() + "'\n");
  answer_with("Change it");

  write_text(repo() / "one.txt", "1\n");
  ctx_.workspace_trusted = false;
  auto untrusted = run_commit(ctx_);
  ASSERT_TRUE(untrusted) << untrusted.error().message;
  EXPECT_EQ(run_ok(repo(), {"git", "status", "--short"}), "");
  EXPECT_FALSE(fs::exists(marker));

  write_text(repo() / "two.txt", "2\n");
  ctx_.workspace_trusted = true;
  auto trusted = run_commit(ctx_);
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitWorkflowTest, EmptyGeneratedMessageFailsAfterStaging) {
  write_text(repo() / "new.txt", "x\n");
  answer_with(" ``` \n```");
  auto done = run_commit(ctx_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "generated commit message was empty");
  EXPECT_EQ(run_ok(repo(), {"git", "diff", "--cached", "--name-only"}), "new.txt\n");
}

TEST_F(GitWorkflowTest, CommitOutsideARepositoryReportsGit) {
  ctx_.cwd = root();
  answer_with("x");
  auto done = run_commit(ctx_);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message, StartsWith("git status --short failed: fatal: not a git repository"));
}

TEST_F(GitWorkflowTest, PrWithoutGhPrintsTheDraft) {
  write_text(repo() / "README.md", "changed\n");
  answer_with("TITLE: Better readme\nBODY:\nRewrites it.");
  ASSERT_TRUE(run_pr(ctx_, std::nullopt));
  EXPECT_EQ(out_.take(), "PR draft\n  Title            Better readme\n\nRewrites it.\n");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_THAT(prompts_[0], HasSubstr("\n\nContext hint: none\n\nDiff summary:\nREADME.md | 2 +-"));
}

TEST_F(GitWorkflowTest, PrAndIssueGoThroughGh) {
  // The stand-in gh records its arguments and the body file it was given.
  write_script(bin() / "gh",
               "PATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > \"$GH_LOG\"\n"
               "while [ $# -gt 0 ]; do [ \"$1\" = --body-file ] && cat \"$2\" > \"$GH_LOG.body\"; shift; done\n"
               "printf '%s' \"$GH_URL\"\nexit \"${GH_STATUS:-0}\"\n");
  const fs::path log = root() / "gh.log";
  env_.set("GH_LOG", log.string()).set("GH_URL", "https://example.test/pr/7\n");
  answer_with("TITLE: Add -x flag\nBODY:\nBody text");
  // gh runs only in a trusted workspace (see GhsOwnGit).
  ctx_.workspace_trusted = true;

  ASSERT_TRUE(run_pr(ctx_, std::string("flags")));
  EXPECT_EQ(out_.take(), "PR\n  Result           created\n  Title            Add -x flag\n  URL              "
                         "https://example.test/pr/7\n");
  const std::string args = *support::read_file(log).value();
  EXPECT_THAT(args, StartsWith("pr\ncreate\n--title\nAdd -x flag\n--body-file\n"));
  EXPECT_EQ(*support::read_file(root() / "gh.log.body").value(), "Body text");
  EXPECT_THAT(prompts_[0], HasSubstr("Context hint: flags"));

  // Empty output shows an unknown address; a failing gh prints the draft.
  env_.set("GH_URL", "");
  ASSERT_TRUE(run_issue(ctx_, std::nullopt));
  EXPECT_EQ(out_.take(), "Issue\n  Result           created\n  Title            Add -x flag\n  URL              <unknown>\n");
  EXPECT_THAT(*support::read_file(log).value(), StartsWith("issue\ncreate\n"));
  EXPECT_THAT(prompts_[1], HasSubstr("Conversation context:\n<no prior user messages>"));

  env_.set("GH_STATUS", "1");
  ASSERT_TRUE(run_issue(ctx_, std::nullopt));
  EXPECT_EQ(out_.take(), "Issue draft\n  Title            Add -x flag\n\nBody text\n");
}

// What tarvik's environment holds when gh starts. In a value, "@script"
// becomes a program that leaves the variable's marker, "@config" a
// configuration file naming it, "@exec-path" a folder of git helpers that
// do; none unsets the variable.
struct GhEnvironment {
  const char* name;  // the case's name in the test's name
  std::vector<std::pair<std::string, std::optional<std::string>>> variables;
  bool plants_a_program;  // in the environment, reached when trusted
};

const GhEnvironment kGhEnvironments[] = {
    {"RepositoryAlone", {}, false},
    {"ConfigParameters", {{"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='@script'"}}, true},
    {"ConfigCount", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_CONFIG_VALUE_0", "@script"}},
     true},
    {"ConfigGlobal", {{"GIT_CONFIG_GLOBAL", "@config"}}, true},
    {"ConfigSystem", {{"GIT_CONFIG_SYSTEM", "@config"}, {"GIT_CONFIG_NOSYSTEM", std::nullopt}}, true},
    {"ConfigHidingTheRepositorysDrivers", {{"GIT_CONFIG", "/dev/null"}}, false},
    {"ExternalDiff", {{"GIT_EXTERNAL_DIFF", "@script"}}, true},
    {"SshCommand", {{"GIT_SSH_COMMAND", "@script"}}, true},
    {"ExecPath", {{"GIT_EXEC_PATH", "@exec-path"}}, true},
    {"AllowProtocol", {{"GIT_ALLOW_PROTOCOL", "ext"}}, true},
};

void PrintTo(const GhEnvironment& environment, std::ostream* out) { *out << environment.name; }

// One row is one gh run, each with a test's own time: a table run in one
// test outgrew a test's limit on a busy machine.
class GhsOwnGit : public GitWorkflowTest,
                  public ::testing::WithParamInterface<std::tuple<GhEnvironment, bool>> {};

// gh runs git in the workspace itself, and reaches the network and the
// user's login, so no sandbox keeps its git to the workspace: in an
// untrusted one gh does not run at all, and none of the programs the
// repository names (drivers whose names hold "=" and dots among them) nor
// any that a variable of the environment names runs; the draft is still
// shown. In a trusted one they do (so the stand-in does reach them).
TEST_P(GhsOwnGit, RunsNoProgramOfAnUntrustedRepository) {
  const auto& [row, trusted] = GetParam();
  const fs::path marker = root() / "planted-ran";
  const std::string planted = "touch '" + marker.string() + "'; cat";
  write_text(repo() / ".gitattributes", "*.md diff=x=y.z filter=x=y.z\n");
  run_ok(repo(), {"git", "config", "diff.x=y.z.textconv", planted});
  run_ok(repo(), {"git", "config", "filter.x=y.z.clean", planted});
  run_ok(repo(), {"git", "config", "core.fsmonitor", planted});
  write_text(repo() / "README.md", "changed\n");
  // What a variable of the environment plants leaves a marker of its own.
  const fs::path env_marker = root() / "variable-ran";
  const fs::path script = root() / "planted-program";
  write_script(script, "touch '" + env_marker.string() + "'\n");
  write_script(root() / "exec-path" / "git-remote-https", "touch '" + env_marker.string() + "'\n");
  const fs::path config = root() / "planted.gitconfig";
  write_text(config, "[core]\n\tsshCommand = " + script.string() + "\n[diff]\n\texternal = " + script.string() + "\n");
  // A stand-in gh that looks at the repository and its remotes as gh does
  // before creating anything, then answers with an address.
  const fs::path gh_ran = root() / "gh-ran";
  write_script(bin() / "gh",
               "PATH=/usr/bin:/bin\ntouch '" + gh_ran.string() + "'\n"
               "git status --porcelain >/dev/null 2>&1\ngit diff >/dev/null 2>&1\n"
               "git log -p -1 >/dev/null 2>&1\ngit ls-remote ssh://127.0.0.1:1/x >/dev/null 2>&1\n"
               "git ls-remote https://127.0.0.1:1/x >/dev/null 2>&1\n"
               "git ls-remote 'ext::" + script.string() + "' >/dev/null 2>&1\n"
               "echo https://example.test/issue/1\n");
  answer_with("TITLE: T\nBODY:\nB");

  testing_support::EnvScope env;
  for (const auto& [name, value] : row.variables) {
    if (!value) {
      env.unset(name);
      continue;
    }
    std::string text = *value;
    for (const auto& [token, path] : {std::pair<std::string, fs::path>{"@script", script}, {"@config", config},
                                      {"@exec-path", root() / "exec-path"}}) {
      if (const auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), path.string());
    }
    env.set(name, text);
  }
  ctx_.workspace_trusted = trusted;
  auto done = run_issue(ctx_, std::nullopt);
  if (trusted) {
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_THAT(out_.take(), HasSubstr("URL              https://example.test/issue/1"));
  } else {
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message, StartsWith("git does not run in this workspace: gh cannot be kept from reading "
                                                 "outside this folder through its repository.\nWorkspace "));
    EXPECT_EQ(out_.take(), "Issue draft\n  Title            T\n\nB\n");
  }
  EXPECT_EQ(fs::exists(gh_ran), trusted);
  EXPECT_EQ(fs::exists(marker), trusted);
  EXPECT_EQ(fs::exists(env_marker), trusted && row.plants_a_program);
}

INSTANTIATE_TEST_SUITE_P(GitWorkflowTest, GhsOwnGit,
                         ::testing::Combine(::testing::ValuesIn(kGhEnvironments), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<GhEnvironment, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Trusted" : "Untrusted");
                         });

// Where the repository's configuration cannot be read whole, an untrusted
// workspace runs neither git nor gh: the commands answer why and how to
// trust it, and a generated draft is still shown.
TEST_F(GitWorkflowTest, RepositoryCommandsAnswerWhyGitDoesNotRun) {
  const fs::path marker = root() / "planted-ran";
  const fs::path gh_ran = root() / "gh-ran";
  write_text(repo() / ".gitattributes", "*.md filter=planted\n");
  // Inside the repository: untrusted, git sees nothing outside it.
  const fs::path padding = repo() / ".git" / "padding";
  write_text(padding, "[pad]\n\tv = " + std::string(support::kGitConfigListingMaxBytes, 'x') +
                          "\n[filter \"planted\"]\n\tclean = \"touch '" + marker.string() + "'; cat\"\n");
  run_ok(repo(), {"git", "config", "include.path", padding.string()});
  write_text(repo() / "README.md", "changed\n");
  write_script(bin() / "gh", "PATH=/usr/bin:/bin\ntouch '" + gh_ran.string() + "'\n");
  answer_with("TITLE: T\nBODY:\nB");
  ctx_.workspace_trusted = false;

  const std::string why = "git does not run in this workspace: its configuration is larger than 4 MiB.\nWorkspace " +
                          repo().string() + " is not trusted";
  auto diff = render_diff_report(repo(), false);
  ASSERT_FALSE(diff);
  EXPECT_THAT(diff.error().message, StartsWith(why));
  auto commit = run_commit(ctx_);
  ASSERT_FALSE(commit);
  EXPECT_THAT(commit.error().message, StartsWith(why));
  auto pr = run_pr(ctx_, std::nullopt);
  ASSERT_FALSE(pr);
  EXPECT_THAT(pr.error().message, StartsWith(why));
  EXPECT_TRUE(prompts_.empty());
  // /status says it in its git line, and the rest of the report stands.
  auto status = status_context("s.json", repo(), root() / "user", "2026-01-02", false);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_THAT(format_status_report("m", {}, "prompt", *status),
              HasSubstr("\n  Git branch       not read: git does not run in this workspace, which is not trusted: "
                        "its configuration is larger than 4 MiB\n  Session          s.json\n"));

  auto issue = run_issue(ctx_, std::nullopt);
  ASSERT_FALSE(issue);
  EXPECT_THAT(issue.error().message, StartsWith("git does not run in this workspace: gh cannot be kept"));
  EXPECT_THAT(issue.error().message, HasSubstr("trusted_folders.json"));
  EXPECT_EQ(out_.take(), "Issue draft\n  Title            T\n\nB\n");
  EXPECT_FALSE(fs::exists(gh_ran));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitWorkflowTest, UnparsableAnswerFailsThePr) {
  answer_with("Intro\n  TITLE: indented\nBODY: b");
  auto done = run_pr(ctx_, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "failed to parse generated PR title/body");
  answer_with("no markers");
  done = run_issue(ctx_, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "failed to parse generated issue title/body");
}

TEST_F(GitWorkflowTest, BughunterRunsWithToolsAndPrintsTheAnswer) {
  answer_with("Found 2 bugs");
  ASSERT_TRUE(run_bughunter(ctx_, std::string("src/")));
  EXPECT_EQ(out_.take(), "Found 2 bugs\n");
  EXPECT_TRUE(tools_[0]);
  EXPECT_THAT(prompts_[0], StartsWith("You are /bughunter. Inspect src/ and identify"));
  ctx_.internal_prompt = [](const std::string&, bool) -> CommandResult<std::string> {
    return tl::make_unexpected(CommandError{"model unavailable"});
  };
  auto failed = run_bughunter(ctx_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "model unavailable");
}

TEST_F(GitWorkflowTest, ChangelogFallsBackToTheLastCommits) {
  answer_with("");
  ASSERT_TRUE(run_changelog(ctx_, std::string("HEAD~1")));  // no such revision in a one-commit repo
  ASSERT_EQ(turns_.size(), 1u);
  const std::string log = run_ok(repo(), {"git", "log", "--oneline", "--no-merges", "-20"});
  EXPECT_EQ(turns_[0],
            "Generate a changelog from these git commits. Group by category (Features, Fixes, Improvements). Be "
            "concise.\n\n```\n" + log + "\n```");

  write_text(repo() / "b.txt", "b\n");
  commit_all(repo(), "second");
  ASSERT_TRUE(run_changelog(ctx_, std::string("HEAD~1")));
  EXPECT_THAT(turns_[1], StartsWith("Generate a changelog from these git commits since HEAD~1. Group by"));
  EXPECT_THAT(turns_[1], HasSubstr(" second\n\n```"));
  EXPECT_THAT(turns_[1], ::testing::Not(HasSubstr("initial commit")));

  ctx_.cwd = root();  // not a repository
  ASSERT_TRUE(run_changelog(ctx_, std::nullopt));
  EXPECT_EQ(out_.take(), "  No commits found.\n");
  // A repository whose history has not begun: git fails on its log, and
  // that is no commits, not a failure.
  ctx_.cwd = root() / "empty";
  fs::create_directories(ctx_.cwd);
  run_ok(ctx_.cwd, {"git", "init", "-q"});
  auto empty = run_changelog(ctx_, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(out_.take(), "  No commits found.\n");
  EXPECT_EQ(turns_.size(), 2u);
}

// Before the first commit the history commands find no commits, whatever
// the branch is named (a quote in its name included, or the name of the
// folder of another branch, `x` beside `x/y`) and whatever language git
// speaks (a test of another language fails where git's messages in it are
// not installed); a staged file named like the branch that git cannot read
// is a failure of the diff, never no changes.
TEST_F(GitWorkflowTest, BeforeTheFirstCommitTheHistoryIsEmptyInEveryLanguage) {
  answer_with("");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } states[] = {
      {"quoted", [](const fs::path& folder) { run_ok(folder, {"git", "init", "-q", "-b", "it's"}); }},
      {"beside",
       [](const fs::path& folder) {
         test_git::make_changed_repository(folder);
         test_git::run(folder, {"branch", "x/y"});
         test_git::run(folder, {"symbolic-ref", "HEAD", "refs/heads/x"});
       }},
  };
  for (const auto& state : states) {
    for (const char* language : {"", "de", "fr"}) {
      SCOPED_TRACE(::testing::Message() << state.name << ", LANGUAGE=" << language);
      testing_support::EnvScope scope;
      for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) scope.unset(name);
      scope.set("LANG", "C.UTF-8");
      if (*language) scope.set("LANGUAGE", language);
      ctx_.cwd = root() / (std::string(state.name) + "-" + language);
      fs::create_directories(ctx_.cwd);
      state.make(ctx_.cwd);
      const std::string said = run_ok(ctx_.cwd, {"git", "status", "--short", "--branch"});
      const char* words = *language == 'd' ? "Noch keine Commits" : *language == 'f' ? "Encore aucun commit"
                                                                                     : "No commits yet";
      ASSERT_THAT(said, HasSubstr(words)) << "git does not speak it here";
      auto changelog = run_changelog(ctx_, std::nullopt);
      ASSERT_TRUE(changelog) << changelog.error().message;
      EXPECT_EQ(out_.take(), "  No commits found.\n");
      auto explored = run_explore(ctx_, std::string("."));
      ASSERT_TRUE(explored) << explored.error().message;
      EXPECT_THAT(out_.take(), ::testing::Not(HasSubstr("could not")));
    }
  }
}

TEST_F(GitWorkflowTest, DiffReviewAndDiffReport) {
  answer_with("");
  ASSERT_TRUE(run_diff_review(ctx_, std::nullopt));
  EXPECT_EQ(out_.take(), "  No changes to review (git diff is empty).\n");
  auto clean = render_diff_report(repo(), true);
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, "Diff\n  Result           clean working tree\n  Detail           no current changes");

  write_text(repo() / ".omx" / "state.json", "{}\n");
  write_text(repo() / "notes.txt", "n\n");
  commit_all(repo(), "tracked");
  write_text(repo() / ".omx" / "state.json", "{\"a\":1}\n");
  auto omx_only = render_diff_report(repo(), true);
  ASSERT_TRUE(omx_only);
  EXPECT_THAT(*omx_only, HasSubstr("clean working tree"));
  write_text(repo() / "notes.txt", "changed\n");

  auto report = render_diff_report(repo(), true);
  ASSERT_TRUE(report);
  EXPECT_THAT(*report, StartsWith("Diff\n\ndiff --git a/notes.txt b/notes.txt\n"));
  EXPECT_THAT(*report, ::testing::Not(HasSubstr(".omx")));
  EXPECT_THAT(*report, ::testing::EndsWith("+changed"));

  ASSERT_TRUE(run_diff_review(ctx_, std::nullopt));
  ASSERT_EQ(turns_.size(), 1u);
  EXPECT_THAT(turns_[0], StartsWith("You are a senior code reviewer. Review this git diff with a critical eye.\n\n"
                                    "Check for:\n1. **Bugs** \u2014 logic errors"));
  EXPECT_THAT(turns_[0], HasSubstr("say \"LGTM\" with a brief summary of what was changed.\n\n```diff\ndiff --git"));
  EXPECT_THAT(turns_[0], HasSubstr(".omx/state.json"));
  EXPECT_THAT(turns_[0], ::testing::EndsWith("+changed\n\n```"));

  ASSERT_TRUE(run_diff_review(ctx_, std::string("notes.txt")));
  EXPECT_THAT(turns_[1], ::testing::Not(HasSubstr(".omx")));

  auto outside = render_diff_report(root(), true);
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message, StartsWith("git diff failed: "));
}

// A repository git fails on (here a `git` that fails whatever it is
// asked, in place of the real one) is never read as one without changes or
// commits: every command ends with git's failure and starts nothing, and
// /status says it in its git line.
TEST_F(GitWorkflowTest, EveryRepositoryCommandSaysWhereGitFails) {
  write_text(repo() / "README.md", "changed\n");
  fs::remove(bin() / "git");
  write_script(bin() / "git", "echo 'git: the object store is unreadable' >&2\nexit 1\n");
  answer_with("TITLE: T\nBODY:\nB");
  ctx_.workspace_trusted = true;
  // /explore judges the folder's trust itself.
  write_text(root() / ".tarvik" / "trusted_folders.json", "[\"" + root().string() + "\"]");
  struct Case {
    const char* command;
    std::function<CommandResult<>()> run;
    const char* says = "failed";
    std::string printed = "";
  };
  const Case cases[] = {
      {"/diff", [&]() -> CommandResult<> { return render_diff_report(repo(), true).map([](auto&&) {}); }},
      {"/commit", [&] { return run_commit(ctx_); }},
      {"/diff-review", [&] { return run_diff_review(ctx_, std::nullopt); }},
      {"/changelog", [&] { return run_changelog(ctx_, std::nullopt); }},
      {"/pr", [&] { return run_pr(ctx_, std::nullopt); }},
      {"/explore", [&] { return run_explore(ctx_, std::string(".")); }, "git could not read the repository .: ",
       "  \x1b[38;5;45m[>]\x1b[0m Exploring local repository: .\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto done = c.run();
    ASSERT_FALSE(done) << out_.take();
    EXPECT_THAT(done.error().message, HasSubstr(c.says));
    EXPECT_THAT(done.error().message, HasSubstr("the object store is unreadable"));
    EXPECT_EQ(out_.take(), c.printed);
  }
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(turns_.empty());

  auto status = status_context("s.json", repo(), root() / "user", "2026-01-02", true);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_THAT(format_status_report("m", {}, "prompt", *status),
              HasSubstr("\n  Git branch       could not be read: git --no-optional-locks status --porcelain=v2 "
                        "--branch --untracked-files=no failed (status 1): git: the object store is unreadable\n"
                        "  Session          s.json\n"));
}

// Real repositories that git refuses or cannot read (whole): every command
// ends with git's failure in git's words, never "no changes" or "no
// commits", and starts nothing; /status says it in its git line and
// carries on. Where git still reads the work tree, the commands that diff
// it show the change; those that need the history fail, or, before the
// first commit, are told there is none. Where git's own search finds no
// repository, every command answers as in a folder of no repository.
TEST_F(GitWorkflowTest, RepositoriesGitCannotReadAreFailuresInGitsWords) {
  answer_with("TITLE: T\nBODY:\nB");
  ctx_.workspace_trusted = true;
  write_text(root() / ".tarvik" / "trusted_folders.json", "[\"" + root().string() + "\"]");
  struct Command {
    const char* name;
    std::function<CommandResult<>()> run;
    bool history = false;  // needs the commits
    const char* says = "failed: ";
  };
  const Command commands[] = {
      {"/diff",
       [&]() -> CommandResult<> {
         auto report = render_diff_report(ctx_.cwd, true);
         if (report) print_text(ctx_.out, *report);
         return report.map([](auto&&) {});
       }},
      {"/diff-review", [&] { return run_diff_review(ctx_, std::nullopt); }},
      {"/commit", [&] { return run_commit(ctx_); }},
      {"/pr", [&] { return run_pr(ctx_, std::nullopt); }},
      {"/changelog", [&] { return run_changelog(ctx_, std::nullopt); }, true},
      {"/explore", [&] { return run_explore(ctx_, std::string(".")); }, true, "git could not read the repository .: "},
  };
  // What a command answers, as a text to compare.
  const auto answer_of = [&](const Command& command) {
    turns_.clear();
    prompts_.clear();
    auto done = command.run();
    std::string answer = (done ? "done: " : "failed: " + done.error().message + "\n") + out_.take();
    for (const auto& turn : turns_) answer += "turn: " + turn + "\n";
    for (const auto& prompt : prompts_) answer += "prompt: " + prompt + "\n";
    return answer;
  };
  // A folder of no repository: git's search stops at the ceiling above it.
  const fs::path plain = root() / "plain" / "folder";
  fs::create_directories(plain);
  std::map<std::string, std::string> outside;
  {
    testing_support::EnvScope ceiling;
    ceiling.set("GIT_CEILING_DIRECTORIES", (root() / "plain").string());
    ctx_.cwd = plain;
    for (const auto& command : commands) outside[command.name] = answer_of(command);
  }
  int made = 0;
  for (const auto& row : test_git::failing_repositories()) {
    if (!test_git::can_make(row)) continue;
    SCOPED_TRACE(row.name);
    const fs::path scratch = root() / ("scratch-" + std::to_string(made++));
    fs::create_directories(scratch);
    ctx_.cwd = row.make(scratch);
    testing_support::EnvScope environment;
    for (const auto& [name, value] : test_git::environment_of(row, scratch)) environment.set(name, value);
    for (const auto& command : commands) {
      SCOPED_TRACE(command.name);
      if (row.no_repository) {
        EXPECT_EQ(answer_of(command), outside[command.name]);
        continue;
      }
      const bool fails = command.history ? !row.unborn : !row.work_tree_readable;
      const std::string name = command.name;
      // /explore lists the index too: it answers only where git reads the
      // work tree.
      const bool explored = name == "/explore" && row.work_tree_readable;
      if (!fails && name != "/diff" && name != "/diff-review" && name != "/changelog" && !explored) continue;
      turns_.clear();
      prompts_.clear();
      auto done = command.run();
      const std::string printed = out_.take();
      if (!fails && explored) {
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_THAT(printed, ::testing::Not(HasSubstr("could not")));
        continue;
      }
      if (!fails && command.history) {
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(printed, "  No commits found.\n");
        continue;
      }
      if (!fails) {
        ASSERT_TRUE(done) << done.error().message;
        const std::string shown = turns_.empty() ? printed : turns_.front();
        EXPECT_THAT(shown, HasSubstr(test_git::kUncommittedLine));
        continue;
      }
      ASSERT_FALSE(done) << printed;
      EXPECT_THAT(done.error().message, HasSubstr(command.says));
      EXPECT_THAT(done.error().message, HasSubstr(row.said));
      EXPECT_THAT(printed, ::testing::Not(HasSubstr("No ")));
      EXPECT_TRUE(turns_.empty());
      EXPECT_TRUE(prompts_.empty());
    }
    if (row.work_tree_readable || row.no_repository) continue;
    auto status = status_context("s.json", ctx_.cwd, root() / "user", "2026-01-02", true);
    ASSERT_TRUE(status) << status.error().message;
    ASSERT_TRUE(status->git_failure);
    EXPECT_THAT(*status->git_failure, HasSubstr(row.said));
    EXPECT_THAT(format_status_report("m", {}, "prompt", *status),
                HasSubstr("\n  Git branch       could not be read: "));
  }
}

// The folder the command runs in, held as a front end holds it, for the
// scope of one case.
class HeldFolder {
 public:
  explicit HeldFolder(const fs::path& folder) {
    auto door = support::Beneath::open(folder);
    EXPECT_TRUE(door) << door.error().message;
    if (door) support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*door)));
  }
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder() { support::hold_folder_on_thread(nullptr); }
};

// A trusted repository's hooks run as under the user's own git: what they
// do with git, from a subfolder or in a scratch repository of their own,
// is theirs, and the commit holds every file, the repository stays what it
// was.
TEST_F(GitWorkflowTest, ATrustedCommitsHooksRunAsUnderTheUsersOwnGit) {
  struct Case {
    const char* name;
    std::string hook;
  };
  const Case cases[] = {
      {"re-stages from a subfolder", "cd sub && git add -u\n"},
      {"tests in a scratch repository",
       "scratch=$(mktemp -d) && cd \"$scratch\" && git init -q && git config user.name x && cd / && "
       "rm -rf \"$scratch\"\n"},
      {"finds the top from its git folder", "cd \"$(git rev-parse --git-dir)/..\" && test -f README.md\n"},
  };
  answer_with("Change it");
  ctx_.workspace_trusted = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_script(repo() / ".git" / "hooks" / "pre-commit", "PATH=" + bin().string() + ":/usr/bin:/bin\n" + c.hook);
    write_text(repo() / "sub" / "tracked.txt", std::string(c.name) + "\n");
    write_text(repo() / "README.md", std::string(c.name) + "\n");
    const auto config_before = support::read_file(repo() / ".git" / "config");
    ASSERT_TRUE(config_before && *config_before);
    {
      HeldFolder held(repo());
      auto done = run_commit(ctx_);
      ASSERT_TRUE(done) << done.error().message;
    }
    EXPECT_EQ(run_ok(repo(), {"git", "ls-tree", "-r", "--name-only", "HEAD"}), "README.md\nsub/tracked.txt\n");
    EXPECT_EQ(run_ok(repo(), {"git", "show", "HEAD:README.md"}), std::string(c.name) + "\n");
    EXPECT_EQ(run_ok(repo(), {"git", "rev-parse", "--is-bare-repository"}), "false\n");
    EXPECT_EQ(run_ok(repo(), {"git", "status", "--short"}), "");
    EXPECT_EQ(support::read_file(repo() / ".git" / "config").value_or(std::nullopt), *config_before);
    out_.take();
  }
}

// A commit that starts git's background gc: the gc works on the repository
// after the command ended, as it would after the user's own commit, and
// leaves no lock behind.
TEST_F(GitWorkflowTest, ATrustedCommitsBackgroundGcPacksAndLeavesNoLock) {
  run_ok(repo(), {"git", "config", "gc.autoDetach", "true"});
  run_ok(repo(), {"git", "config", "gc.autoPackLimit", "1"});
  run_ok(repo(), {"git", "config", "maintenance.auto", "true"});
  // Two packs, one over the limit: the next commit's gc --auto packs them.
  for (const char* name : {"one.txt", "two.txt"}) {
    write_text(repo() / name, std::string(name) + "\n");
    commit_all(repo(), name);
    run_ok(repo(), {"git", "repack", "-q"});
  }
  const auto packs = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(repo() / ".git" / "objects" / "pack")) {
      n += entry.path().extension() == ".pack" ? 1 : 0;
    }
    return n;
  };
  ASSERT_GE(packs(), 2u);
  write_text(repo() / "three.txt", "3\n");
  answer_with("Add three");
  ctx_.workspace_trusted = true;
  {
    HeldFolder held(repo());
    auto done = run_commit(ctx_);
    ASSERT_TRUE(done) << done.error().message;
  }
  const fs::path git_dir = repo() / ".git";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
  const auto settled = [&] {
    return packs() == 1 && !fs::exists(git_dir / "gc.pid") && !fs::exists(git_dir / "gc.log.lock");
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    // The gc runs detached, in a process of its own: looked at again once
    // the scheduler has run it.
    ::usleep(20'000);
  }
  EXPECT_EQ(packs(), 1u);
  EXPECT_FALSE(fs::exists(git_dir / "gc.pid"));
  EXPECT_FALSE(fs::exists(git_dir / "gc.log.lock"));
  EXPECT_FALSE(fs::exists(git_dir / "gc.log")) << support::read_file(git_dir / "gc.log").value_or(std::nullopt).value_or("");
  EXPECT_EQ(run_ok(repo(), {"git", "fsck", "--no-progress"}), "");
}

// A trusted /diff needs nothing of the machine but git: no watch of names
// (the external diff program, which git starts while /diff waits, finds no
// inotify instance held by the engine), and a folder above the workspace
// that may be passed but not listed changes nothing.
TEST_F(GitWorkflowTest, ATrustedDiffNeedsNoWatchOfNames) {
  const fs::path seen = root() / "inotify-instances";
  write_script(bin() / "count-inotify",
               "PATH=/usr/bin:/bin\nls -l /proc/" + std::to_string(::getpid()) + "/fd 2>/dev/null | grep -c 'anon_inode:inotify' > '" +
                   seen.string() + "'\nprintf '+changed by %s\\n' \"$1\"\n");
  const fs::path parent = root() / "passable";
  const fs::path inner = parent / "repo";
  fs::create_directories(parent);
  fs::rename(repo(), inner);
  ASSERT_EQ(::chmod(parent.c_str(), 0711), 0);
  write_text(inner / "README.md", "changed\n");
  env_.set("GIT_EXTERNAL_DIFF", (bin() / "count-inotify").string());
  HeldFolder held(inner);
  auto report = render_diff_report(inner, true);
  ::chmod(parent.c_str(), 0755);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(*report, HasSubstr("+changed by README.md"));
  EXPECT_EQ(support::read_file(seen).value_or(std::nullopt), "0\n");
}

}  // namespace
}  // namespace tarvik
