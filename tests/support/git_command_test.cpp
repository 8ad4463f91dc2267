#include "support/git_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bwrap_count.hpp"
#include "env_scope.hpp"
#include "exchange_loop.hpp"
#include "run_unprivileged.hpp"
#include "failing_repositories.hpp"
#include "scratch_disk.hpp"
#include "support/beneath.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"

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

// What a planted program says when it runs.
constexpr std::string_view kPlantedRan = "the-planted-program-ran";

// The repository every case starts from, made once for the whole run: a
// branch to merge, a change in the work tree and one in the index, and a
// bare clone of it as a remote on this machine.
struct SharedRepository {
  fs::path template_repo;
  fs::path remote;
};

class GitCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is listed in the time a busy machine takes: only
    // what the listing says is at stake here, not how fast it says it.
    kept_deadline_ = support::git_config_listing_deadline();
    support::set_git_config_listing_deadline(std::chrono::minutes{5});
    // The machine's and the user's git configuration out of the way, for
    // the commands and for the configuration git_command reads itself.
    // The guarded git reads the user's usual files instead of
    // GIT_CONFIG_GLOBAL: a home of the test's own.
    env_.set("GIT_CONFIG_NOSYSTEM", "1").set("GIT_CONFIG_GLOBAL", "/dev/null").set("GIT_TERMINAL_PROMPT", "0");
    for (const char* name : {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH_COMMAND", "GIT_SSH", "GIT_EXTERNAL_DIFF",
                             "GIT_PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PROXY_COMMAND",
                             "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG", "GIT_CONFIG_SYSTEM",
                             "GIT_EXEC_PATH", "GIT_ALLOW_PROTOCOL", "GIT_TEMPLATE_DIR", "GIT_DIR", "GIT_WORK_TREE",
                             "GIT_COMMON_DIR", "XDG_CONFIG_HOME"}) {
      env_.unset(name);
    }
    auto dir = support::TempDir::create("tarvik-git-command");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    fs::create_directories(dir_->path() / "home");
    env_.set("HOME", (dir_->path() / "home").string());
    const SharedRepository& shared = shared_repository();
    ASSERT_FALSE(shared.template_repo.empty());
    template_ = shared.template_repo;
    remote_ = shared.remote;
    repo_ = dir_->path() / "repo";
    marker_ = dir_->path() / "ran";
    fresh_repo();
  }

  static const SharedRepository& shared_repository() {
    static std::optional<support::TempDir> dir;
    static SharedRepository made = [] {
      auto created = support::TempDir::create("tarvik-git-template");
      if (!created) return SharedRepository{};
      dir.emplace(std::move(*created));
      SharedRepository out{dir->path() / "template", dir->path() / "remote.git"};
      const fs::path& t = out.template_repo;
      fs::create_directories(t);
      git_in(t, {"init", "-q", "-b", "main"});
      git_in(t, {"config", "user.name", "Test"});
      git_in(t, {"config", "user.email", "test@example.com"});
      write(t / "a.txt", "one\n");
      write(t / ".gitattributes", "*.txt diff=planted filter=planted merge=planted\n");
      git_in(t, {"add", "-A"});
      git_in(t, {"commit", "-q", "-m", "first"});
      git_in(t, {"checkout", "-q", "-b", "other"});
      write(t / "a.txt", "from other\n");
      git_in(t, {"commit", "-q", "-am", "other"});
      git_in(t, {"checkout", "-q", "main"});
      write(t / "a.txt", "from main\n");
      git_in(t, {"commit", "-q", "-am", "main"});
      write(t / "a.txt", "changed\n");
      write(t / "b.txt", "staged\n");
      git_in(t, {"add", "b.txt"});
      git_in(dir->path(), {"clone", "-q", "--bare", t.string(), out.remote.string()});
      return out;
    }();
    return made;
  }

  static void git_in(const fs::path& repo, const std::vector<std::string>& args) {
    auto done = run(command_for(repo, args, true));
    ASSERT_EQ(done.exit_code, 0) << done.err;
  }
  // Setup git, with nothing planted yet.
  void git(const std::vector<std::string>& args) const { git_in(repo_, args); }

  // A copy of `from` (the shared template unless told), without a marker.
  // The copy's files are newer than the index says, so git must read them
  // again.
  void fresh_repo(const std::optional<fs::path>& from = std::nullopt) {
    fs::remove_all(repo_);
    fs::remove(marker_);
    fs::copy(from.value_or(template_), repo_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // A program that leaves the marker, says so on its standard error (which
  // is all that shows where the marker cannot be left: in the sandbox, which
  // shows nothing of the test's folder but the repository) and then does
  // what `then` says.
  std::string planted(const std::string& then = "true") const {
    return "touch '" + marker_.string() + "'; echo " + std::string(kPlantedRan) + " >&2; " + then;
  }

  // A script that leaves the marker, then does what `then` says.
  std::string planted_script(const std::string& name, const std::string& then = "exit 0") const {
    const fs::path path = dir_->path() / name;
    fs::create_directories(path.parent_path());
    write(path, "#!/bin/sh\n" + planted(then) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  void TearDown() override { support::set_git_config_listing_deadline(kept_deadline_); }

  std::chrono::milliseconds kept_deadline_{};
  testing_support::EnvScope env_;
  std::optional<support::TempDir> dir_;
  fs::path template_;
  fs::path repo_;
  fs::path marker_;
  fs::path remote_;
};

// How git is started: with the protections on its command line, with them
// in its environment (as a program that runs git itself gets them), in a
// session whose one sandbox held the listing too (as repository commands
// and the prompt's facts run), or in a trusted workspace with none.
enum class Way { CommandLine, Environment, Session, Trusted };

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
    case Way::Session: return " (untrusted, in a session)";
    case Way::Trusted: return " (trusted)";
  }
  return "";
}

struct Planted {
  const char* name;  // the case's name in the test's name
  const char* what;
  // .git/config entries, as key and value; the value's "@" becomes the
  // planted program, "@script" the path of a planted script.
  std::vector<std::pair<std::string, std::string>> config;
  // Git commands that meet the setting.
  std::vector<std::vector<std::string>> commands;
  // Lines for .git/info/attributes, which pick drivers of other names than
  // the template's "planted" for its files.
  std::string attributes = {};
  // The command needs a clean tree to start (a merge).
  bool clean_tree = false;
  // Text added to .git/config as it stands, and files written beside it in
  // .git: spellings `git config` never writes. "@cat" in either becomes the
  // planted program that then passes its input on.
  std::string raw_config = {};
  std::vector<std::pair<std::string, std::string>> git_files = {};
};

// Named by what it plants in test reports.
void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.what; }

// A username without a password: git asks its helpers, then askpass.
constexpr const char* kCredentialQuery = "protocol=https\nhost=example.com\nusername=u\n\n";

const std::vector<std::string> kDiff = {"diff"};
const std::vector<std::string> kAdd = {"add", "-A"};
const std::vector<std::string> kMerge = {"merge", "-q", "-m", "m", "other"};
const std::vector<std::string> kCheckout = {"checkout", "other", "--", "a.txt"};

const Planted kPlantings[] = {
    {"Fsmonitor", "fsmonitor", {{"core.fsmonitor", "@"}}, {{"status"}, kDiff, kAdd}},
    {"HooksPath", "hooks path", {{"core.hooksPath", "@hooks"}}, {{"commit", "-q", "-m", "x"}}},
    {"ExternalDiff", "external diff", {{"diff.external", "@"}}, {kDiff, {"diff", "--cached"}, {"log", "-p", "--ext-diff"}}},
    {"DiffDriver", "diff driver", {{"diff.planted.command", "@"}}, {kDiff, {"diff", "--cached"}, {"show", "--ext-diff"}}},
    {"Textconv", "textconv", {{"diff.planted.textconv", "@cat"}}, {kDiff, {"diff", "--cached"}, {"log", "-p"}, {"show"}}},
    {"CleanFilter", "clean filter", {{"filter.planted.clean", "@cat"}}, {kDiff, kAdd, {"commit", "-q", "-am", "x"}}},
    {"RequiredCleanFilter", "required clean filter",
     {{"filter.planted.clean", "@cat"}, {"filter.planted.required", "true"}}, {kDiff, kAdd}},
    {"SmudgeFilter", "smudge filter", {{"filter.planted.smudge", "@cat"}}, {kCheckout}},
    {"FilterProcess", "filter process", {{"filter.planted.process", "@false"}}, {kDiff, kAdd}},
    {"MergeDriver", "merge driver", {{"merge.planted.driver", "@false"}}, {kMerge}, {}, true},
    // Drivers whose names hold "=", which a `key=value` on git's command
    // line would cut in the wrong place, and dots, which a key's last dot
    // must be told from.
    {"CleanFilterNamedWithEquals", "clean filter named x=y", {{"filter.x=y.clean", "@cat"}}, {kDiff, kAdd},
     "*.txt filter=x=y\n"},
    {"SmudgeFilterNamedWithEquals", "smudge filter named x=y", {{"filter.x=y.smudge", "@cat"}}, {kCheckout},
     "*.txt filter=x=y\n"},
    {"FilterProcessNamedWithEquals", "filter process named =", {{"filter.=.process", "@false"}}, {kAdd},
     "*.txt filter==\n"},
    {"TextconvNamedWithEquals", "textconv named x=y.textconv", {{"diff.x=y.textconv.textconv", "@cat"}},
     {kDiff, {"log", "-p"}}, "*.txt diff=x=y.textconv\n"},
    {"DiffDriverNamedWithEquals", "diff driver named a=b=", {{"diff.a=b=.command", "@"}}, {kDiff},
     "*.txt diff=a=b=\n"},
    {"MergeDriverNamedWithEquals", "merge driver named x=y", {{"merge.x=y.driver", "@false"}}, {kMerge},
     "*.txt merge=x=y\n", true},
    {"CleanFilterNamedWithDots", "clean filter named a.b.clean", {{"filter.a.b.clean.clean", "@cat"}}, {kDiff, kAdd},
     "*.txt filter=a.b.clean\n"},
    {"MergeDriverNamedWithDots", "merge driver named .x.=y.", {{"merge..x.=y..driver", "@false"}}, {kMerge},
     "*.txt merge=.x.=y.\n", true},
    {"PreCommitHook", "pre-commit hook", {}, {{"commit", "-q", "-m", "x"}}},
    {"Editor", "editor", {{"core.editor", "@"}}, {{"commit", "-q"}}},
    {"SigningProgram", "signing program", {{"commit.gpgSign", "true"}, {"gpg.program", "@script"}},
     {{"commit", "-q", "-m", "x"}}},
    {"CredentialHelper", "credential helper", {{"credential.helper", "!@false"}}, {{"credential", "fill"}}},
    {"Askpass", "askpass", {{"core.askPass", "@script"}}, {{"credential", "fill"}}},
    {"SshCommand", "ssh command", {{"core.sshCommand", "@false"}}, {{"ls-remote", "ssh://127.0.0.1:1/x"}}},
    {"ProxyCommand", "proxy command", {{"core.gitProxy", "@script"}}, {{"ls-remote", "git://127.0.0.1:1/x"}}},
    {"UploadProgram", "upload program",
     {{"remote.origin.url", "@remote"}, {"remote.origin.uploadpack", "@git-upload-pack"}},
     {{"ls-remote", "origin"}, {"fetch", "-q", "origin"}}},
    {"ReceiveProgram", "receive program",
     {{"remote.origin.url", "@remote"}, {"remote.origin.receivepack", "@git-receive-pack"}},
     {{"push", "-q", "origin", "main:refs/heads/pushed"}}},
    // A filter spelled as git reads it but `git config` never writes it:
    // its section in capitals or in the old dotted form, in a file the
    // configuration includes (plainly or on a condition), or in a
    // worktree's own configuration.
    {"CleanFilterInCapitals", "clean filter in a section in capitals", {}, {kDiff, kAdd}, {}, false,
     "[FILTER \"planted\"]\n\tclean = \"@cat\"\n"},
    {"CleanFilterInDottedSection", "clean filter in a dotted section", {}, {kDiff, kAdd}, {}, false,
     "[filter.planted]\n\tclean = \"@cat\"\n"},
    {"CleanFilterIncluded", "clean filter in an included file", {}, {kDiff, kAdd}, {}, false,
     "[include]\n\tpath = planted.conf\n", {{"planted.conf", "[filter \"planted\"]\n\tclean = \"@cat\"\n"}}},
    {"CleanFilterIncludedOnCondition", "clean filter in a file included on a condition", {}, {kDiff, kAdd}, {},
     false, "[includeIf \"gitdir:/**\"]\n\tpath = planted.conf\n",
     {{"planted.conf", "[filter \"planted\"]\n\tclean = \"@cat\"\n"}}},
    {"CleanFilterInWorktreeConfig", "clean filter in the worktree's configuration", {}, {kDiff, kAdd}, {}, false,
     "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n",
     {{"config.worktree", "[filter \"planted\"]\n\tclean = \"@cat\"\n"}}},
};

class GitPlanting : public GitCommand, public ::testing::WithParamInterface<Planted> {};

// Each planting is made once, kept aside, and copied afresh for every
// command and every way of starting git.
TEST_P(GitPlanting, AnUntrustedRepositoryRunsNoneOfItsProgramsAndATrustedOneRunsThemAll) {
  const Planted& row = GetParam();
  if (row.clean_tree) git({"reset", "-q", "--hard"});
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
  if (std::string(row.name) == "PreCommitHook") fs::copy_file(script, repo_ / ".git" / "hooks" / "pre-commit");
  if (!row.attributes.empty()) write(repo_ / ".git" / "info" / "attributes", row.attributes);
  const auto with_program = [this](std::string text) { return support::replace_all(text, "@cat", planted("cat")); };
  if (!row.raw_config.empty()) {
    std::ofstream(repo_ / ".git" / "config", std::ios::app) << with_program(row.raw_config);
  }
  for (const auto& [name, text] : row.git_files) write(repo_ / ".git" / name, with_program(text));
  const fs::path planted_repo = dir_->path() / "planted";
  fs::copy(repo_, planted_repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  for (const auto& args : row.commands) {
    for (const Way way : {Way::CommandLine, Way::Environment, Way::Session, Way::Trusted}) {
      SCOPED_TRACE(::testing::Message() << row.what << ": git " << ::testing::PrintToString(args) << way_name(way));
      fresh_repo(planted_repo);
      const std::string input = args[0] == "credential" ? kCredentialQuery : "";
      std::string said;
      if (way == Way::Session) {
        auto session = support::GitSession::for_command(repo_, args, false);
        ASSERT_TRUE(session) << session.error().reason;
        support::RunOptions options;
        options.input = input;
        options.deadline = std::chrono::seconds{30};
        const auto ran = session->run(args, options);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_FALSE(ran->timed_out);
        said = ran->out + ran->err;
      } else {
        const auto ran = run(started(repo_, args, way), input);
        said = ran.out + ran.err;
      }
      EXPECT_EQ(fs::exists(marker_), way == Way::Trusted);
      if (way != Way::Trusted) {
        EXPECT_EQ(said.find(kPlantedRan), std::string::npos) << said;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GitCommand, GitPlanting, ::testing::ValuesIn(kPlantings),
                         [](const ::testing::TestParamInfo<Planted>& info) { return std::string(info.param.name); });

// What tarvik's environment holds when git starts: a variable, or settings
// that git reads from its environment, that would start a program past the
// guard.
struct PlantedVariables {
  const char* name;  // the case's name in the test's name
  const char* what;
  // Variables as name and value, set after the repository is made. In a
  // value, "@script" becomes a script that leaves the marker, "@filter" one
  // that leaves it and passes its input on, "@config" a configuration file
  // with an fsmonitor, hooks and the template's filter all planted, "@xdg" a
  // folder holding that file as git/config, "@bin" a
  // folder of git helper programs that leave it. "@unset" unsets it.
  std::vector<std::pair<std::string, std::string>> variables;
  // Git commands that meet the variable.
  std::vector<std::vector<std::string>> commands;
  // Guarded, the commands still succeed.
  bool answers = false;
  // The repository's own .git/config plants the template's filter.
  bool repository_filter = false;
  // The command needs a clean tree to start.
  bool clean_tree = false;
};

void PrintTo(const PlantedVariables& planted, std::ostream* out) { *out << planted.what; }

const std::vector<std::string> kStatus = {"status", "--short"};
const std::vector<std::string> kCommit = {"commit", "-q", "-m", "x"};

const PlantedVariables kVariablePlantings[] = {
    {"ParametersFsmonitor", "fsmonitor in GIT_CONFIG_PARAMETERS",
     {{"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='@script'"}}, {kStatus, kDiff, kAdd}, true},
    {"ParametersFilter", "filter in GIT_CONFIG_PARAMETERS, after a setting of the user's",
     {{"GIT_CONFIG_PARAMETERS", "'core.quotePath'='false' 'filter.planted.clean'='@filter'"}}, {kDiff, kAdd}, true},
    {"ParametersOverTheRepositorysFilter", "GIT_CONFIG_PARAMETERS naming a filter the repository defines",
     {{"GIT_CONFIG_PARAMETERS", "'filter.planted.clean'='@filter'"}}, {kAdd}, true, true},
    {"CountFsmonitor", "fsmonitor in GIT_CONFIG_COUNT",
     {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "core.fsmonitor"}, {"GIT_CONFIG_VALUE_0", "@script"}},
     {kStatus, kAdd}, true},
    {"CountFilter", "filter in GIT_CONFIG_COUNT",
     {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "filter.planted.clean"}, {"GIT_CONFIG_VALUE_0", "@filter"}},
     {kAdd}, true},
    {"GlobalFile", "GIT_CONFIG_GLOBAL naming a file with programs", {{"GIT_CONFIG_GLOBAL", "@config"}},
     {kStatus, kAdd, kCommit}, true},
    {"XdgConfigHome", "XDG_CONFIG_HOME naming a folder whose git/config has programs",
     {{"XDG_CONFIG_HOME", "@xdg"}, {"GIT_CONFIG_GLOBAL", "@unset"}}, {kStatus, kAdd, kCommit}, true},
    {"SystemFile", "GIT_CONFIG_SYSTEM naming a file with programs",
     {{"GIT_CONFIG_SYSTEM", "@config"}, {"GIT_CONFIG_NOSYSTEM", "@unset"}}, {kStatus, kAdd, kCommit}, true},
    {"OldConfigFile", "GIT_CONFIG hiding the repository's filter from `git config`", {{"GIT_CONFIG", "/dev/null"}},
     {kDiff, kAdd}, true, true},
    {"ExternalDiff", "GIT_EXTERNAL_DIFF", {{"GIT_EXTERNAL_DIFF", "@script"}},
     {kDiff, {"log", "-p", "-1", "--ext-diff"}}, true},
    {"SshCommand", "GIT_SSH_COMMAND", {{"GIT_SSH_COMMAND", "@script"}}, {{"ls-remote", "ssh://127.0.0.1:1/x"}}},
    {"Ssh", "GIT_SSH", {{"GIT_SSH", "@script"}}, {{"ls-remote", "ssh://127.0.0.1:1/x"}}},
    {"Askpass", "GIT_ASKPASS", {{"GIT_ASKPASS", "@script"}}, {{"credential", "fill"}}},
    {"SshAskpass", "SSH_ASKPASS", {{"SSH_ASKPASS", "@script"}}, {{"credential", "fill"}}},
    {"Editor", "GIT_EDITOR", {{"GIT_EDITOR", "@script"}}, {{"commit", "-q"}}},
    {"SequenceEditor", "GIT_SEQUENCE_EDITOR", {{"GIT_SEQUENCE_EDITOR", "@script"}},
     {{"rebase", "-q", "-i", "HEAD~1"}}, true, false, true},
    {"ExecPath", "GIT_EXEC_PATH", {{"GIT_EXEC_PATH", "@bin"}}, {{"ls-remote", "https://127.0.0.1:1/x"}}},
    {"AllowProtocol", "GIT_ALLOW_PROTOCOL letting ext:: run a command", {{"GIT_ALLOW_PROTOCOL", "ext"}},
     {{"ls-remote", "ext::@script"}}},
    {"ProxyCommand", "GIT_PROXY_COMMAND", {{"GIT_PROXY_COMMAND", "@script"}}, {{"ls-remote", "git://127.0.0.1:1/x"}}},
};

class GitVariablePlanting : public GitCommand, public ::testing::WithParamInterface<PlantedVariables> {};

// No variable of tarvik's environment undoes the guard, for the engine's git
// and for a program that runs git itself; in a trusted workspace each is
// the user's and does what it says.
TEST_P(GitVariablePlanting, NoVariableOfTheEnvironmentUndoesTheGuard) {
  const PlantedVariables& row = GetParam();
  if (row.clean_tree) git({"reset", "-q", "--hard"});
  const std::string script = planted_script("script");
  const std::string filter = planted_script("filter", "exec cat");
  planted_script("bin/git-remote-https");
  const fs::path config = dir_->path() / "planted.gitconfig";
  fs::create_directories(dir_->path() / "hooks");
  fs::copy_file(script, dir_->path() / "hooks" / "pre-commit");
  write(config, "[core]\n\tfsmonitor = " + script + "\n\thooksPath = " + (dir_->path() / "hooks").string() +
                    "\n[filter \"planted\"]\n\tclean = " + filter + "\n");
  fs::create_directories(dir_->path() / "xdg" / "git");
  fs::copy_file(config, dir_->path() / "xdg" / "git" / "config");
  if (row.repository_filter) git({"config", "filter.planted.clean", filter});
  const fs::path planted_repo = dir_->path() / "planted";
  fs::copy(repo_, planted_repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  const auto planted_in = [&](std::string text) {
    for (const auto& [token, path] : std::vector<std::pair<std::string, std::string>>{
             {"@script", script}, {"@filter", filter}, {"@config", config.string()},
             {"@xdg", (dir_->path() / "xdg").string()},
             {"@bin", (dir_->path() / "bin").string()}}) {
      for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + path.size())) {
        text.replace(at, token.size(), path);
      }
    }
    return text;
  };
  for (const auto& [name, value] : row.variables) {
    if (value == "@unset") {
      env_.unset(name);
    } else {
      env_.set(name, planted_in(value));
    }
  }

  for (auto args : row.commands) {
    for (auto& arg : args) arg = planted_in(arg);
    for (const Way way : {Way::CommandLine, Way::Environment, Way::Trusted}) {
      SCOPED_TRACE(::testing::Message() << row.what << ": git " << ::testing::PrintToString(args) << way_name(way));
      fresh_repo(planted_repo);
      const auto done = run(started(repo_, args, way), args[0] == "credential" ? kCredentialQuery : "");
      EXPECT_EQ(fs::exists(marker_), way == Way::Trusted);
      if (row.answers && way != Way::Trusted) {
        EXPECT_EQ(done.exit_code, 0) << done.err;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GitCommand, GitVariablePlanting, ::testing::ValuesIn(kVariablePlantings),
                         [](const ::testing::TestParamInfo<PlantedVariables>& info) {
                           return std::string(info.param.name);
                         });

// The user's own settings in git's environment still apply under the
// guard, which comes after them; the repository's fsmonitor still runs
// nothing.
TEST_F(GitCommand, TheUsersOwnSettingsInTheEnvironmentStillApplyBeforeTheGuard) {
  git({"config", "core.fsmonitor", planted_script("script")});
  write(repo_ / "c.txt", "untracked\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string status;
  };
  const std::string tracked = " M a.txt\nA  b.txt\n";
  const Case cases[] = {
      {"none", {}, tracked + "?? c.txt\n"},
      {"in GIT_CONFIG_COUNT",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "status.showUntrackedFiles"}, {"GIT_CONFIG_VALUE_0", "no"}},
       tracked},
      {"in GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "'status.showUntrackedFiles'='no'"}}, tracked},
      {"in git's older form of GIT_CONFIG_PARAMETERS", {{"GIT_CONFIG_PARAMETERS", "'status.showUntrackedFiles=no'"}},
       tracked},
      {"a value holding quotes, after a key left without one",
       {{"GIT_CONFIG_PARAMETERS", "'status.showUntrackedFiles'='no' 'user.name'='O'\\''Brien!' 'tarvik.flag'="}},
       tracked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::EnvScope env;
    for (const auto& [name, value] : c.variables) env.set(name, value);
    for (const Way way : {Way::CommandLine, Way::Environment, Way::Trusted}) {
      SCOPED_TRACE(way_name(way));
      fs::remove(marker_);
      const auto done = run(started(repo_, kStatus, way));
      EXPECT_EQ(done.exit_code, 0) << done.err;
      EXPECT_EQ(done.out, c.status);
      EXPECT_EQ(fs::exists(marker_), way == Way::Trusted);
    }
  }
}

// Settings in git's environment that git itself rejects: the guarded git
// does not run at all (as the user's own git does not) and says why.
TEST_F(GitCommand, SettingsInTheEnvironmentThatGitRejectsStopTheGuardedGit) {
  git({"config", "core.fsmonitor", planted_script("script")});
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> variables;
    const char* said;
  };
  const Case cases[] = {
      {"a count that is no number", {{"GIT_CONFIG_COUNT", "two"}}, "bogus count"},
      {"a count past what git takes", {{"GIT_CONFIG_COUNT", "99999999999999999999"}}, "GIT_CONFIG_COUNT"},
      {"a count past the keys given",
       {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "status.short"}, {"GIT_CONFIG_VALUE_0", "true"}},
       "GIT_CONFIG_KEY_1"},
      {"a quote left open", {{"GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='x"}}, "GIT_CONFIG_PARAMETERS"},
      {"a leading space", {{"GIT_CONFIG_PARAMETERS", " 'status.short'='true'"}}, "GIT_CONFIG_PARAMETERS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::EnvScope env;
    for (const auto& [name, value] : c.variables) env.set(name, value);
    const auto refused = support::git_command(repo_, kStatus, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason.rfind("git could not read its configuration", 0), 0u) << refused.error().reason;
    EXPECT_NE(refused.error().reason.find(c.said), std::string::npos) << refused.error().reason;
    EXPECT_FALSE(support::guard_git(repo_, {}, false));
    const auto trusted = run(command_for(repo_, kStatus, true));
    EXPECT_NE(trusted.exit_code, 0);
    EXPECT_FALSE(fs::exists(marker_));
  }
}

// A driver's name may hold any character but a line break; the guard
// switches off the key as the repository wrote it, whatever the name holds,
// for the engine's git and for a program that runs git itself. A name with
// white space can't be picked by an attribute, but its key is still one git
// reads.
TEST_F(GitCommand, TheGuardSwitchesOffDriversOfAnyName) {
  const std::vector<std::string> names = {"x=y", "a b", "a.b", "x=y.clean", "=", "q\"uote", "back\\slash", "\tt"};
  const std::vector<std::pair<std::string, std::string>> drivers = {
      {"filter", "clean"}, {"filter", "smudge"}, {"filter", "process"},
      {"diff", "textconv"}, {"diff", "command"},  {"merge", "driver"}};
  std::string text;
  std::vector<std::string> keys;
  for (const auto& name : names) {
    std::string quoted;
    for (const char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    for (const auto& [section, key] : drivers) {
      text += "[" + section + " \"" + quoted + "\"]\n\t" + key + " = \"" + planted("cat") + "\"\n";
      keys.push_back(section + "." + name + "." + key);
    }
  }
  {
    std::ofstream(repo_ / ".git" / "config", std::ios::app) << text;
  }

  // Every value git sees, in the order it reads them: the last one of a
  // key is the one in force.
  const auto in_force = [&](const support::Command& command) {
    std::map<std::string, std::string> last;
    const auto listed = run(command);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::string_view rest = listed.out;
    while (!rest.empty()) {
      const auto end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      const auto newline = entry.find('\n');
      last[std::string(entry.substr(0, newline))] =
          newline == std::string_view::npos ? "" : std::string(entry.substr(newline + 1));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return last;
  };
  const std::vector<std::string> list = {"config", "--null", "--list"};
  const auto before = in_force(command_for(repo_, list, true));
  for (const Way way : {Way::CommandLine, Way::Environment}) {
    SCOPED_TRACE(way_name(way));
    const auto after = in_force(started(repo_, list, way));
    for (const auto& key : keys) {
      SCOPED_TRACE(key);
      ASSERT_EQ(before.count(key), 1u) << "not planted";
      EXPECT_EQ(before.at(key), planted("cat"));
      ASSERT_EQ(after.count(key), 1u);
      EXPECT_EQ(after.at(key), "");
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
  // Each switched off in a setting of its own: well under the listing's
  // limit, past what one variable of the environment may hold.
  std::string many_drivers;
  for (int i = 0; i < 6000; ++i) many_drivers += "[diff \"driver-" + std::to_string(i) + "\"]\n\ttextconv = cat\n";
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
      {"more drivers than git's environment can hold", many_drivers + filter, false,
       "its configuration names more programs than git's environment can switch off", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_repo();
    // Inside the repository: untrusted, git sees nothing outside the folder
    // it runs in, an include there no more than the rest.
    const fs::path file = repo_ / ".git" / "included" / "settings";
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

// git takes the folder itself for the repository when its `.git` is not
// one git can open (no HEAD there) and the folder holds a HEAD, objects and
// refs: the configuration git then reads is the folder's own `config`, not
// `.git/config`, however plain that one reads. Its HEAD may be a link into
// refs/ that names nothing yet, which git takes too.
TEST_F(GitCommand, AFolderThatIsItselfTheRepositoryBesideADotGitGitRefusesRunsNoneOfItsPrograms) {
  for (const bool head_link : {false, true}) {
    fresh_repo();
    for (const auto& entry : fs::directory_iterator(repo_ / ".git")) {
      fs::rename(entry.path(), repo_ / entry.path().filename());
    }
    if (head_link) {
      fs::remove(repo_ / "HEAD");
      fs::create_symlink("refs/heads/unborn", repo_ / "HEAD");
    }
    write(repo_ / ".git" / "config", "[core]\n\trepositoryformatversion = 0\n");
    std::ofstream(repo_ / "config", std::ios::app)
        << "[core]\n\tbare = false\n\tworktree = .\n[filter \"planted\"]\n\tclean = \"" << planted("cat") << "\"\n";
    const fs::path planted_repo = dir_->path() / (head_link ? "planted-link" : "planted");
    fs::copy(repo_, planted_repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, kDiff, kAdd}) {
      for (const Way way : {Way::CommandLine, Way::Environment, Way::Session, Way::Trusted}) {
        SCOPED_TRACE(::testing::Message() << (head_link ? "HEAD a link: " : "") << "git "
                                          << ::testing::PrintToString(args) << way_name(way));
        fresh_repo(planted_repo);
        std::string said;
        if (way == Way::Session) {
          auto session = support::GitSession::for_command(repo_, args, false);
          ASSERT_TRUE(session) << session.error().reason;
          support::RunOptions options;
          options.deadline = std::chrono::seconds{30};
          const auto ran = session->run(args, options);
          ASSERT_TRUE(ran) << ran.error().message;
          said = ran->out + ran->err;
        } else {
          const auto ran = run(started(repo_, args, way));
          said = ran.out + ran.err;
        }
        EXPECT_EQ(fs::exists(marker_), way == Way::Trusted);
        if (way != Way::Trusted) {
          EXPECT_EQ(said.find(kPlantedRan), std::string::npos) << said;
        }
      }
    }
  }
}

// Untrusted, git reads nothing outside the folder it runs in, the user's own
// configuration included: neither the user's filter nor the repository's
// runs, and the user's settings there do not shape the answer. Trusted, the
// repository's own filter wins over the user's, as git reads them.
TEST_F(GitCommand, UntrustedReadsNoneOfTheUsersOwnConfiguration) {
  const fs::path user_config = dir_->path() / "home" / ".gitconfig";
  const fs::path user_marker = dir_->path() / "user-filter-ran";
  write(user_config, "[filter \"planted\"]\n\tclean = \"touch '" + user_marker.string() +
                         "'; cat\"\n[status]\n\tshowUntrackedFiles = no\n");
  git({"config", "filter.planted.clean", planted("cat")});
  write(repo_ / "c.txt", "untracked\n");
  env_.unset("GIT_CONFIG_GLOBAL");

  const auto status = run(command_for(repo_, kStatus, false));
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, " M a.txt\nA  b.txt\n?? c.txt\n");
  const auto done = run(command_for(repo_, {"add", "-A"}, false));
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_FALSE(fs::exists(user_marker));

  fresh_repo();
  git({"config", "filter.planted.clean", planted("cat")});
  write(repo_ / "c.txt", "untracked\n");
  EXPECT_EQ(run(command_for(repo_, kStatus, true)).out, " M a.txt\nA  b.txt\n");
  run(command_for(repo_, {"add", "-A"}, true));
  EXPECT_TRUE(fs::exists(marker_));
  EXPECT_FALSE(fs::exists(user_marker));
}

// Untrusted, git runs only where bwrap can keep it to the folder: without
// bwrap on PATH it does not run at all and says why; trusted, it runs as
// ever.
TEST_F(GitCommand, AnUntrustedFolderWithoutBwrapRunsNoGit) {
  const auto git = support::find_program_on_path("git");
  ASSERT_TRUE(git);
  const fs::path bin = dir_->path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(*git, bin / "git");
  env_.set("PATH", bin.string());
  for (const auto& args : std::vector<std::vector<std::string>>{kStatus, kAdd, {"--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto refused = support::git_command(repo_, args, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "bwrap is not installed, and git must not read outside this folder");
  }
  EXPECT_EQ(run(command_for(repo_, kStatus, true)).out, " M a.txt\nA  b.txt\n");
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

// An untrusted session's one sandbox answers each command whole and as
// plain git would, whatever bytes the command prints (none, no final
// newline, NUL, more than a pipe holds, a line shaped like the end of an
// answer), says what a failing command said, and goes on answering after
// it.
TEST_F(GitCommand, AnUntrustedSessionAnswersEveryCommandWholeInOneSandbox) {
  const std::string blobs[] = {"",
                               "last line without a newline",
                               "\n\n",
                               std::string("a\0b\xff\n", 5),
                               std::string(300 * 1024, 'x') + "\n",
                               "\n0123456789abcdef0123456789abcdef 0\n\n0123456789abcdef0123456789abcdef\n"};
  for (std::size_t i = 0; i < std::size(blobs); ++i) {
    std::ofstream(repo_ / ("blob-" + std::to_string(i)), std::ios::binary) << blobs[i];
  }
  git({"add", "-A"});
  git({"commit", "-q", "-m", "blobs"});
  testing_support::BwrapCount count(dir_->path() / "counting");
  ASSERT_TRUE(count.ready());

  auto session = support::GitSession::open(repo_, {}, false);
  ASSERT_TRUE(session) << session.error().reason;
  for (std::size_t i = 0; i < std::size(blobs); ++i) {
    SCOPED_TRACE(i);
    const auto shown = session->run({"show", "HEAD:blob-" + std::to_string(i)});
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->exit_code, 0) << shown->err;
    EXPECT_TRUE(shown->out == blobs[i]) << "got " << shown->out.size() << " bytes for " << blobs[i].size();
    EXPECT_EQ(shown->err, "");
  }
  const auto missing = session->run({"show", "HEAD:no-such-file"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exit_code, 128);
  EXPECT_EQ(missing->err.rfind("fatal: ", 0), 0u) << missing->err;
  const auto log = session->run({"log", "--format=%s", "-2"});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->out, "blobs\nmain\n");
  // The listing that made the guard and every command: one sandbox.
  EXPECT_EQ(count.started(), 1);
}

// A command's answer is cut at its limit and the next command still
// answers; one that outlives its deadline ends the sandbox with it, and the
// session runs nothing after.
TEST_F(GitCommand, AnUntrustedSessionHoldsEachCommandToItsLimits) {
  std::ofstream(repo_ / "big.txt") << std::string(200 * 1024, 'y');
  git({"add", "big.txt"});
  git({"commit", "-q", "-m", "big"});
  auto session = support::GitSession::open(repo_, {}, false);
  ASSERT_TRUE(session) << session.error().reason;
  support::RunOptions cut;
  cut.out_limit = 1000;
  const auto shown = session->run({"show", "HEAD:big.txt"}, cut);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->out, std::string(1000, 'y'));
  EXPECT_TRUE(shown->out_truncated);
  EXPECT_EQ(shown->exit_code, 0);
  const auto after = session->run({"log", "--format=%s", "-1"});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->out, "big\n");

  support::RunOptions brief;
  brief.deadline = std::chrono::milliseconds{300};
  brief.grace = std::chrono::milliseconds{100};
  const auto hung = session->run({"-c", "alias.hang=!sleep 120", "hang"}, brief);
  ASSERT_TRUE(hung);
  EXPECT_TRUE(hung->timed_out);
  const auto later = session->run({"status"});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "git's sandbox has ended");
}

// git in the sandbox starts with the locale, PATH, HOME and the user's own
// git variables; the engine's keys and anything else of its environment
// stay out, in a session as for a single confined command.
TEST_F(GitCommand, TheSandboxHasOnlyTheEnvironmentGitNeeds) {
  env_.set("TARVIK_API_KEY", "key-canary").set("SERVICE_TOKEN", "token-canary").set("GIT_AUTHOR_NAME", "Author Kept");
  const std::vector<std::string> show_env = {"-c", "alias.environment=!env", "environment"};
  auto session = support::GitSession::for_command(repo_, show_env, false);
  ASSERT_TRUE(session) << session.error().reason;
  const auto in_session = session->run(show_env);
  ASSERT_TRUE(in_session);
  const auto alone = run(command_for(repo_, show_env, false));
  for (const std::string& listed : {in_session->out, alone.out}) {
    EXPECT_NE(listed.find("GIT_AUTHOR_NAME=Author Kept\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("GIT_CONFIG_PARAMETERS="), std::string::npos) << listed;
    EXPECT_NE(listed.find("PATH="), std::string::npos) << listed;
    EXPECT_EQ(listed.find("canary"), std::string::npos) << listed;
  }
}

// A sandbox that cannot be made (bwrap refuses, as where user namespaces
// are off) runs no git, and the refusal says what bwrap said, whether it
// said it before or after taking the first command.
TEST_F(GitCommand, ASandboxThatCannotBeMadeRunsNoGitAndSaysWhy) {
  for (const char* takes : {"", "head -c 1 >/dev/null; "}) {
    SCOPED_TRACE(takes);
    const fs::path bin = dir_->path() / "failing-bwrap";
    fs::create_directories(bin);
    write(bin / "bwrap", std::string("#!/bin/sh\n") + takes +
                             "echo 'bwrap: setting up uid map: Permission denied' >&2\nexit 1\n");
    fs::permissions(bin / "bwrap", fs::perms::owner_all);
    testing_support::EnvScope path;
    path.set("PATH", bin.string() + ":" + support::env_raw("PATH").value_or("/usr/bin:/bin"));
    const auto refused = support::GitSession::open(repo_, {}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "git could not read its configuration: bwrap: setting up uid map: Permission denied");
  }
}

// A session opened before the engine's environment settled is told apart
// from one that would start git the same way now: by what the sandbox's
// environment holds, the settings git inherits, and which bwrap and git are
// found. What the sandbox never sees changes nothing.
TEST_F(GitCommand, ASessionFitsTheEnvironmentItWasOpenedIn) {
  const fs::path bin = dir_->path() / "other-bin";
  fs::create_directories(bin);
  const std::string path = support::env_raw("PATH").value_or("/usr/bin:/bin");
  fs::copy_file(*support::find_program_on_path("git"), bin / "git");
  struct Change {
    const char* what;
    const char* name;
    std::string value;
    bool fits;
  };
  const Change changes[] = {
      {"a key the sandbox never sees", "TARVIK_API_KEY", "changed", true},
      {"the locale", "LANG", "xx_XX.tarvik-test", false},
      {"who commits", "GIT_AUTHOR_NAME", "Someone Else", false},
      {"a setting git inherits", "GIT_CONFIG_PARAMETERS", "'core.quotepath'='false'", false},
      {"another git first on PATH", "PATH", bin.string() + ":" + path, false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    auto session = support::GitSession::open(repo_, {}, false);
    ASSERT_TRUE(session) << session.error().reason;
    EXPECT_TRUE(session->fits_environment());
    {
      testing_support::EnvScope changed;
      changed.set(change.name, change.value);
      EXPECT_EQ(session->fits_environment(), change.fits);
    }
    EXPECT_TRUE(session->fits_environment());
  }
  const auto trusted = support::GitSession::open(repo_, {}, true);
  ASSERT_TRUE(trusted);
  testing_support::EnvScope changed;
  changed.set("LANG", "C");
  EXPECT_TRUE(trusted->fits_environment());
}

TEST_F(GitCommand, TrustedIsPlainGit) {
  env_.set("GIT_CONFIG_PARAMETERS", "'status.short'='true'").set("GIT_EXTERNAL_DIFF", "difft");
  const auto command = command_for(repo_, {"status", "--short"}, true);
  EXPECT_EQ(command.argv, (std::vector<std::string>{"git", "status", "--short"}));
  EXPECT_TRUE(command.env.set.empty());
  EXPECT_TRUE(command.env.unset.empty());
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

// git started in the folder held answers for the held repository alone,
// whatever the folder's name led to before it started: trusted, the folder
// moved away and its name made a link to another repository once; untrusted
// too while the folder and the link are exchanged over and over, since its
// sandbox binds the held folder. A command that changes the repository
// changes the held one alone. (Trusted git under a continuous exchange is
// the user's own git: what it does with names once started is its own.)
TEST_F(GitCommand, GitInTheHeldFolderAnswersOnlyForTheHeldRepository) {
  const fs::path other = dir_->path() / "other";
  fs::copy(template_, other, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  write(other / "a.txt", "canary\n");
  const auto head_of = [](const fs::path& repo) {
    support::Command ask;
    ask.argv = {"git", "rev-parse", "HEAD"};
    ask.cwd = repo;
    return run(ask).out;
  };
  const std::string other_head = head_of(other);
  const bool sandbox = support::find_program_on_path("bwrap").has_value();
  for (const bool trusted : {true, false}) {
    if (!trusted && !sandbox) continue;
    SCOPED_TRACE(trusted ? "trusted, swapped once" : "untrusted, exchanged in a loop");
    fresh_repo();
    auto door = support::Beneath::open(repo_);
    ASSERT_TRUE(door) << door.error().message;
    support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*door)));
    const fs::path moved = dir_->path() / "repo.moved";
    const fs::path link = dir_->path() / "link";
    fs::remove_all(moved);
    fs::remove(link);
    std::optional<test_support::ExchangeLoop> loop;
    if (trusted) {
      fs::rename(repo_, moved);
      fs::create_directory_symlink(other, repo_);
    } else {
      fs::create_directory_symlink(other, link);
      loop.emplace(repo_, link, std::chrono::microseconds{300});
    }
    struct Run {
      std::string what;
      tl::expected<support::ProcessResult, support::ProcessError> result;
    };
    std::vector<Run> runs;
    for (int i = 0; i < (trusted ? 1 : 12); ++i) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"diff"}, {"commit", "-q", "--allow-empty", "-m", "held"}}) {
        auto session = support::GitSession::for_command(repo_, args, trusted);
        if (!session) continue;
        runs.push_back({args.front(), session->run(args, {.deadline = std::chrono::seconds{30}})});
      }
    }
    if (loop) {
      EXPECT_GT(loop->stop(), 0);
    }
    support::hold_folder_on_thread(nullptr);
    for (const auto& run : runs) {
      SCOPED_TRACE(run.what);
      // Trusted, nothing moved while git ran: it answers.
      if (trusted) {
        ASSERT_TRUE(run.result) << run.result.error().message;
        EXPECT_EQ(run.result->exit_code, 0) << run.result->err;
      }
      if (!run.result) continue;
      EXPECT_EQ(run.result->out.find("canary"), std::string::npos) << run.result->out;
      EXPECT_EQ(run.result->err.find("canary"), std::string::npos) << run.result->err;
      if (trusted && run.what == "diff") {
        EXPECT_NE(run.result->out.find("+changed"), std::string::npos) << run.result->out;
      }
    }
    EXPECT_EQ(head_of(other), other_head);
    if (trusted) {
      // The commit is the held repository's.
      fs::remove(repo_);
      fs::rename(moved, repo_);
      support::Command log;
      log.argv = {"git", "log", "-1", "--format=%s"};
      log.cwd = repo_;
      EXPECT_EQ(run(log).out, "held\n");
    } else {
      fs::remove(link);
    }
  }
}

// A trusted git started in the held folder keeps git's own check of who
// owns a repository it finds: another user's repository is refused as git
// refuses it.
TEST_F(GitCommand, TrustedGitInTheHeldFolderStillRefusesAnotherUsersRepository) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's repository needs root";
  constexpr uid_t kStranger = 54321;
  for (const auto& entry : fs::recursive_directory_iterator(repo_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kStranger, kStranger), 0);
  }
  ASSERT_EQ(::lchown(repo_.c_str(), kStranger, kStranger), 0);
  auto door = support::Beneath::open(repo_);
  ASSERT_TRUE(door) << door.error().message;
  support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*door)));
  auto session = support::GitSession::open(repo_, {}, true);
  ASSERT_TRUE(session);
  auto status = session->run({"status", "--short"});
  support::hold_folder_on_thread(nullptr);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_NE(status->exit_code, std::optional<int>(0)) << status->out;
  EXPECT_NE(status->err.find("dubious ownership"), std::string::npos) << status->err;
}

}  // namespace

namespace {

using Kind = support::GitFailure::Kind;

// What `git <args>` answered in `cwd`, and what its failure means (none
// where git succeeded), read in the session that ran it.
struct Read {
  support::ProcessResult result;
  std::optional<support::GitFailure> failure;
};

Read read_in(const fs::path& cwd, const std::vector<std::string>& args, bool trusted) {
  auto session = support::GitSession::for_command(cwd, args, trusted);
  EXPECT_TRUE(session) << session.error().reason;
  if (!session) return {};
  auto result = session->run(args, {.deadline = std::chrono::seconds{60}});
  EXPECT_TRUE(result) << result.error().message;
  if (!result) return {};
  Read read{std::move(*result), std::nullopt};
  if (read.result.exit_code != 0) read.failure = session->read_failure(args, read.result, std::nullopt);
  return read;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::NoRepository: return "no repository";
    case Kind::Unborn: return "unborn";
    case Kind::Failed: return "failed";
  }
  return "";
}

}  // namespace

// A failure is "no repository" only where git's own search finds none (a
// `.git` it does not take, a ceiling), and "no commit yet" only where the
// command needs a commit and HEAD names a branch of which there is no
// trace; every other failure is git's, in its own words: for a `git diff`,
// which says only that it found no repository and how it is used, the
// words of git asked to open the repository.
TEST_F(GitCommand, AFailureIsNoRepositoryOrUnbornOnlyAsGitMeansIt) {
  struct Case {
    const char* name;
    // Makes the state beneath the scratch folder; returns where git runs.
    std::function<fs::path(const fs::path&)> make;
    std::vector<std::string> args;
    // Trusted and untrusted: none where git succeeds.
    std::optional<Kind> trusted;
    std::optional<Kind> untrusted;
    const char* said = "";
    bool needs_root = false;
    // GIT_CEILING_DIRECTORIES, beneath the scratch folder.
    const char* ceiling = nullptr;
  };
  const auto unborn = [](const fs::path& scratch) {
    fs::create_directories(scratch / "r");
    test_git::run(scratch / "r", {"init", "-q", "-b", "main"});
    return scratch / "r";
  };
  const auto with_branch_file = [](std::string text) {
    return [text](const fs::path& scratch) {
      test_git::make_changed_repository(scratch / "r");
      std::ofstream(scratch / "r" / ".git" / "refs" / "heads" / "main", std::ios::trunc) << text;
      return scratch / "r";
    };
  };
  std::vector<Case> cases = {
      {"a folder of no repository",
       [](const fs::path& s) {
         fs::create_directories(s / "plain" / "deep");
         return s / "plain" / "deep";
       },
       {"log", "-1"}, Kind::NoRepository, Kind::NoRepository},
      {"a diff outside any repository",
       [](const fs::path& s) {
         fs::create_directories(s / "plain");
         return s / "plain";
       },
       {"diff"}, Kind::NoRepository, Kind::NoRepository},
      {"an unborn branch", unborn, {"log", "-1"}, Kind::Unborn, Kind::Unborn},
      {"an unborn branch, through -C", [&](const fs::path& s) { unborn(s); return s; }, {"-C", "r", "log", "-1"},
       Kind::Unborn, Kind::Unborn},
      {"no repository, through -C", [](const fs::path& s) { fs::create_directories(s / "plain"); return s; },
       {"-C", "plain", "log", "-1"}, Kind::NoRepository, Kind::NoRepository},
      {"a subfolder of a repository: untrusted, git looks no higher",
       [](const fs::path& s) {
         test_git::make_changed_repository(s / "r");
         fs::create_directories(s / "r" / "sub");
         return s / "r" / "sub";
       },
       {"log", "-1"}, std::nullopt, Kind::NoRepository},
      {"a garbled branch file", with_branch_file("not a commit\n"), {"log", "-1"}, Kind::Failed, Kind::Failed,
       "broken"},
      {"an empty branch file", with_branch_file(""), {"log", "-1"}, Kind::Failed, Kind::Failed, "broken"},
      // Gone from its own file, but packed, naming a commit that is not
      // there: broken too.
      {"a packed branch naming no commit",
       [](const fs::path& s) {
         fs::create_directories(s / "r");
         test_git::run(s / "r", {"init", "-q", "-b", "main"});
         std::ofstream(s / "r" / ".git" / "packed-refs")
             << "# pack-refs with: peeled fully-peeled sorted \n"
             << std::string(40, '1') << " refs/heads/main\n";
         return s / "r";
       },
       {"log", "-1"}, Kind::Failed, Kind::Failed},
      {"an empty HEAD, diffed",
       [](const fs::path& s) {
         test_git::make_changed_repository(s / "r");
         test_git::empty_file(s / "r" / ".git" / "HEAD");
         return s / "r";
       },
       {"diff"}, Kind::Failed, Kind::Failed, "fatal: not a git repository"},
      // Before the first commit a diff needs none: its failure is its own.
      {"an unborn branch, a revision that is not there", unborn, {"log", "-1", "nowhere"}, Kind::Failed,
       Kind::Failed, "nowhere"},
      {"an unborn branch, the range to HEAD", unborn, {"log", "main..HEAD"}, Kind::Unborn, Kind::Unborn},
      {"a bare repository with a commit",
       [](const fs::path& s) {
         test_git::make_changed_repository(s / "r");
         test_git::run(s, {"clone", "-q", "--bare", (s / "r").string(), (s / "bare.git").string()});
         return s / "bare.git";
       },
       {"diff"}, Kind::Failed, Kind::Failed, "must be run in a work tree"},
      // An empty HEAD beside the objects and refs: git passes over it as
      // over an empty `.git`, but it is what is left of a repository.
      {"a subfolder of a repository with an empty HEAD",
       [](const fs::path& s) {
         test_git::make_changed_repository(s / "r");
         test_git::empty_file(s / "r" / ".git" / "HEAD");
         fs::create_directories(s / "r" / "sub");
         return s / "r" / "sub";
       },
       {"diff"}, Kind::Failed, Kind::NoRepository},
  };
  for (const auto& row : test_git::failing_repositories()) {
    const Kind history = row.no_repository ? Kind::NoRepository : row.unborn ? Kind::Unborn : Kind::Failed;
    const Kind work_tree = row.no_repository ? Kind::NoRepository : Kind::Failed;
    const char* said = row.no_repository || row.unborn ? "" : row.said;
    cases.push_back({row.name, row.make, {"log", "-1"}, history, history, said, row.needs_root, row.ceiling});
    if (row.work_tree_readable) continue;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"diff"}, {"status", "--short"}}) {
      cases.push_back({row.name, row.make, args, work_tree, work_tree, row.no_repository ? "" : row.said,
                       row.needs_root, row.ceiling});
    }
  }
  const bool sandbox = support::find_program_on_path("bwrap").has_value();
  int scratch_count = 0;
  for (const auto& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    for (const bool trusted : {true, false}) {
      if (!trusted && !sandbox) continue;
      SCOPED_TRACE(::testing::Message() << c.name << ": git " << support::join(c.args, " ")
                                        << (trusted ? " (trusted)" : " (untrusted)"));
      const fs::path scratch = dir_->path() / ("scratch" + std::to_string(scratch_count++));
      fs::create_directories(scratch);
      const fs::path cwd = c.make(scratch);
      testing_support::EnvScope ceiling;
      if (c.ceiling) ceiling.set("GIT_CEILING_DIRECTORIES", (scratch / c.ceiling).string());
      const auto read = read_in(cwd, c.args, trusted);
      const auto expected = trusted ? c.trusted : c.untrusted;
      if (!expected) {
        EXPECT_EQ(read.result.exit_code, 0) << read.result.err;
        continue;
      }
      ASSERT_TRUE(read.failure) << read.result.out;
      EXPECT_STREQ(kind_name(read.failure->kind), kind_name(*expected)) << read.result.err;
      EXPECT_NE(read.failure->said.find(c.said), std::string::npos) << read.failure->said;
      // git's words about the repository, not a usage text.
      if (*expected == Kind::Failed) {
        EXPECT_EQ(read.failure->said.find("usage:"), std::string::npos) << read.failure->said;
      }
    }
  }
}

// Before the first commit, a command's failure is "no commit yet" where the
// command needs a commit of HEAD's (it reads HEAD's history, or names HEAD
// or its branch as a revision), whatever words git says it in, quote marks
// and branch names with a quote included; any other command's failure (a
// diff of the work tree, a revision that is not there) is its own, whatever
// name it quotes.
TEST_F(GitCommand, NoCommitYetIsWhatTheCommandNeedsWhateverGitSays) {
  const auto real = support::find_program_on_path("git");
  ASSERT_TRUE(real);
  const fs::path bin = dir_->path() / "bin";
  fs::create_directories(bin);
  const fs::path said = dir_->path() / "said.txt";
  // Fails every command the engine runs (never its own questions, which
  // ask rev-parse and symbolic-ref) with the words in said.txt.
  write(bin / "git", "#!/bin/sh\ncase \"$*\" in *rev-parse*|*symbolic-ref*|*\\ init\\ *) ;; *) cat '" + said.string() +
                         "' >&2; exit 128;; esac\nexec '" + real->string() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":" + support::env_raw("PATH").value_or("/usr/bin:/bin"));
  struct Case {
    const char* branch;
    std::vector<std::string> args;
    const char* said;
    Kind kind;
  };
  const Case cases[] = {
      {"main", {"log", "-1"}, "fatal: your current branch 'main' does not have any commits yet\n", Kind::Unborn},
      {"main", {"log", "--oneline", "--no-merges", "-20"}, "fatal: Ihr aktueller Branch 'main' hat noch keine Commits.\n",
       Kind::Unborn},
      // A quote in the branch's name.
      {"it's", {"log", "--oneline", "-20"}, "fatal: your current branch 'it's' does not have any commits yet\n",
       Kind::Unborn},
      {"main", {"log", "main..HEAD", "--oneline"},
       "fatal: argument ambigu \u00ab\u00a0main..HEAD\u00a0\u00bb : r\u00e9vision inconnue\n", Kind::Unborn},
      {"main", {"log", "--oneline", "--no-merges", "HEAD~20..HEAD"}, "fatal: unbekannte Revision\n", Kind::Unborn},
      {"main", {"diff", "--stat", "main..HEAD"}, "fatal: bad revision\n", Kind::Unborn},
      {"main", {"shortlog", "-sn", "--no-merges", "-20", "HEAD"}, "fatal: something\n", Kind::Unborn},
      {"main", {"log", "-n", "5", "--", "main"}, "fatal: something\n", Kind::Unborn},
      // Words that quote the branch's name, from commands that need no
      // commit: a staged file named like the branch git could not read.
      {"main", {"diff"}, "error: open(\"main\"): Permission denied\nfatal: unable to hash 'main'\n", Kind::Failed},
      {"main", {"diff", "--cached"}, "fatal: unable to read 'main'\n", Kind::Failed},
      {"main", {"status", "--short", "--branch"}, "error: 'main' ist besch\u00e4digt\n", Kind::Failed},
      {"main", {"diff", "--stat"}, "fatal: .git/index: Indexdatei ist kleiner als erwartet\n", Kind::Failed},
      {"main", {"log", "-1", "nowhere"}, "fatal: ambiguous argument 'main': unknown revision\n", Kind::Failed},
      {"main", {"log", "nowhere..HEADS"}, "fatal: 'nowhere..HEADS': unknown revision\n", Kind::Failed},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.branch << ": git " << support::join(c.args, " "));
    const fs::path repo = dir_->path() / ("unborn" + std::to_string(made++));
    fs::create_directories(repo);
    test_git::run(repo, {"init", "-q", "-b", c.branch});
    write(said, c.said);
    const auto read = read_in(repo, c.args, true);
    ASSERT_TRUE(read.failure);
    EXPECT_STREQ(kind_name(read.failure->kind), kind_name(c.kind)) << read.failure->said;
    EXPECT_EQ(read.failure->said, c.said);
  }
}

// git's own words name a repository's state in the user's language; what
// the engine decides from them does not change with it. With git speaking
// German or French (LANGUAGE beside LANG=C.UTF-8, or a German LC_ALL), a
// folder of no repository is none, a branch with no commit yet has none,
// and a repository git cannot read is a failure in the user's words. A
// test of another language proves nothing where git's messages in it are
// not installed (scripts/install-deps.sh installs them): it fails there.
TEST_F(GitCommand, WhatAFailureMeansDoesNotChangeWithGitsLanguage) {
  struct Language {
    std::map<std::string, std::string> env;
    // What git says of a folder of no repository in this language.
    const char* none;
  };
  const Language languages[] = {
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, "Kein Git-Repository"},
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fr"}}, "ni aucun de ses"},
      // Without LANGUAGE: only the engine's own C locale keeps its
      // questions in the words it reads.
      {{{"LC_ALL", "de_DE.UTF-8"}}, "Kein Git-Repository"},
      {{{"LANG", "fr_FR.UTF-8"}}, "ni aucun de ses"},
  };
  fs::create_directories(dir_->path() / "plain");
  const fs::path unborn = dir_->path() / "unborn";
  test_git::make_unborn_repository(unborn);
  const fs::path detached = dir_->path() / "detached";
  test_git::make_changed_repository(detached);
  test_git::run(detached, {"checkout", "-q", "--detach"});
  // Where the file of HEAD's branch `x` would be lies the folder of `x/y`.
  const fs::path beside = dir_->path() / "beside";
  test_git::make_changed_repository(beside);
  test_git::run(beside, {"branch", "x/y"});
  test_git::run(beside, {"symbolic-ref", "HEAD", "refs/heads/x"});
  // git passes over an empty `.git` and finds none: only its words tell.
  const fs::path beneath_empty = dir_->path() / "shared" / "project";
  fs::create_directories(beneath_empty);
  fs::create_directories(dir_->path() / "shared" / ".git");
  const fs::path no_objects = dir_->path() / "no-objects";
  test_git::make_changed_repository(no_objects);
  fs::remove_all(no_objects / ".git" / "objects");
  const bool sandbox = support::find_program_on_path("bwrap").has_value();
  for (const auto& language : languages) {
    testing_support::EnvScope scope;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) scope.unset(name);
    for (const auto& [name, value] : language.env) scope.set(name, value);
    SCOPED_TRACE(support::join(std::vector<std::string>{language.env.begin()->first, language.env.begin()->second}, "="));
    support::Command speaks;
    speaks.argv = {"git", "log", "-1"};
    speaks.cwd = dir_->path() / "plain";
    const auto asked = run(speaks);
    ASSERT_NE(asked.err.find(language.none), std::string::npos) << "git does not speak this language here: "
                                                                << asked.err;
    struct Case {
      fs::path cwd;
      std::vector<std::string> args;
      Kind kind;
    };
    const Case cases[] = {
        {dir_->path() / "plain", {"diff"}, Kind::NoRepository},
        {dir_->path() / "plain", {"log", "-1"}, Kind::NoRepository},
        {beneath_empty, {"diff"}, Kind::NoRepository},
        {beneath_empty, {"log", "-1"}, Kind::NoRepository},
        {unborn, {"log", "--oneline", "-20"}, Kind::Unborn},
        {unborn, {"log", "main..HEAD"}, Kind::Unborn},
        {beside, {"log", "--oneline", "-20"}, Kind::Unborn},
        {beside, {"log", "main..HEAD"}, Kind::Unborn},
        {beside, {"shortlog", "-sn", "--no-merges", "-20", "HEAD"}, Kind::Unborn},
        {detached, {"log", "-1", "nowhere"}, Kind::Failed},
        {no_objects, {"diff"}, Kind::Failed},
        {no_objects, {"log", "-1"}, Kind::Failed},
    };
    for (const auto& c : cases) {
      for (const bool trusted : {true, false}) {
        if (!trusted && !sandbox) continue;
        SCOPED_TRACE(::testing::Message() << c.cwd.filename() << ": git " << support::join(c.args, " ")
                                          << (trusted ? " (trusted)" : " (untrusted)"));
        const auto read = read_in(c.cwd, c.args, trusted);
        ASSERT_TRUE(read.failure) << read.result.out;
        EXPECT_STREQ(kind_name(read.failure->kind), kind_name(c.kind)) << read.failure->said;
        // What the user reads is git's, in the user's language.
        if (c.kind == Kind::Failed && c.cwd == no_objects) {
          EXPECT_NE(read.failure->said.find(language.none), std::string::npos) << read.failure->said;
        }
      }
    }
  }
}

// A `.git` that holds anything of a repository is one git cannot read,
// never no repository: one whose `objects` or `refs` folder is gone, and
// one its user may not look into (root's, 0700, after a `sudo git init`;
// run here as a user that is not its owner). Only an empty `.git` is
// nothing, and git looks on above it.
TEST_F(GitCommand, ADotGitGitCannotReadIsARepositoryItCannotRead) {
  const bool root = ::geteuid() == 0;
  // Reachable by the user git runs as.
  ASSERT_EQ(::chmod(dir_->path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Kind kind;
    bool closed = false;  // git runs as a user who cannot look into `.git`
  };
  const Case cases[] = {
      {"objects gone", [](const fs::path& ws) { fs::remove_all(ws / ".git" / "objects"); }, Kind::Failed},
      {"refs gone", [](const fs::path& ws) { fs::remove_all(ws / ".git" / "refs"); }, Kind::Failed},
      {"only a HEAD",
       [](const fs::path& ws) {
         fs::remove_all(ws / ".git");
         fs::create_directories(ws / ".git");
         write(ws / ".git" / "HEAD", "ref: refs/heads/main\n");
       },
       Kind::Failed},
      {"closed to its user",
       [root](const fs::path& ws) {
         // Another user's folder: the workspace is the user's, its `.git`
         // root's and closed; a user's own closed to itself.
         if (root) {
           for (const auto& entry : fs::recursive_directory_iterator(ws)) {
             if (entry.path().filename() == ".git") continue;
             if (entry.path().string().find("/.git/") != std::string::npos) continue;
             ASSERT_EQ(::lchown(entry.path().c_str(), testing_support::kUnprivilegedId,
                                testing_support::kUnprivilegedId), 0);
           }
           ASSERT_EQ(::lchown(ws.c_str(), testing_support::kUnprivilegedId, testing_support::kUnprivilegedId), 0);
         }
         ASSERT_EQ(::chmod((ws / ".git").c_str(), root ? 0700 : 0), 0);
       },
       Kind::Failed, true},
      {"an empty .git",
       [](const fs::path& ws) {
         fs::remove_all(ws / ".git");
         fs::create_directories(ws / ".git");
       },
       Kind::NoRepository},
  };
  const bool sandbox = support::find_program_on_path("bwrap").has_value();
  int made = 0;
  for (const auto& c : cases) {
    for (const bool trusted : {true, false}) {
      if (!trusted && !sandbox) continue;
      SCOPED_TRACE(::testing::Message() << c.name << (trusted ? " (trusted)" : " (untrusted)"));
      // Above the workspace git's search ends, as it does in a shared
      // temporary folder with nothing above.
      const fs::path top = dir_->path() / ("top" + std::to_string(made++));
      const fs::path ws = top / "ws";
      test_git::make_changed_repository(ws);
      c.make(ws);
      ASSERT_FALSE(HasFatalFailure());
      testing_support::EnvScope ceiling;
      ceiling.set("GIT_CEILING_DIRECTORIES", top.string());
      for (const std::vector<std::string>& args : {std::vector<std::string>{"diff"}, {"log", "-1"},
                                                   {"status", "--short"}}) {
        SCOPED_TRACE(support::join(args, " "));
        const auto read_as_user = [&]() -> std::string {
          // Untrusted, git does not start where the configuration it would
          // read cannot be: that refusal says why.
          auto session = support::GitSession::for_command(ws, args, trusted);
          if (!session) return "refused: " + session.error().reason;
          const auto read = read_in(ws, args, trusted);
          if (!read.failure) return "succeeded: " + read.result.out;
          return std::string(kind_name(read.failure->kind)) + ": " + read.failure->said;
        };
        const auto answer = c.closed ? testing_support::run_unprivileged(read_as_user) : read_as_user();
        ASSERT_TRUE(answer);
        if (c.closed && !trusted && answer->starts_with("refused: ")) {
          EXPECT_NE(answer->find("Permission denied"), std::string::npos) << *answer;
          continue;
        }
        EXPECT_TRUE(answer->starts_with(std::string(kind_name(c.kind)) + ": ")) << *answer;
        if (c.kind == Kind::Failed) {
          EXPECT_GT(answer->size(), std::string(kind_name(c.kind)).size() + 2) << *answer;
        }
      }
    }
  }
}

// Untrusted, what lies beneath the folder is looked at through the folder
// the session holds: once its name leads elsewhere (the folder swapped for
// a link to a repository), what a failure means is still read in the held
// folder, where an empty `.git` is no repository.
TEST_F(GitCommand, AnUntrustedFailureIsReadInTheHeldFolderWhateverItsNameLeadsTo) {
  if (!support::find_program_on_path("bwrap")) GTEST_SKIP() << "untrusted git needs bwrap";
  const fs::path ws = dir_->path() / "ws";
  fs::create_directories(ws / ".git");
  const fs::path elsewhere = dir_->path() / "elsewhere";
  test_git::make_changed_repository(elsewhere);
  auto session = support::GitSession::for_command(ws, {"diff"}, false);
  ASSERT_TRUE(session) << session.error().reason;
  auto result = session->run({"diff"}, {.deadline = std::chrono::seconds{60}});
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_NE(result->exit_code, 0) << result->out;
  fs::rename(ws, dir_->path() / "moved");
  fs::create_directory_symlink(elsewhere, ws);
  const auto failure = session->read_failure({"diff"}, *result, std::nullopt);
  EXPECT_STREQ(kind_name(failure.kind), kind_name(Kind::NoRepository)) << failure.said;
}

// git's search stops at the file system it started on: a repository
// beyond that boundary is none for git, so none for the engine, unless
// GIT_DISCOVERY_ACROSS_FILESYSTEM lets git cross it.
TEST_F(GitCommand, NoRepositoryWhereGitsSearchStopsAtAFileSystemBoundary) {
  const fs::path outer = dir_->path() / "outer";
  test_git::make_changed_repository(outer);
  auto [disk, why] = testing_support::ScratchDisk::mount(outer / "disk", "tmpfs", "size=1m");
  if (!disk) GTEST_SKIP() << why;
  const fs::path folder = disk->path() / "sub";
  fs::create_directories(folder);
  for (const auto& args : std::vector<std::vector<std::string>>{{"diff"}, {"log", "-1"}}) {
    SCOPED_TRACE(support::join(args, " "));
    const auto read = read_in(folder, args, true);
    ASSERT_TRUE(read.failure) << read.result.out;
    EXPECT_STREQ(kind_name(read.failure->kind), kind_name(Kind::NoRepository)) << read.failure->said;
  }
  env_.set("GIT_DISCOVERY_ACROSS_FILESYSTEM", "1");
  const auto across = read_in(folder, {"log", "-1", "--format=%s"}, true);
  EXPECT_EQ(across.failure, std::nullopt) << across.result.err;
  EXPECT_EQ(across.result.out, "first\n");
}

// Trusted git, and every program it starts, inherits nothing of the
// engine's but its standard streams: not the held folder's descriptor
// either, by which it was started there.
TEST_F(GitCommand, TrustedGitAndWhatItStartsInheritOnlyTheStandardStreams) {
  auto door = support::Beneath::open(repo_);
  ASSERT_TRUE(door) << door.error().message;
  support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*door)));
  auto session = support::GitSession::open(repo_, {}, true);
  ASSERT_TRUE(session);
  // The alias's shell lists its own descriptors; the `:` after keeps it
  // from becoming `ls`, whose own listing holds one more.
  const std::vector<std::string> args{"-c", "alias.fds=!ls /proc/$$/fd; :", "fds"};
  auto listed = session->run(args, {.deadline = std::chrono::seconds{60}});
  support::hold_folder_on_thread(nullptr);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_EQ(listed->out, "0\n1\n2\n");
}
