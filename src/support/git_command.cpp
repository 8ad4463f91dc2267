#include "support/git_command.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/beneath.hpp"
#include "support/env.hpp"
#include "support/folder_sandbox.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

// git's own options that take their value as the next argument.
constexpr std::array<std::string_view, 6> kOptionsWithValue{"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                                            "--config-env"};

// Settings that start a program whatever the repository holds, each with the
// value that starts none. An empty credential.helper empties the list of
// helpers gathered so far; the command line is read last, so none is left.
// An editor of ":" is one git knows to skip.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kFixedOverrides{{
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.pager", "cat"},
    {"core.editor", ":"},
    {"sequence.editor", ":"},
    {"core.askPass", ""},
    {"core.sshCommand", "ssh"},
    {"credential.helper", ""},
    {"commit.gpgSign", "false"},
    {"tag.gpgSign", "false"},
    {"log.showSignature", "false"},
    {"gpg.program", "gpg"},
    {"protocol.ext.allow", "never"},
    // A remote on this machine is reached by starting the upload or receive
    // program the repository names for it, and the first one named wins
    // over any set later: such remotes are not reached at all.
    {"protocol.file.allow", "never"},
    {"submodule.recurse", "false"},
}};

// Variables of git's environment that would name a program for git to
// start, or a configuration file for it to read, past the guard's settings.
// tarvik's environment is no more the user's own than the workspace is (a
// loader of the workspace's .env or .envrc may have set any of them), so
// every git under the guard, and the listing that finds what to switch off,
// starts without them.
constexpr std::array<std::string_view, 14> kDroppedGitVariables{
    // `git config` with no file named reads this file alone: the listing
    // would miss drivers that every other git reads from the repository.
    "GIT_CONFIG",
    // Files read in place of the user's own, whose drivers the guard keeps;
    // one the workspace wrote could define any. Without them git reads the
    // user's usual files.
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    // Where git finds the user's global file (git/config) and attributes
    // beside ~/.gitconfig; pointed into the repository, the repository's
    // drivers would pass for the user's own.
    "XDG_CONFIG_HOME",
    // Programs, each of which wins over the setting the guard gives (or,
    // for SSH_ASKPASS, is tried when the guard's empty askpass is).
    "GIT_EXTERNAL_DIFF",
    "GIT_SSH_COMMAND",
    "GIT_SSH",
    "GIT_ASKPASS",
    "SSH_ASKPASS",
    "GIT_EDITOR",
    "GIT_SEQUENCE_EDITOR",
    // The folder git starts its own helper programs from (git-remote-https).
    "GIT_EXEC_PATH",
    // Hooks copied into a repository git creates.
    "GIT_TEMPLATE_DIR",
    // A list of protocols that replaces every protocol.*.allow setting:
    // "ext" would start any command the URL names.
    "GIT_ALLOW_PROTOCOL",
};

// Where git takes settings given on a command line from, read after all
// else; the guard goes at its end.
constexpr std::string_view kParametersVariable = "GIT_CONFIG_PARAMETERS";

// Linux refuses to start a program when one string of its environment,
// "NAME=value" and its terminating NUL, is longer than this.
constexpr std::size_t kMaxEnvironmentString = 128 * 1024;

void drop_git_variables(EnvChanges& env) {
  for (const auto name : kDroppedGitVariables) env.unset.emplace_back(name);
}

// Commands that may show a diff, and so run external diff and textconv
// drivers; told so on their command line too, where git then skips them
// without trying the switched-off program.
constexpr std::array<std::string_view, 4> kDiffCommands{"diff", "log", "show", "whatchanged"};

// Commands that only read the repository, run with the folder read-only;
// any other may change it (a commit, a merge) and gets the folder writable,
// still alone.
constexpr std::array<std::string_view, 14> kReadingCommands{
    "status", "diff",     "log",   "show",     "whatchanged", "shortlog", "rev-parse",
    "ls-files", "ls-tree", "cat-file", "rev-list", "describe",  "blame",    "grep"};

// The folder's sandbox around `command`, git there looking for no
// repository above the folder: the folders above are the sandbox's own
// empty ones, but a repository found there would not be the folder's.
Command confined(Command command, FolderSandbox sandbox, bool writable) {
  command.env.set["GIT_CEILING_DIRECTORIES"] = sandbox.folder.parent_path().string();
  sandbox.writable = writable;
  return in_folder_sandbox(command, sandbox);
}

// What git says, in the C locale, where the `.git` it found, or GIT_DIR,
// names no repository it can open.
constexpr std::string_view kNoRepository = "fatal: not a git repository";

// How long listing a repository's configuration may take.
constexpr std::chrono::seconds kConfigListingDeadline{10};

// A key naming a program that the repository may define under a name of its
// choosing, so that only its listing tells which to switch off, mapped to
// what starts none: "filter.<name>.clean|smudge|process",
// "merge.<name>.driver", "diff.<name>.command|textconv" and
// "diff.external". git gives section and key in lower case, the driver's
// name as written.
std::optional<std::string_view> program_key_neutral(std::string_view key) {
  if (key == "diff.external") return "";
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos || first == last) return std::nullopt;
  const std::string_view section = key.substr(0, first);
  const std::string_view name = key.substr(last + 1);
  if (section == "filter" && (name == "clean" || name == "smudge" || name == "process")) return "";
  if (section == "merge" && name == "driver") return "";
  if (section == "diff" && (name == "command" || name == "textconv")) return "";
  return std::nullopt;
}

// Where a value may come from something other than the user: the
// repository's own files, or the environment (GIT_CONFIG_COUNT and
// GIT_CONFIG_PARAMETERS, which git lists as "command"), which a loader of
// the workspace's .env or .envrc may have filled. A driver defined in
// either runs nothing; the user's own files (system, global) keep theirs.
bool is_workspace_scope(std::string_view scope) {
  return scope == "local" || scope == "worktree" || scope == "command";
}

// The fixed overrides, then each program key the repository (or the
// environment) sets mapped to what replaces it: the user's own value when
// the system or global configuration has one, else the value that starts
// nothing. Read with `git config`, which only reads files, in the
// environment the guarded git gets but for the guard itself, so it sees
// every value that git will.
struct Overrides {
  std::vector<std::pair<std::string, std::string>> settings;
  std::optional<std::string> work_tree;  // core.worktree, the last value read
};

tl::expected<Overrides, GitRefusal> repository_overrides(
    const fs::path& cwd, const std::vector<std::string>& git_options,
    const std::optional<std::string>& inherited_parameters, const FolderSandbox& sandbox) {
  Command command;
  command.argv = {"git", "--no-pager"};
  command.argv.insert(command.argv.end(), git_options.begin(), git_options.end());
  command.argv.insert(command.argv.end(), {"config", "--null", "--show-scope", "--list"});
  command.cwd = cwd;
  drop_git_variables(command.env);
  if (inherited_parameters) {
    command.env.set[std::string(kParametersVariable)] = *inherited_parameters;
  } else {
    command.env.unset.emplace_back(kParametersVariable);
  }
  // git's own words, which the answer is told by.
  command.env.set["LC_ALL"] = "C";
  command.env.unset.emplace_back("LANGUAGE");
  command = confined(std::move(command), sandbox, false);
  RunOptions options;
  options.out_limit = kGitConfigListingMaxBytes;
  options.err_limit = 4096;
  options.deadline = kConfigListingDeadline;
  auto listed = run_process(command, options);
  // Whatever keeps the engine from reading the whole listing keeps it from
  // knowing what to switch off, and git would still read the whole
  // configuration and start what it names.
  if (!listed) return tl::make_unexpected(GitRefusal{"git could not be started to read its configuration: " +
                                                     listed.error().message});
  if (listed->timed_out) {
    return tl::make_unexpected(GitRefusal{"reading its configuration took longer than 10 s"});
  }
  if (listed->out_truncated) {
    return tl::make_unexpected(GitRefusal{"its configuration is larger than 4 MiB"});
  }
  // A `.git` (or GIT_DIR) naming what the sandbox does not show: every git
  // started there stops at the same place before it reads any repository's
  // configuration, so there is nothing of a repository's to switch off, and
  // the command says what git says.
  if (listed->exit_code != 0 && listed->err.starts_with(kNoRepository)) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& [key, value] : kFixedOverrides) settings.emplace_back(key, value);
    return Overrides{std::move(settings), std::nullopt};
  }
  if (listed->exit_code != 0) {
    std::string said = listed->err.substr(0, listed->err.find('\n'));
    return tl::make_unexpected(
        GitRefusal{"git could not read its configuration" + (said.empty() ? std::string() : ": " + said)});
  }

  // Entries come as "<scope>\0<key>\n<value>\0" ("<key>\0" without a value).
  std::map<std::string, std::string> user_values;
  std::vector<std::pair<std::string, std::string_view>> repository_keys;
  std::optional<std::string> work_tree;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const auto scope_end = rest.find('\0');
    const auto entry_end = scope_end == std::string_view::npos ? scope_end : rest.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) {
      return tl::make_unexpected(GitRefusal{"its configuration listing ends in the middle of an entry"});
    }
    const std::string_view scope = rest.substr(0, scope_end);
    const std::string_view entry = rest.substr(scope_end + 1, entry_end - scope_end - 1);
    rest.remove_prefix(entry_end + 1);
    const auto newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    if (key == "core.worktree") {
      work_tree = newline == std::string_view::npos ? std::string() : std::string(entry.substr(newline + 1));
    }
    const auto neutral = program_key_neutral(key);
    if (!neutral) continue;
    if (is_workspace_scope(scope)) {
      repository_keys.emplace_back(std::string(key), *neutral);
    } else if (scope == "system" || scope == "global") {
      user_values[std::string(key)] = newline == std::string_view::npos ? "" : std::string(entry.substr(newline + 1));
    }
  }

  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& [key, value] : kFixedOverrides) settings.emplace_back(key, value);
  std::map<std::string, std::string> drivers;
  for (const auto& [key, neutral] : repository_keys) {
    const auto user = user_values.find(key);
    drivers[key] = user == user_values.end() ? std::string(neutral) : user->second;
    // A filter the repository marks required would otherwise fail every
    // command that meets it once its program is gone.
    if (key.starts_with("filter.")) drivers[key.substr(0, key.rfind('.')) + ".required"] = "false";
  }
  settings.insert(settings.end(), drivers.begin(), drivers.end());
  return Overrides{std::move(settings), std::move(work_tree)};
}

// The number of leading arguments that are git's own options.
std::size_t leading_options(const std::vector<std::string>& args) {
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with('-')) {
    const bool takes_value =
        std::find(kOptionsWithValue.begin(), kOptionsWithValue.end(), args[at]) != kOptionsWithValue.end();
    at += takes_value ? 2 : 1;
  }
  return std::min(at, args.size());
}

// `text` in git's single quotes: a quote inside becomes '\'' and a "!"
// '\!', as git itself writes its settings for the programs it starts.
std::string git_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// GIT_CONFIG_PARAMETERS for git under the guard: what the engine was started
// with, then the guard's settings as "'key'='value'" entries. git reads this
// variable after every configuration file and after GIT_CONFIG_COUNT and
// its pairs, so the guard, at its end, wins over all of them, and the
// user's own settings there and in GIT_CONFIG_COUNT still apply. The key is
// quoted apart from its value: a driver the repository named "x=y" keeps
// its whole name, where `-c key=value` would be cut at the first "=".
tl::expected<std::string, GitRefusal> guarded_parameters(
    const std::optional<std::string>& inherited, const std::vector<std::pair<std::string, std::string>>& settings) {
  // git refuses a leading space; the inherited value was read by git (the
  // listing) without complaint, so it ends where an entry may follow.
  std::string parameters = inherited.value_or("");
  for (const auto& [key, value] : settings) {
    if (!parameters.empty()) parameters += ' ';
    parameters += git_quoted(key) + "=" + git_quoted(value);
  }
  if (kParametersVariable.size() + 1 + parameters.size() >= kMaxEnvironmentString) {
    return tl::make_unexpected(
        GitRefusal{"its configuration names more programs than git's environment can switch off"});
  }
  return parameters;
}

void put_guard_in_environment(const GitGuard& guard, EnvChanges& env) {
  drop_git_variables(env);
  env.set[std::string(kParametersVariable)] = guard.config_parameters;
  // The pager and proxy named in the environment win over any configuration;
  // an empty proxy command is git's "none".
  env.set["GIT_PAGER"] = "cat";
  env.set["GIT_PROXY_COMMAND"] = "";
}

}  // namespace

tl::expected<GitGuard, GitRefusal> guard_git(const fs::path& cwd, const std::vector<std::string>& git_options,
                                             bool repository_trusted) {
  if (repository_trusted) return GitGuard{};
  FolderSandbox sandbox;
  // The folder as the turn holds it: the sandbox binds that very folder by
  // its descriptor, so a name swapped for a link since leads nowhere else.
  auto held = folder_descriptor(cwd);
  if (!held) return tl::make_unexpected(GitRefusal{"its folder cannot be opened: " + held.error().message});
  sandbox.held = std::make_shared<const UniqueFd>(std::move(*held));
  sandbox.folder = fs::absolute(cwd).lexically_normal();
  if (!sandbox.folder.has_filename() && sandbox.folder != sandbox.folder.root_path()) {
    sandbox.folder = sandbox.folder.parent_path();
  }
  // Without the sandbox nothing keeps git from following what `.git` points
  // at outside the folder.
  if (!find_program_on_path("bwrap")) {
    return tl::make_unexpected(GitRefusal{"bwrap is not installed, and git must not read outside this folder"});
  }
  // A git the user installed outside the system's folders is shown too.
  if (auto git = find_program_on_path("git"); git && !shown_by_folder_sandbox(*git)) {
    sandbox.programs.push_back(std::move(*git));
  }
  const auto inherited = env_raw(kParametersVariable);
  auto overrides = repository_overrides(cwd, git_options, inherited, sandbox);
  if (!overrides) return tl::make_unexpected(std::move(overrides.error()));
  auto parameters = guarded_parameters(inherited, overrides->settings);
  if (!parameters) return tl::make_unexpected(std::move(parameters.error()));
  return GitGuard{false, std::move(overrides->settings), std::move(*parameters), std::move(overrides->work_tree),
                  std::move(sandbox)};
}

Command git_command(const GitGuard& guard, const fs::path& cwd, const std::vector<std::string>& args) {
  Command command;
  command.cwd = cwd;
  command.argv = {"git"};
  if (guard.trusted) {
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    return command;
  }

  const std::size_t at = leading_options(args);
  command.argv.push_back("--no-pager");
  put_guard_in_environment(guard, command.env);
  command.argv.insert(command.argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));

  if (at < args.size()) {
    const std::string& name = args[at];
    std::vector<std::string> safety;
    if (std::find(kDiffCommands.begin(), kDiffCommands.end(), name) != kDiffCommands.end()) {
      safety = {"--no-ext-diff", "--no-textconv", "--ignore-submodules=all"};
    } else if (name == "status") {
      safety = {"--ignore-submodules=all"};
    }
    // After the caller's own options, so none of theirs undoes them, but
    // before a "--", after which git reads paths.
    const auto rest = args.begin() + static_cast<std::ptrdiff_t>(at) + 1;
    const auto paths = std::find(rest, args.end(), "--");
    command.argv.insert(command.argv.end(), args.begin() + static_cast<std::ptrdiff_t>(at), paths);
    command.argv.insert(command.argv.end(), safety.begin(), safety.end());
    command.argv.insert(command.argv.end(), paths, args.end());
  }
  const bool reads_only =
      at == args.size() || std::find(kReadingCommands.begin(), kReadingCommands.end(), args[at]) != kReadingCommands.end();
  return confined(std::move(command), guard.sandbox, !reads_only);
}

tl::expected<Command, GitRefusal> git_command(const fs::path& cwd, const std::vector<std::string>& args,
                                              bool repository_trusted) {
  const auto options_end = args.begin() + static_cast<std::ptrdiff_t>(leading_options(args));
  const std::vector<std::string> git_options(args.begin(), options_end);
  auto guard = guard_git(cwd, git_options, repository_trusted);
  if (!guard) return tl::make_unexpected(std::move(guard.error()));
  return git_command(*guard, cwd, args);
}

void protect_git_environment(const GitGuard& guard, Command& command) {
  if (guard.trusted) return;
  put_guard_in_environment(guard, command.env);
}

bool may_be_git_repository(const fs::path& cwd, const std::optional<std::string>& git_dir) {
  if (git_dir) return true;
  // git looks from the folder it is started in as the system names it, so
  // a link in `cwd` is followed first, then the folders above are tried.
  std::error_code ec;
  fs::path dir = fs::canonical(cwd, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  for (;;) {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return true;
    if (dir == dir.parent_path()) return false;
    dir = dir.parent_path();
  }
}

}  // namespace support
