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

// The command git_command gives; a refusal fails the test.
support::Command command_for(const fs::path& cwd, const std::vector<std::string>& args, bool trusted) {
  auto command = support::git_command(cwd, args, trusted);
  EXPECT_TRUE(command) << command.error().reason;
  return command ? std::move(*command) : support::Command{};
}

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
    // A remote on this machine, which git reaches by starting programs.
    remote_ = dir_->path() / "remote.git";
    git_in(dir_->path(), {"clone", "-q", "--bare", template_.string(), remote_.string()});
    fresh_repo();
  }

  static void git_in(const fs::path& repo, const std::vector<std::string>& args) {
    auto done = run(command_for(repo, args, true));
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
  fs::path remote_;
};

// How git is started: with the protections on its command line, with them
// in its environment (as a program that runs git itself gets them), or in a
// trusted workspace with none.
enum class Way { CommandLine, Environment, Trusted };

support::Command started(const fs::path& repo, const std::vector<std::string>& args, Way way) {
  if (way != Way::Environment) return command_for(repo, args, way == Way::Trusted);
  support::Command command;
  command.argv = {"git"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = repo;
  const auto guard = support::guard_git(repo, {}, false);
  EXPECT_TRUE(guard) << guard.error().reason;
  if (guard) support::protect_git_environment(*guard, command);
  return command;
}

const char* way_name(Way way) {
  switch (way) {
    case Way::CommandLine: return " (untrusted)";
    case Way::Environment: return " (untrusted, through the environment)";
    case Way::Trusted: return " (trusted)";
  }
  return "";
}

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
      {"upload program",
       {{"remote.origin.url", "@remote"}, {"remote.origin.uploadpack", "@git-upload-pack"}},
       {{"ls-remote", "origin"}, {"fetch", "-q", "origin"}}},
      {"receive program",
       {{"remote.origin.url", "@remote"}, {"remote.origin.receivepack", "@git-receive-pack"}},
       {{"push", "-q", "origin", "main:refs/heads/pushed"}}},
  };
  for (const auto& row : table) {
    for (const auto& args : row.commands) {
      for (const Way way : {Way::CommandLine, Way::Environment, Way::Trusted}) {
        SCOPED_TRACE(::testing::Message() << row.what << ": git " << ::testing::PrintToString(args)
                                          << way_name(way));
        fresh_repo();
        // A merge needs a clean tree to start.
        if (std::string(row.what) == "merge driver") git({"reset", "-q", "--hard"});
        const std::string script = planted_script("script");
        for (const auto& [key, value] : row.config) {
          std::string set = value;
          if (set == "@script") {
            set = script;
          } else if (set == "@remote") {
            set = remote_.string();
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
        run(started(repo_, args, way), args[0] == "credential" ? kCredentialQuery : "");
        EXPECT_EQ(fs::exists(marker_), way == Way::Trusted);
      }
    }
  }
}

// A driver defined where the engine does not read it (past the listing's
// limit, or behind an include git cannot read) could not be switched off:
// no git runs there at all.
TEST_F(GitCommand, AnUntrustedRepositoryWhoseConfigurationCannotBeReadWholeRunsNoGit) {
  const std::string filter = "[filter \"planted\"]\n\tclean = \"" + planted("cat") + "\"\n";
  std::string many_settings;
  for (int i = 0; i < 70000; ++i) many_settings += "[pad]\n\tv = " + std::string(60, 'x') + "\n";
  struct Case {
    const char* what;
    std::string included;  // a file the repository's configuration includes
    bool as_folder;        // the include names a folder holding the file
    const char* reason;
    bool trusted_runs_it;  // git itself reads the whole configuration
  };
  const Case cases[] = {
      {"one setting past the limit", "[pad]\n\tv = " + std::string(support::kGitConfigListingMaxBytes, 'x') + "\n" +
                                         filter,
       false, "its configuration is larger than 4 MiB", true},
      {"many settings past the limit", many_settings + filter, false, "its configuration is larger than 4 MiB", true},
      {"an include git cannot read", filter, true, "git could not read its configuration", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_repo();
    const fs::path file = dir_->path() / "included" / "settings";
    fs::remove_all(file.parent_path());
    write(file, c.included);
    git({"config", "include.path", (c.as_folder ? file.parent_path() : file).string()});

    const auto guard = support::guard_git(repo_, {}, false);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().reason.rfind(c.reason, 0), 0u) << guard.error().reason;
    for (const auto& [cwd, args] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
             {repo_, {"add", "-A"}}, {dir_->path(), {"-C", repo_.string(), "status"}}}) {
      const auto refused = support::git_command(cwd, args, false);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().reason.rfind(c.reason, 0), 0u) << refused.error().reason;
    }
    EXPECT_FALSE(fs::exists(marker_));
    // The planting is live: git as the user set it up does meet it.
    if (c.trusted_runs_it) {
      run(command_for(repo_, {"add", "-A"}, true));
      EXPECT_TRUE(fs::exists(marker_));
    }
  }
}

TEST_F(GitCommand, UntrustedKeepsTheUsersOwnFilterWhereTheRepositoryRedefinesIt) {
  const fs::path user_config = dir_->path() / "user.gitconfig";
  const fs::path user_marker = dir_->path() / "user-filter-ran";
  write(user_config, "[filter \"planted\"]\n\tclean = \"touch '" + user_marker.string() + "'; cat\"\n");
  git({"config", "filter.planted.clean", planted("cat")});
  env_.set("GIT_CONFIG_GLOBAL", user_config.string());

  const auto done = run(command_for(repo_, {"add", "-A"}, false));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_TRUE(fs::exists(user_marker));
}

TEST_F(GitCommand, UntrustedStillAnswersWhatWasAsked) {
  // Leading options stay before the command; the command keeps its
  // arguments after what is added to it.
  const auto log = run(command_for(dir_->path(), {"-C", repo_.string(), "log", "--format=%s"}, false));
  EXPECT_EQ(log.exit_code, 0) << log.err;
  EXPECT_EQ(log.out, "main\nfirst\n");
  const auto diff = run(command_for(repo_, {"diff", "--cached", "--name-only"}, false));
  EXPECT_EQ(diff.out, "b.txt\n");
  const auto status = run(command_for(repo_, {"status", "--short"}, false));
  EXPECT_EQ(status.out, " M a.txt\nA  b.txt\n");
}

TEST_F(GitCommand, TrustedIsPlainGit) {
  const auto command = command_for(repo_, {"status", "--short"}, true);
  EXPECT_EQ(command.argv, (std::vector<std::string>{"git", "status", "--short"}));
  EXPECT_TRUE(command.env.set.empty());
  EXPECT_EQ(command.cwd, repo_);
}

// The answer is "no" only where git, asked itself, finds no repository
// either: where no .git is above the folder, nor a GIT_DIR.
TEST_F(GitCommand, ARepositoryIsRuledOutOnlyWhereGitFindsNone) {
  const fs::path plain = dir_->path() / "plain" / "deeper";
  fs::create_directories(plain);
  const fs::path linked_worktree = dir_->path() / "linked";
  git({"worktree", "add", "-q", linked_worktree.string()});
  fs::create_directories(repo_ / "sub" / "dir");
  const fs::path link = dir_->path() / "link-into-repo";
  fs::create_directory_symlink(repo_ / "sub", link);
  struct Case {
    const char* what;
    fs::path cwd;
    std::optional<std::string> git_dir;
    bool may_be;
  };
  const Case cases[] = {
      {"a folder of no repository", plain, std::nullopt, false},
      {"a missing folder", dir_->path() / "missing", std::nullopt, false},
      {"the top of a repository", repo_, std::nullopt, true},
      {"a folder deep in a repository", repo_ / "sub" / "dir", std::nullopt, true},
      {"a linked worktree, whose .git is a file", linked_worktree, std::nullopt, true},
      {"a link from outside into a repository", link, std::nullopt, true},
      {"GIT_DIR names the repository", plain, (repo_ / ".git").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(support::may_be_git_repository(c.cwd, c.git_dir), c.may_be);
    if (!fs::exists(c.cwd)) continue;
    support::Command ask;
    ask.argv = {"git", "rev-parse", "--git-dir"};
    ask.cwd = c.cwd;
    if (c.git_dir) ask.env.set["GIT_DIR"] = *c.git_dir;
    EXPECT_EQ(run(ask).exit_code == 0, c.may_be);
  }
}

}  // namespace
