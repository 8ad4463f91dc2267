// The orchestrator's commands that hand the primary agent a task built from
// their arguments and from the workspace (git, ls), and the workspace and
// information screens, driven through headless mode. What the agent is
// asked is read where it lands: the model request at the stand-in gateway.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/handler.hpp"
#include "failing_repositories.hpp"
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "headless_client.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace headless_test {
namespace {

using nlohmann::json;

json slash(const std::string& command) { return {{"type", "slash_command"}, {"command", command}}; }

// What one command did: the prompt the primary agent got, or the one
// message it answered with.
struct Outcome {
  std::optional<std::string> prompt;
  std::optional<json> message;
};

class SlashPrompts : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "home" / ".tarvik");
    std::filesystem::create_directories(workspace());
    // A reply for every turn any test here starts: one that runs out meets
    // a gateway with nothing left to say.
    json replies = json::array();
    for (int i = 0; i < 120; ++i) replies.push_back({{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", {"ok"}}}}}});
    auto script = gateway::parse_script(json{{"replies", replies}}.dump());
    ASSERT_TRUE(script) << script.error().message;
    ASSERT_TRUE(gateway_.start(std::move(*script)));
  }

  std::filesystem::path workspace() const { return dir_.path() / "workspace"; }

  std::map<std::string, std::string> env() const {
    const auto home = dir_.path() / "home";
    return headless_env(home, home / ".tarvik", gateway_.base_url());
  }

  std::size_t model_request_count() const {
    std::size_t n = 0;
    for (const auto& request : gateway_.requests()) n += request.path.ends_with("/v1/messages") ? 1 : 0;
    return n;
  }

  // The text of the newest user message of the newest model request.
  std::string last_user_text() const {
    json last;
    for (const auto& request : gateway_.requests()) {
      if (request.path.ends_with("/v1/messages")) last = json::parse(request.body);
    }
    const auto& message = last["messages"].back();
    if (message["content"].is_string()) return message["content"];
    std::string out;
    for (const auto& block : message["content"]) {
      if (block.value("type", "") == "text") out += block["text"].get<std::string>();
    }
    return out;
  }

  static std::size_t count_of(const HeadlessClient& ui, const std::string& type) {
    std::size_t n = 0;
    for (const auto& e : ui.events()) n += e.value("type", "") == type ? 1 : 0;
    return n;
  }

  // Sends `command` and waits until it has either started a primary turn
  // that has ended, or answered with a system message.
  Outcome run(HeadlessClient& ui, const std::string& command) {
    const std::size_t completed = count_of(ui, "agent_completed");
    const std::size_t messages = count_of(ui, "system_message");
    const std::size_t requests = model_request_count();
    ui.send(slash(command));
    std::size_t done = 0;
    std::size_t said = 0;
    auto event = ui.until([&](const json& e) {
      const auto type = e.value("type", "");
      return (type == "agent_completed" && done++ >= completed) || (type == "system_message" && said++ >= messages);
    });
    Outcome out;
    if (!event) {
      ADD_FAILURE() << command << ": no answer\n" << ui.err();
      return out;
    }
    if ((*event)["type"] == "system_message") {
      out.message = *event;
      return out;
    }
    EXPECT_EQ(model_request_count(), requests + 1) << command;
    // A prompt command says nothing of its own.
    EXPECT_EQ(count_of(ui, "system_message"), messages) << command;
    out.prompt = last_user_text();
    return out;
  }

  std::string prompt_of(HeadlessClient& ui, const std::string& command) {
    auto out = run(ui, command);
    EXPECT_TRUE(out.prompt) << command << ": " << out.message.value_or(json());
    return out.prompt.value_or("");
  }

  // The content of the message `command` answers with, checked for level.
  std::string message_of(HeadlessClient& ui, const std::string& command, const std::string& level) {
    auto out = run(ui, command);
    if (!out.message) {
      ADD_FAILURE() << command << " started a turn: " << out.prompt.value_or("");
      return "";
    }
    EXPECT_EQ((*out.message)["level"], level) << command;
    return (*out.message)["content"];
  }

  void git(std::vector<std::string> args) const {
    support::Command command;
    command.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace();
    auto result = support::run_process(command);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->exit_code, 0) << args[0] << ": " << result->err;
  }

  std::string git_text(std::vector<std::string> args) const {
    support::Command command;
    command.argv = {"git"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.cwd = workspace();
    auto result = support::run_process(command);
    return result ? result->out : "";
  }

  void write(const std::string& name, const std::string& text) const {
    ASSERT_TRUE(support::write_file_atomic(workspace() / name, text));
  }

  support::TempDir dir_ = support::TempDir::create("slash-prompts").value();
  gateway::Gateway gateway_;
};

std::string commit_prompt(const std::string& diff) {
  return "Based on the following git diff, generate a concise commit message following conventional commits format "
         "(e.g. feat:, fix:, refactor:, docs:, chore:). Then stage the changes (if not already staged) and run `git "
         "commit -m '<message>'`.\n\n```diff\n" +
         diff + "\n```";
}

// /commit hands over the staged diff when there is one (unstaged changes
// beside it stay out), else the unstaged diff, else says there is nothing.
TEST_F(SlashPrompts, CommitSendsTheStagedDiffElseTheUnstagedOne) {
  git({"init", "-q", "-b", "main"});
  write("staged.txt", "one\n");
  write("loose.txt", "one\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "start"});
  write("staged.txt", "one\nstaged line\n");
  write("loose.txt", "one\nloose line\n");
  git({"add", "staged.txt"});
  const std::string staged = git_text({"diff", "--cached"});
  ASSERT_NE(staged.find("+staged line"), std::string::npos);

  HeadlessClient ui(workspace(), env());
  EXPECT_EQ(prompt_of(ui, "/commit"), commit_prompt(staged));

  git({"reset", "-q"});
  const std::string unstaged = git_text({"diff"});
  ASSERT_NE(unstaged.find("+loose line"), std::string::npos);
  ASSERT_NE(unstaged.find("+staged line"), std::string::npos);
  EXPECT_EQ(prompt_of(ui, "/ci"), commit_prompt(unstaged));

  git({"checkout", "--", "."});
  const std::size_t requests = model_request_count();
  EXPECT_EQ(message_of(ui, "/commit", "warning"), "No changes detected (staged or unstaged). Nothing to commit.");
  EXPECT_EQ(model_request_count(), requests);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// Outside a repository every git text is empty: the commands that need one
// answer instead of starting a turn; the others send their prompt with the
// empty text in place.
TEST_F(SlashPrompts, OutsideARepositoryGitCommandsAnswerOrSendEmptyText) {
  HeadlessClient ui(workspace(), env());
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> answers = {
      {"/commit", {"No changes detected (staged or unstaged). Nothing to commit.", "warning"}},
      {"/diff", {"No uncommitted changes.", "info"}},
      {"/dr", {"No uncommitted changes to review.", "warning"}},
      {"/changelog", {"No commits found in the repository.", "warning"}},
      {"/pr", {"No commits ahead of main. Nothing to create a PR from.", "warning"}},
  };
  for (const auto& [command, expected] : answers) {
    EXPECT_EQ(message_of(ui, command, expected.second), expected.first) << command;
  }
  EXPECT_EQ(model_request_count(), 0u);

  const std::string cpp = prompt_of(ui, "/cpp");
  EXPECT_TRUE(cpp.ends_with("Here is the current diff for context:\n```diff\n\n\n```")) << cpp;
  EXPECT_EQ(prompt_of(ui, "/wt"),
            "Help manage git worktrees. Current worktrees:\n\n\nIf the user provided additional instructions after "
            "/worktree, follow those. Otherwise explain what worktrees are available and offer to create, remove, or "
            "switch.");
  EXPECT_EQ(prompt_of(ui, "/br"),
            "List all branches and help the user manage them. If the user provided additional instructions after "
            "/branch, follow those. Current branches:\n");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// In a repository git fails on (a `git` first on PATH that fails whatever it
// is asked), every command that reads git says that it failed and why, and
// sends nothing: a failure is never "no changes" or "no commits".
TEST_F(SlashPrompts, WhereGitFailsGitCommandsSaySoAndSendNothing) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "one\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "first"});
  write("a.txt", "changed\n");
  const auto bin = dir_.path() / "failing-bin";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(support::write_file_atomic(bin / "git", "#!/bin/sh\necho 'git: the index is unreadable' >&2\nexit 1\n"));
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  auto environment = env();
  environment["PATH"] = bin.string() + ":" + environment["PATH"];
  HeadlessClient ui(workspace(), environment);
  for (const std::string command : {"/commit", "/diff", "/dr", "/changelog", "/pr", "/undo", "/cpp", "/wt", "/br"}) {
    const std::string said = message_of(ui, command, "warning");
    EXPECT_NE(said.find("failed"), std::string::npos) << command << ": " << said;
    EXPECT_NE(said.find("the index is unreadable"), std::string::npos) << command << ": " << said;
  }
  EXPECT_EQ(model_request_count(), 0u);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// Real repositories that git refuses or cannot read (whole), in a
// workspace trusted or not: every command that reads git answers with
// git's failure in git's words and sends nothing, never "no changes" or
// "no commits". Where git still reads the work tree, the commands that
// diff it show the change, and only those that need the history fail;
// before the first commit, those are told there are no commits. Where
// git's own search finds no repository, every command answers as outside
// one. One repository, trusted or not, per test: a headless front end
// started for each keeps each well inside the time a test may take.
class SlashPromptsPerRepository : public SlashPrompts,
                                  public testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(SlashPromptsPerRepository, AreFailuresInGitsWords) {
  struct Command {
    const char* name;
    bool history = false;  // reads the commits
    // The answer where there is no repository, or none of the commits it
    // reads: what a failure must never be taken for.
    const char* outside = "";
  };
  const Command commands[] = {
      {"/commit", false, "No changes detected (staged or unstaged). Nothing to commit."},
      {"/diff", false, "No uncommitted changes."},
      {"/dr", false, "No uncommitted changes to review."},
      {"/undo", false, "No uncommitted changes to undo."},
      {"/changelog", true, "No commits found in the repository."},
      {"/pr", true, "No commits ahead of main. Nothing to create a PR from."},
  };
  const auto& [index, trusted] = GetParam();
  const auto& row = test_git::failing_repositories().at(index);
  if (!test_git::can_make(row)) GTEST_SKIP() << row.name << " needs root";
  const auto scratch = dir_.path() / "scratch";
  if (trusted) {
    ASSERT_TRUE(support::write_file_atomic(dir_.path() / "home" / ".tarvik" / "trusted_folders.json",
                                           "[\"" + scratch.string() + "\"]"));
  }
  std::filesystem::create_directories(scratch);
  const auto folder = row.make(scratch);
  auto environment = env();
  for (const auto& [name, value] : test_git::environment_of(row, scratch)) environment[name] = value;
  HeadlessClient ui(folder, environment);
  const std::size_t requests = model_request_count();
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    if (row.no_repository || (row.unborn && command.history)) {
      const auto out = run(ui, command.name);
      ASSERT_TRUE(out.message) << out.prompt.value_or("");
      EXPECT_EQ((*out.message)["content"], command.outside);
      continue;
    }
    if (row.work_tree_readable && !command.history) {
      auto out = run(ui, command.name);
      const std::string shown = out.prompt ? *out.prompt : out.message.value_or(json())["content"].dump();
      EXPECT_NE(shown.find("a.txt"), std::string::npos) << shown;
      continue;
    }
    const std::string said = message_of(ui, command.name, "warning");
    EXPECT_NE(said.find("failed: "), std::string::npos) << said;
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
  }
  if (!row.work_tree_readable) {
    EXPECT_EQ(model_request_count(), requests);
  }
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

INSTANTIATE_TEST_SUITE_P(
    FailingRepositories, SlashPromptsPerRepository,
    testing::Combine(testing::Range<std::size_t>(0, test_git::failing_repositories().size()), testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
      std::string name;
      for (const char c : std::string(test_git::failing_repositories().at(std::get<0>(info.param)).name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name + (std::get<1>(info.param) ? "_trusted" : "_untrusted");
    });

// A branch with no commit yet is a repository without commits or changes,
// as git means it: the commands say so, and the staged file is what
// /commit sends.
TEST_F(SlashPrompts, ABranchWithNoCommitYetHasNoCommits) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "one\n");
  git({"add", "a.txt"});
  HeadlessClient ui(workspace(), env());
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> answers = {
      {"/diff", {"No uncommitted changes.", "info"}},
      {"/dr", {"No uncommitted changes to review.", "warning"}},
      {"/undo", {"No uncommitted changes to undo.", "info"}},
      {"/changelog", {"No commits found in the repository.", "warning"}},
      {"/pr", {"No commits ahead of main. Nothing to create a PR from.", "warning"}},
  };
  for (const auto& [command, expected] : answers) {
    EXPECT_EQ(message_of(ui, command, expected.second), expected.first) << command;
  }
  EXPECT_EQ(prompt_of(ui, "/commit"), commit_prompt(git_text({"diff", "--cached"})));
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// What git says in another language changes nothing the commands decide:
// with git speaking German or French (LANGUAGE beside LANG=C.UTF-8), each
// repository command answers, or starts its turn, as it does in English, on
// a branch with no commit yet (one with a quote in its name too, one named
// as the folder of another branch), a detached HEAD and a branch with a
// change. A test of another language
// proves nothing where git's messages in it are not installed
// (scripts/install-deps.sh installs them): it fails there.
TEST_F(SlashPrompts, RepositoryCommandsAnswerAlikeInEveryLanguageGitSpeaks) {
  struct State {
    const char* name;
    std::function<void()> make;
  };
  const State states[] = {
      {"unborn",
       [&] {
         git({"init", "-q", "-b", "main"});
         write("a.txt", "one\n");
         git({"add", "a.txt"});
       }},
      {"unborn, a quote in its name",
       [&] {
         git({"init", "-q", "-b", "it's"});
         write("a.txt", "one\n");
         git({"add", "a.txt"});
       }},
      // The file of `x` cannot be there: the folder of `x/y` is.
      {"unborn, beside a branch below its name",
       [&] {
         git({"init", "-q", "-b", "main"});
         write("a.txt", "one\n");
         git({"add", "a.txt"});
         git({"commit", "-q", "-m", "first"});
         git({"branch", "x/y"});
         git({"symbolic-ref", "HEAD", "refs/heads/x"});
       }},
      {"detached",
       [&] {
         git({"init", "-q", "-b", "main"});
         write("a.txt", "one\n");
         git({"add", "a.txt"});
         git({"commit", "-q", "-m", "first"});
         git({"checkout", "-q", "--detach"});
         write("a.txt", "one\ntwo\n");
       }},
      {"on a branch",
       [&] {
         git({"init", "-q", "-b", "main"});
         write("a.txt", "one\n");
         git({"add", "a.txt"});
         git({"commit", "-q", "-m", "first"});
         write("a.txt", "one\ntwo\n");
       }},
  };
  const char* commands[] = {"/diff", "/dr", "/undo", "/commit", "/changelog", "/pr", "/cpp", "/br"};
  // What a command did: "prompt", or its message's level and text.
  const auto outcome = [&](HeadlessClient& ui, const char* command) {
    const auto out = run(ui, command);
    if (out.prompt) return std::string("prompt");
    if (!out.message) return std::string("nothing");
    return (*out.message)["level"].get<std::string>() + ": " + (*out.message)["content"].get<std::string>();
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    std::filesystem::remove_all(workspace());
    std::filesystem::create_directories(workspace());
    state.make();
    ASSERT_FALSE(HasFatalFailure());
    std::map<std::string, std::string> english;
    for (const char* language : {"", "de", "fr"}) {
      SCOPED_TRACE(::testing::Message() << "LANGUAGE=" << language);
      auto environment = env();
      environment["LANG"] = "C.UTF-8";
      if (*language) environment["LANGUAGE"] = language;
      support::Command speaks;
      speaks.argv = {"git", "status", "--short", "--branch"};
      speaks.cwd = workspace();
      speaks.env.replace = true;
      speaks.env.set = environment;
      const auto said = support::run_process(speaks);
      ASSERT_TRUE(said);
      if (std::string_view(state.name) == "unborn") {
        const char* words = *language == 'd' ? "Noch keine Commits" : *language == 'f' ? "Encore aucun commit"
                                                                                       : "No commits yet";
        ASSERT_NE(said->out.find(words), std::string::npos) << "git does not speak it here: " << said->out;
      }
      HeadlessClient ui(workspace(), environment);
      for (const char* command : commands) {
        const std::string answer = outcome(ui, command);
        EXPECT_EQ(answer.find("failed"), std::string::npos) << command << ": " << answer;
        if (!*language) {
          english[command] = answer;
        } else {
          EXPECT_EQ(answer, english[command]) << command;
        }
      }
      ui.close_input();
      EXPECT_TRUE(ui.wait_exit());
    }
    if (std::string_view(state.name).starts_with("unborn")) {
      EXPECT_EQ(english["/changelog"], "warning: No commits found in the repository.");
      EXPECT_EQ(english["/diff"], "info: No uncommitted changes.");
    }
  }
}

// A bare repository as the workspace has no work tree to commit from: every
// command that reads the work tree answers git's own words for that and
// asks no model, /commit included, whose diff of the index alone would
// show every file deleted.
TEST_F(SlashPrompts, InABareRepositoryTheWorkTreeCommandsSayGitsWordsAndAskNoModel) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  const auto bare = dir_.path() / "bare.git";
  support::Command clone;
  clone.argv = {"git", "clone", "-q", "--bare", workspace().string(), bare.string()};
  ASSERT_EQ(support::run_process(clone).value().exit_code, 0);
  auto environment = env();
  environment["LC_ALL"] = "C";
  HeadlessClient ui(bare, environment);
  for (const char* command : {"/commit", "/diff", "/dr", "/undo", "/cpp"}) {
    const std::string said = message_of(ui, command, "warning");
    EXPECT_NE(said.find("failed: "), std::string::npos) << command << ": " << said;
    EXPECT_NE(said.find("must be run in a work tree"), std::string::npos) << command << ": " << said;
  }
  EXPECT_EQ(model_request_count(), 0u);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// A `.git` its user may not look into (root's and closed, after a
// `sudo git init`) is a repository git cannot read: the commands say git's
// failure and ask no model, never "no changes". The front end runs as a
// user that is not the `.git`'s owner: "nobody" for root, through setpriv;
// anyone else closes its own `.git` to itself.
TEST_F(SlashPrompts, ADotGitItsUserCannotLookIntoIsAFailureNotNoChanges) {
  const bool root = ::geteuid() == 0;
  if (root && !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs setpriv to start the front end as another user";
  }
  git({"init", "-q", "-b", "main"});
  write("a.txt", "one\n");
  git({"add", "a.txt"});
  git({"commit", "-q", "-m", "first"});
  write("a.txt", "one\ntwo\n");
  std::vector<std::string> launcher;
  if (root) {
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The workspace and the home are the user's; the `.git` root's.
    for (const auto& top : {workspace(), dir_.path() / "home"}) {
      ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
      for (auto it = std::filesystem::recursive_directory_iterator(top);
           it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
          it.disable_recursion_pending();
          continue;
        }
        ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
      }
    }
  }
  ASSERT_EQ(::chmod((workspace() / ".git").c_str(), root ? 0700 : 0), 0);
  auto environment = env();
  environment["LC_ALL"] = "C";
  // Nothing above the workspace is a repository either.
  environment["GIT_CEILING_DIRECTORIES"] = dir_.path().string();
  const auto trusted_list = dir_.path() / "home" / ".tarvik" / "trusted_folders.json";
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    if (trusted) {
      ASSERT_TRUE(support::write_file_atomic(trusted_list, "[\"" + workspace().string() + "\"]"));
      if (root) {
        ASSERT_EQ(::lchown(trusted_list.c_str(), 65534, 65534), 0);
      }
    } else {
      std::filesystem::remove(trusted_list);
    }
    HeadlessClient ui(workspace(), environment, {}, launcher);
    for (const char* command : {"/commit", "/diff", "/dr", "/undo", "/changelog"}) {
      const std::string said = message_of(ui, command, "warning");
      // Untrusted, git does not start where the configuration it would read
      // cannot be opened, and says so.
      const char* words = trusted ? "not a git repository" : "Permission denied";
      EXPECT_NE(said.find(trusted ? "failed: " : "git does not run in this workspace"), std::string::npos)
          << command << ": " << said;
      EXPECT_NE(said.find(words), std::string::npos) << command << ": " << said;
    }
    EXPECT_EQ(model_request_count(), 0u);
    ui.close_input();
    EXPECT_TRUE(ui.wait_exit());
  }
  ASSERT_EQ(::chmod((workspace() / ".git").c_str(), 0700), 0);
}

// Before the first commit, a staged file named like the branch that git
// cannot read (closed to the front end's user) makes the diff fail, in
// git's words, never read as no changes because git's message quotes the
// branch's name. The front end runs as "nobody" for root, through setpriv.
TEST_F(SlashPrompts, AnUnreadableStagedFileNamedLikeTheBranchIsAFailureNotNoChanges) {
  const bool root = ::geteuid() == 0;
  if (root && !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs setpriv to start the front end as another user";
  }
  git({"init", "-q", "-b", "main"});
  write("main", "one\n");
  git({"add", "main"});
  write("main", "one\ntwo\n");
  ASSERT_TRUE(support::write_file_atomic(dir_.path() / "home" / ".tarvik" / "trusted_folders.json",
                                         "[\"" + workspace().string() + "\"]"));
  std::vector<std::string> launcher;
  if (root) {
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const auto& top : {workspace(), dir_.path() / "home"}) {
      ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
      for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
      }
    }
  }
  ASSERT_EQ(::chmod((workspace() / "main").c_str(), 0), 0);
  auto environment = env();
  environment["LC_ALL"] = "C";
  HeadlessClient ui(workspace(), environment, {}, launcher);
  for (const char* command : {"/diff", "/dr", "/undo", "/commit", "/cpp"}) {
    const std::string said = message_of(ui, command, "warning");
    EXPECT_NE(said.find("failed: "), std::string::npos) << command << ": " << said;
    EXPECT_NE(said.find("main"), std::string::npos) << command << ": " << said;
  }
  EXPECT_EQ(model_request_count(), 0u);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
  ASSERT_EQ(::chmod((workspace() / "main").c_str(), 0600), 0);
}

// In a repository with history and a feature branch: what each command
// reads from git is what the agent is given.
TEST_F(SlashPrompts, GitCommandsPutTheRepositoryIntoThePrompt) {
  git({"init", "-q", "-b", "main"});
  write("a.txt", "one\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "first on main"});
  write("a.txt", "one\ntwo\n");
  git({"commit", "-q", "-am", "second on main"});
  git({"checkout", "-q", "-b", "feature"});
  write("b.txt", "new\n");
  git({"add", "b.txt"});
  git({"commit", "-q", "-m", "feature work"});
  write("a.txt", "one\ntwo\nunstaged\n");
  write("b.txt", "new\nstaged\n");
  git({"add", "b.txt"});
  const std::string unstaged = git_text({"diff"});
  const std::string staged = git_text({"diff", "--cached"});
  ASSERT_NE(unstaged.find("+unstaged"), std::string::npos);
  ASSERT_NE(staged.find("+staged"), std::string::npos);

  HeadlessClient ui(workspace(), env());
  EXPECT_EQ(message_of(ui, "/d", "info"), "```diff\n" + unstaged + "\n```");
  EXPECT_EQ(prompt_of(ui, "/review"),
            "Review this git diff for bugs, issues, and improvements. For each issue found, state the file, line, "
            "severity, and a suggested fix.\n\n```diff\n" + unstaged + "\n```");

  const std::string changelog_head =
      "Generate a well-formatted changelog from these recent commits. Group by category (Features, Bug Fixes, "
      "Refactoring, Documentation, etc.) and use markdown formatting.\n\nRecent commits:\n";
  EXPECT_EQ(prompt_of(ui, "/changelog 2"), changelog_head + git_text({"log", "--oneline", "-2"}));
  // Not a count: the default of twenty, which here is all three commits.
  const std::string all = changelog_head + git_text({"log", "--oneline", "-20"});
  for (const std::string command : {"/changelog", "/release-notes abc", "/changelog -1", "/changelog 99999999999"}) {
    EXPECT_EQ(prompt_of(ui, command), all) << command;
  }
  EXPECT_EQ(prompt_of(ui, "/changelog +1"), changelog_head + git_text({"log", "--oneline", "-1"}));
  EXPECT_EQ(message_of(ui, "/changelog 0", "warning"), "No commits found in the repository.");

  const std::string pr = prompt_of(ui, "/pr");
  EXPECT_EQ(pr, "Based on these commits and changed files, write a PR title and description. Include a summary of "
                "changes and testing notes.\n\nCommits (main..HEAD):\n" +
                    git_text({"log", "main..HEAD", "--oneline"}) + "\n\nChanged files:\n" +
                    git_text({"diff", "--stat", "main..HEAD"}));
  EXPECT_NE(pr.find("feature work"), std::string::npos);
  EXPECT_EQ(pr.find("second on main"), std::string::npos);

  // Staged changes come before the line break, unstaged ones after it.
  const std::string cpp = prompt_of(ui, "/commit-push-pr");
  EXPECT_TRUE(cpp.ends_with("```diff\n" + staged + "\n" + unstaged + "\n```")) << cpp;
  EXPECT_TRUE(cpp.starts_with("Do the following steps in order:\n1. Stage all changes with `git add -A`\n")) << cpp;

  const std::string branches = git_text({"branch", "-a"});
  EXPECT_EQ(prompt_of(ui, "/branch delete the merged ones"),
            "List all branches and help the user manage them. If the user provided additional instructions after "
            "/branch, follow those. Current branches:\n" +
                branches + "\n\nUser request: delete the merged ones");
  EXPECT_EQ(prompt_of(ui, "/worktree add one for feature"),
            "Help manage git worktrees. Current worktrees:\n" + git_text({"worktree", "list"}) +
                "\n\nIf the user provided additional instructions after /worktree, follow those. Otherwise explain "
                "what worktrees are available and offer to create, remove, or switch.\n\nUser request: add one for "
                "feature");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());

  // A branch whose commits are all in main has nothing for a PR, however
  // much the working tree has changed.
  git({"commit", "-q", "-am", "wip"});
  git({"checkout", "-q", "main"});
  git({"merge", "-q", "--ff-only", "feature"});
  write("a.txt", "changed again\n");
  HeadlessClient again(workspace(), env());
  EXPECT_EQ(message_of(again, "/pr", "warning"), "No commits ahead of main. Nothing to create a PR from.");
  again.close_input();
  EXPECT_TRUE(again.wait_exit());
}

// The commands whose prompt is a fixed template around their argument: an
// absent argument gives the usage warning or the default text, a present
// one (even empty) fills the template whole; aliases run the same command.
TEST_F(SlashPrompts, TemplatesAndUsageWarnings) {
  struct Case {
    std::string command;
    std::string prompt;   // empty: `warning` is expected instead
    std::string warning;
  };
  const std::string dev_body =
      "\n\nYou have these MCP browser tools available:\n- browser_navigate: Go to a URL\n- browser_click: Click on an "
      "element (use CSS selectors or text)\n- browser_type: Type text into an input field\n- browser_screenshot: Take "
      "a screenshot of the current page\n- browser_evaluate: Run JavaScript in the page context\n- browser_wait: Wait "
      "for an element or condition\n- browser_select: Select an option from a dropdown\n- browser_hover: Hover over "
      "an element\n- browser_scroll: Scroll the page\n\nNavigate, click, type, fill forms, and screenshot as needed "
      "to complete the task.";
  const std::string dev_usage =
      "Usage: /dev <instruction>\n\nExamples:\n  /dev open https://example.com and take a screenshot\n  /dev fill out "
      "the login form with test@example.com\n  /dev navigate to the settings page and change the theme\n\nUses "
      "Playwright browser automation via MCP tools.";
  const std::string bughunter_tail =
      "` for bugs, security issues, and code quality problems. Read the file(s), then report each issue with:\n- "
      "**Severity**: critical / high / medium / low\n- **Location**: file and line number\n- **Issue**: what is "
      "wrong\n- **Fix**: suggested fix with code\n\nFocus on real bugs (logic errors, null/undefined access, race "
      "conditions, security vulnerabilities), not style nitpicks.";
  const std::string ultraplan_tail =
      "\n\nThink deeply about:\n- Architecture and component design\n- Data flow and state management\n- Edge cases "
      "and error handling\n- Testing strategy\n- Deployment considerations\n- Security implications\n- Performance "
      "optimization\n\nProduce an actionable plan with numbered steps, file paths, and code outlines.";
  const std::string issue_head =
      "Help create or manage a GitHub issue. Use the `gh` CLI tool to interact with GitHub. If the user specified "
      "details, use those. Otherwise ask what they need (create new issue, list issues, close an issue, etc.).";
  const std::vector<Case> cases = {
      {"/scrape", "", "Usage: /scrape <url> [instructions]\n\nExample: /scrape https://example.com extract all links"},
      {"/scrape https://example.org all headings",
       "Scrape the following URL and extract the requested data: https://example.org all headings", ""},
      {"/vision", "", "Usage: /vision <image path or URL>\n\nExample: /vision screenshot.png"},
      {"/describe-image shot.png",
       "Analyze this image: shot.png. Describe what you see in detail, including layout, text, colors, and any "
       "notable elements.",
       ""},
      {"/ask", "", "Usage: /ask <question>\n\nExample: /ask what is the difference between TCP and UDP"},
      {"/btw why is the sky blue", "Answer this question: why is the sky blue", ""},
      {"/ask   ", "Answer this question: ", ""},
      {"/dev", "", dev_usage},
      {"/playwright log in", "Use browser automation (Playwright) to: log in" + dev_body, ""},
      {"/browser", "", dev_usage},
      {"/diagram",
       "Create a diagram for: the architecture of this project. Use Mermaid syntax and save to a .md file in the "
       "working directory.",
       ""},
      {"/mermaid \t ",
       "Create a diagram for: . Use Mermaid syntax and save to a .md file in the working directory.", ""},
      {"/diag the login flow",
       "Create a diagram for: the login flow. Use Mermaid syntax and save to a .md file in the working directory.",
       ""},
      {"/issue", issue_head, ""},
      {"/issue   ", issue_head + "\n\nUser request: ", ""},
      {"/issue close #4", issue_head + "\n\nUser request: close #4", ""},
      {"/bughunter", "Analyze `." + bughunter_tail, ""},
      {"/bh  ", "Analyze `" + bughunter_tail, ""},
      {"/bh src/parse.cpp", "Analyze `src/parse.cpp" + bughunter_tail, ""},
      {"/teleport", "", "Usage: /teleport <file path>\n\nExample: /teleport src/main.rs"},
      {"/teleport src/a.cpp",
       "Navigate to and open the file: src/a.cpp. Read it and explain its purpose, structure, and key exports.", ""},
      {"/image",
       "Generate an image based on: a creative illustration. Use available tools to create or download an image.",
       ""},
      {"/img a red fox", "Generate an image based on: a red fox. Use available tools to create or download an image.",
       ""},
      {"/speak", "Convert the following to speech or read it aloud: Hello, I am Tarvik.", ""},
      {"/tts hi there", "Convert the following to speech or read it aloud: hi there", ""},
      {"/swarm", "",
       "Usage: /swarm <tasks description>\n\nExample: /swarm fix linting errors in src/, update README, and add tests"},
      {"/swarm lint, test",
       "Execute multiple tasks in parallel: lint, test\n\nBreak the request into independent sub-tasks. For each "
       "task, use the appropriate tools. Work through them systematically and report results for each.",
       ""},
      {"/translate", "", "Usage: /translate <text to translate>\n\nExample: /translate Hello world to Spanish"},
      {"/tr  ", "Translate the following: ", ""},
      {"/tr Hallo Welt", "Translate the following: Hallo Welt", ""},
      {"/ultraplan", "",
       "Usage: /ultraplan <feature or project description>\n\nExample: /ultraplan user authentication with OAuth, "
       "MFA, and session management"},
      {"/ultraplan a cache", "Create a comprehensive, multi-step implementation plan for: a cache" + ultraplan_tail,
       ""},
  };
  HeadlessClient ui(workspace(), env());
  for (const auto& c : cases) {
    if (c.prompt.empty()) {
      EXPECT_EQ(message_of(ui, c.command, "warning"), c.warning) << c.command;
    } else {
      EXPECT_EQ(prompt_of(ui, c.command), c.prompt) << c.command;
    }
  }
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// /explore lists the workspace for the agent and ignores any words after it.
TEST_F(SlashPrompts, ExploreListsTheWorkspace) {
  write("marker-file.txt", "x");
  const std::string head = "Explore this codebase. The working directory is: " + workspace().string() +
                           "\n\nTop-level listing:\ntotal ";
  const std::string tail =
      "\n\nRead key files (package.json, Cargo.toml, README.md, etc.) to understand the project structure, then "
      "provide a comprehensive summary of what this project is, its tech stack, and its architecture.";
  HeadlessClient ui(workspace(), env());
  // Turns may leave files of their own in the workspace, so the listings
  // are compared by what they must hold.
  for (const std::string command : {"/explore", "/repo-explore and more words"}) {
    const std::string prompt = prompt_of(ui, command);
    EXPECT_TRUE(prompt.starts_with(head)) << command << "\n" << prompt;
    EXPECT_TRUE(prompt.ends_with(tail)) << command << "\n" << prompt;
    EXPECT_NE(prompt.find(" marker-file.txt\n"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("more words"), std::string::npos) << prompt;
  }
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// /ultraplan turns every routing category's effort to max, and only when it
// runs: its usage warning leaves the table alone.
TEST_F(SlashPrompts, UltraplanSetsEveryEffortToMax) {
  HeadlessClient ui(workspace(), env());
  const auto max_rows = [](const std::string& screen) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = screen.find("│ max      │", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::string before = message_of(ui, "/config", "info");
  EXPECT_EQ(max_rows(before), 0u) << before;
  message_of(ui, "/ultraplan", "warning");
  EXPECT_EQ(message_of(ui, "/config", "info"), before);
  prompt_of(ui, "/ultraplan a parser");
  const std::string after = message_of(ui, "/config", "info");
  EXPECT_EQ(max_rows(after), 4u) << after;
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// /init makes the project folder and a settings file with the current model
// and permission mode, creates only what is missing, and never replaces a
// settings file.
TEST_F(SlashPrompts, InitCreatesOnlyWhatIsMissing) {
  const auto root = workspace() / ".tarvik";
  HeadlessClient ui(workspace(), env());
  message_of(ui, "/perm workspace-write", "info");
  EXPECT_EQ(message_of(ui, "/init", "info"),
            "Project initialized. Created:\n  " + root.string() + "\n  " + (root / "commands").string() + "\n  " +
                (root / "agents").string() + "\n  " + (root / "settings.json").string());
  auto settings = support::read_file(root / "settings.json");
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ(**settings, "{\n  \"model\": \"tarvik-beta\",\n  \"permissionMode\": \"WorkspaceWrite\"\n}");
  EXPECT_TRUE(std::filesystem::is_directory(root / "commands"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "agents"));

  EXPECT_EQ(message_of(ui, "/init", "info"), "Project already initialized. .tarvik/ directory exists.");

  std::filesystem::remove(root / "settings.json");
  EXPECT_EQ(message_of(ui, "/init", "info"),
            "Project initialized. Created:\n  " + (root / "settings.json").string());

  // A settings file of the user's own stays as it is.
  ASSERT_TRUE(support::write_file_atomic(root / "settings.json", "{\"model\": \"mine\"}"));
  std::filesystem::remove(root / "agents");
  EXPECT_EQ(message_of(ui, "/init", "info"), "Project initialized. Created:\n  " + (root / "agents").string());
  settings = support::read_file(root / "settings.json");
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ(**settings, "{\"model\": \"mine\"}");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// /hooks lists the hook folder's entries; /rules shows the first rules file
// found, cut after 3000 bytes on a character boundary.
TEST_F(SlashPrompts, HooksAndRulesReadTheProjectFolder) {
  const auto root = workspace() / ".tarvik";
  HeadlessClient ui(workspace(), env());
  EXPECT_EQ(message_of(ui, "/hooks", "info"), "No hooks configured.\n\nCreate .tarvik/hooks/ to add pre/post tool hooks.");
  std::filesystem::create_directories(root);
  write(".tarvik/hooks", "a file, not a folder");
  EXPECT_EQ(message_of(ui, "/hook", "info"), "No hooks configured.\n\nCreate .tarvik/hooks/ to add pre/post tool hooks.");
  std::filesystem::remove(root / "hooks");
  std::filesystem::create_directories(root / "hooks");
  EXPECT_EQ(message_of(ui, "/hooks", "info"),
            "Hooks directory exists but no hooks configured.\n\nAdd pre/post tool hook scripts to .tarvik/hooks/");
  write(".tarvik/hooks/pre-tool.sh", "#!/bin/sh\n");
  EXPECT_EQ(message_of(ui, "/hooks", "info"), "Configured Hooks (1)\n\n  pre-tool.sh");
  // A hooks folder that links out of the workspace lists nothing of outside.
  std::filesystem::create_directories(workspace() / ".." / "outside-hooks");
  write("../outside-hooks/private-name.sh", "#!/bin/sh\n");
  std::filesystem::rename(root / "hooks", root / "hooks.kept");
  std::filesystem::create_directory_symlink(workspace() / ".." / "outside-hooks", root / "hooks");
  EXPECT_EQ(message_of(ui, "/hooks", "info"), "No hooks configured.\n\nCreate .tarvik/hooks/ to add pre/post tool hooks.");
  std::filesystem::remove(root / "hooks");
  std::filesystem::rename(root / "hooks.kept", root / "hooks");

  EXPECT_EQ(message_of(ui, "/rules", "info"),
            "No project rules found.\n\nCreate TARVIK.md or .tarvik/rules.md to define project-level rules.");
  write(".tarvik/rules.md", "inner rules");
  EXPECT_EQ(message_of(ui, "/rules", "info"), "Project Rules (.tarvik/rules.md)\n\ninner rules");
  const std::string exact(3000, 'r');
  write("TARVIK.md", exact);
  EXPECT_EQ(message_of(ui, "/rules", "info"), "Project Rules (TARVIK.md)\n\n" + exact);
  // A two-byte character straddles the cut: it is left out whole.
  const std::string straddling = std::string(2999, 'r') + "é" + "tail";
  write("TARVIK.md", straddling);
  EXPECT_EQ(message_of(ui, "/rules", "info"), "Project Rules (TARVIK.md)\n\n" + std::string(2999, 'r') +
                                                  "...\n\n(truncated — 3005 bytes total)");
  write("TARVIK.md", std::string(3001, 'r'));
  EXPECT_EQ(message_of(ui, "/rules", "info"),
            "Project Rules (TARVIK.md)\n\n" + exact + "...\n\n(truncated — 3001 bytes total)");
  write("TARVIK.md", "bad \xff byte");
  EXPECT_EQ(message_of(ui, "/rules", "error"), "Found " + (workspace() / "TARVIK.md").string() +
                                                   " but could not read it: stream did not contain valid UTF-8");
  // A TARVIK.md that links out of the workspace is passed over.
  std::filesystem::remove(workspace() / "TARVIK.md");
  write("../outside.md", "someone else's file");
  std::filesystem::create_symlink(workspace() / ".." / "outside.md", workspace() / "TARVIK.md");
  EXPECT_EQ(message_of(ui, "/rules", "info"), "Project Rules (.tarvik/rules.md)\n\ninner rules");
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// The information screens: their text, and no change to anything.
TEST_F(SlashPrompts, InformationScreens) {
#if defined(__aarch64__)
  const std::string arch = "aarch64";
#else
  const std::string arch = "x86_64";
#endif
  HeadlessClient ui(workspace(), env());
  EXPECT_EQ(message_of(ui, "/trust", "info"),
            "Trusted Directories\n\nCurrent working directory: " + workspace().string() +
                "\n\nAll tools operate within this directory by default.\nPermission mode: DangerFullAccess");
  const std::string about = "Tarvik CLI\n\nVersion: 2.0.44\nPlatform: linux (" + arch +
                            ")\nWorking directory: " + workspace().string() +
                            "\nModel: tarvik-beta\nPermission mode: DangerFullAccess\nTools: 22 built-in";
  EXPECT_EQ(message_of(ui, "/tarvik", "info"), about);
  EXPECT_EQ(message_of(ui, "/qx anything", "info"), about);
  const std::string voice =
      "Voice input: Press Space on empty input to start recording.\n\nRequires Whisper API key (OPENAI_API_KEY) for "
      "transcription.";
  for (const std::string command : {"/voice", "/whisper", "/transcribe now"}) {
    EXPECT_EQ(message_of(ui, command, "info"), voice) << command;
  }
  const std::string help = message_of(ui, "/help", "info");
  EXPECT_EQ(help, commands::render_slash_command_help());
  EXPECT_TRUE(help.starts_with("Slash commands\n")) << help;
  EXPECT_NE(help.find("\n  /help"), std::string::npos) << help;
  EXPECT_EQ(model_request_count(), 0u);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

// Every command these screens and prompts serve is built in: none of their
// names reaches the unknown-command warning, and a custom command of the
// same name does not take it over.
TEST_F(SlashPrompts, BuiltInNamesWinOverCustomCommands) {
  std::filesystem::create_directories(workspace() / ".tarvik" / "commands");
  write(".tarvik/commands/trust.md", "custom trust prompt");
  HeadlessClient ui(workspace(), env());
  EXPECT_TRUE(message_of(ui, "/trust", "info").starts_with("Trusted Directories")) ;
  EXPECT_EQ(model_request_count(), 0u);
  ui.close_input();
  EXPECT_TRUE(ui.wait_exit());
}

}  // namespace
}  // namespace headless_test
