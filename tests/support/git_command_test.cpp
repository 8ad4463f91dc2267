#include "support/git_command.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

support::ProcessResult run(const support::Command& command, const std::string& input = "") {
  support::RunOptions options;
  options.input = input;
  options.deadline = std::chrono::seconds{30};
  auto result = support::run_process(command, options);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : support::ProcessResult{};
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class GitCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machine's and the user's git configuration out of the way, for
    // the commands and for the configuration git_command reads itself.
    env_.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null").set("GIT_TERMINAL_PROMPT", "0");
    for (const char* name : {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH_COMMAND", "GIT_SSH", "GIT_EXTERNAL_DIFF",
                             "GIT_PAGER", "GIT_EDITOR", "GIT_PROXY_COMMAND", "GIT_CONFIG_PARAMETERS", "GIT_DIR",
                             "GIT_WORK_TREE"}) {
      env_.unset(name);
    }
    auto dir = support::TempDir::create("tarvik-git-command");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    template_ = dir_->path() / "template";
    repo_ = dir_->path() / "repo";
    marker_ = dir_->path() / "ran";

    // Made once, copied for every case: a branch to merge, a change in the
    // work tree and one in the index.
    fs::create_directories(template_);
    git_in(template_, {"init", "-q", "-b", "main"});
    git_in(template_, {"config", "user.name", "Test"});
    git_in(template_, {"config", "user.email", "test@example.com"});
    write(template_ / "a.txt", "one\n");
    write(template_ / ".gitattributes", "*.txt diff=planted filter=planted merge=planted\n");
    git_in(template_, {"add", "-A"});
    git_in(template_, {"commit", "-q", "-m", "first"});
    git_in(template_, {"checkout", "-q", "-b", "other"});
    write(template_ / "a.txt", "from other\n");
    git_in(template_, {"commit", "-q", "-am", "other"});
    git_in(template_, {"checkout", "-q", "main"});
    write(template_ / "a.txt", "from main\n");
    git_in(template_, {"commit", "-q", "-am", "main"});
    write(template_ / "a.txt", "changed\n");
    write(template_ / "b.txt", "staged\n");
    git_in(template_, {"add", "b.txt"});
    fresh_repo();
  }

  static void git_in(const fs::path& repo, const std::vector<std::string>& args) {
    auto done = run(support::git_command(repo, args, true));
    ASSERT_EQ(done.exit_code, 0) << done.err;
  }
  // Setup git, with nothing planted yet.
  void git(const std::vector<std::string>& args) const { git_in(repo_, args); }

  // A copy of the template, without a marker. The copy's files are newer
  // than the index says, so git must read them again.
  void fresh_repo() {
    fs::remove_all(repo_);
    fs::remove(marker_);
    fs::copy(template_, repo_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // A program that leaves the marker and then does what `then` says.
  std::string planted(const std::string& then = "true") const {
    return "touch '" + marker_.string() + "'; " + then;
  }

  // A script that leaves the marker.
  std::string planted_script(const std::string& name) const {
    const fs::path path = dir_->path() / name;
    write(path, "#!/bin/sh\n" + planted("exit 0") + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  testing_support::EnvScope env_;
  std::optional<support::TempDir> dir_;
  fs::path template_;
  fs::path repo_;
  fs::path marker_;
};

struct Planted {
  const char* what;
  // .git/config entries, as key and value; the value's "@" becomes the
  // planted program, "@script" the path of a planted script.
  std::vector<std::pair<std::string, std::string>> config;
  // Git commands that meet the setting.
  std::vector<std::vector<std::string>> commands;
};

// A username without a password: git asks its helpers, then askpass.
constexpr const char* kCredentialQuery = "protocol=https\nhost=example.com\nusername=u\n\n";

TEST_F(GitCommand, AnUntrustedRepositoryRunsNoneOfItsProgramsAndATrustedOneRunsThemAll) {
  const std::vector<Planted> table = {
      {"fsmonitor", {{"core.fsmonitor", "@"}}, {{"status"}, {"diff"}, {"add", "-A"}}},
      {"hooks path", {{"core.hooksPath", "@hooks"}}, {{"commit", "-q", "-m", "x"}}},
      {"external diff", {{"diff.external", "@"}}, {{"diff"}, {"diff", "--cached"}, {"log", "-p", "--ext-diff"}}},
      {"diff driver", {{"diff.planted.command", "@"}}, {{"diff"}, {"diff", "--cached"}, {"show", "--ext-diff"}}},
      {"textconv", {{"diff.planted.textconv", "@cat"}}, {{"diff"}, {"diff", "--cached"}, {"log", "-p"}, {"show"}}},
      {"clean filter", {{"filter.planted.clean", "@cat"}}, {{"diff"}, {"add", "-A"}, {"commit", "-q", "-am", "x"}}},
      {"required clean filter",
       {{"filter.planted.clean", "@cat"}, {"filter.planted.required", "true"}},
       {{"diff"}, {"add", "-A"}}},
      {"smudge filter", {{"filter.planted.smudge", "@cat"}}, {{"checkout", "other", "--", "a.txt"}}},
      {"filter process", {{"filter.planted.process", "@false"}}, {{"diff"}, {"add", "-A"}}},
      {"merge driver", {{"merge.planted.driver", "@false"}}, {{"merge", "-q", "-m", "m", "other"}}},
      {"pre-commit hook", {}, {{"commit", "-q", "-m", "x"}}},
      {"editor", {{"core.editor", "@"}}, {{"commit", "-q"}}},
      {"signing program", {{"commit.gpgSign", "true"}, {"gpg.program", "@script"}}, {{"commit", "-q", "-m", "x"}}},
      {"credential helper", {{"credential.helper", "!@false"}}, {{"credential", "fill"}}},
      {"askpass", {{"core.askPass", "@script"}}, {{"credential", "fill"}}},
      {"ssh command", {{"core.sshCommand", "@false"}}, {{"ls-remote", "ssh://127.0.0.1:1/x"}}},
      {"proxy command", {{"core.gitProxy", "@script"}}, {{"ls-remote", "git://127.0.0.1:1/x"}}},
  };
  for (const auto& row : table) {
    for (const auto& args : row.commands) {
      for (const bool trusted : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.what << ": git " << ::testing::PrintToString(args)
                                          << (trusted ? " (trusted)" : " (untrusted)"));
        fresh_repo();
        // A merge needs a clean tree to start.
        if (std::string(row.what) == "merge driver") git({"reset", "-q", "--hard"});
        const std::string script = planted_script("script");
        for (const auto& [key, value] : row.config) {
          std::string set = value;
          if (set == "@script") {
            set = script;
          } else if (set == "@hooks") {
            fs::create_directories(dir_->path() / "hooks");
            fs::copy_file(script, dir_->path() / "hooks" / "pre-commit", fs::copy_options::overwrite_existing);
            set = (dir_->path() / "hooks").string();
          } else if (set.starts_with("!@")) {
            set = "!" + planted(set.substr(2));
          } else if (set.starts_with('@')) {
            set = planted(set.size() > 1 ? set.substr(1) : "true");
          }
          git({"config", key, set});
        }
        if (std::string(row.what) == "pre-commit hook") {
          fs::copy_file(script, repo_ / ".git" / "hooks" / "pre-commit");
        }
        run(support::git_command(repo_, args, trusted), args[0] == "credential" ? kCredentialQuery : "");
        EXPECT_EQ(fs::exists(marker_), trusted);
      }
    }
  }
}

TEST_F(GitCommand, UntrustedKeepsTheUsersOwnFilterWhereTheRepositoryRedefinesIt) {
  const fs::path user_config = dir_->path() / "user.gitconfig";
  const fs::path user_marker = dir_->path() / "user-filter-ran";
  write(user_config, "[filter \"planted\"]\n\tclean = \"touch '" + user_marker.string() + "'; cat\"\n");
  git({"config", "filter.planted.clean", planted("cat")});
  env_.set("GIT_CONFIG_GLOBAL", user_config.string());

  const auto done = run(support::git_command(repo_, {"add", "-A"}, false));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_TRUE(fs::exists(user_marker));
}

TEST_F(GitCommand, UntrustedStillAnswersWhatWasAsked) {
  // Leading options stay before the command; the command keeps its
  // arguments after what is added to it.
  const auto log = run(support::git_command(dir_->path(), {"-C", repo_.string(), "log", "--format=%s"}, false));
  EXPECT_EQ(log.exit_code, 0) << log.err;
  EXPECT_EQ(log.out, "main\nfirst\n");
  const auto diff = run(support::git_command(repo_, {"diff", "--cached", "--name-only"}, false));
  EXPECT_EQ(diff.out, "b.txt\n");
  const auto status = run(support::git_command(repo_, {"status", "--short"}, false));
  EXPECT_EQ(status.out, " M a.txt\nA  b.txt\n");
}

TEST_F(GitCommand, TrustedIsPlainGit) {
  const auto command = support::git_command(repo_, {"status", "--short"}, true);
  EXPECT_EQ(command.argv, (std::vector<std::string>{"git", "status", "--short"}));
  EXPECT_TRUE(command.env.set.empty());
  EXPECT_EQ(command.cwd, repo_);
}

}  // namespace
