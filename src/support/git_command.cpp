#include "support/git_command.hpp"

#include <sys/random.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/beneath.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"
#include "support/thread_pool.hpp"
#include "support/utf8.hpp"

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

// Variables of the engine's environment that git in the sandbox is given:
// its locale, where programs are, whose home it is (git looks for the
// user's files there, which the sandbox does not show, and is quiet when
// they are missing) and who commits. The engine's keys and everything else
// stay out: nothing in the sandbox needs them.
constexpr std::array<std::string_view, 8> kSandboxVariables{"PATH", "HOME",    "LANG",  "LANGUAGE",
                                                            "TZ",   "USER", "LOGNAME", "EMAIL"};

bool is_dropped_git_variable(std::string_view name) {
  return std::find(kDroppedGitVariables.begin(), kDroppedGitVariables.end(), name) != kDroppedGitVariables.end();
}

// The whole environment git starts with in `sandbox`: the variables above,
// the user's own git variables (GIT_DIR, GIT_CONFIG_COUNT and its pairs,
// the author's name...) but those the guard drops and the settings it
// gives per command, and git there looking for no repository above the
// folder: the folders above are the sandbox's own empty ones, but a
// repository found there would not be the folder's.
std::map<std::string, std::string> sandbox_environment(const FolderSandbox& sandbox) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : env_snapshot()) {
    const bool kept =
        std::find(kSandboxVariables.begin(), kSandboxVariables.end(), name) != kSandboxVariables.end() ||
        name.starts_with("LC_") ||
        (name.starts_with("GIT_") && !is_dropped_git_variable(name) && name != kParametersVariable);
    if (kept) out[name] = std::move(value);
  }
  out["GIT_CEILING_DIRECTORIES"] = sandbox.folder.parent_path().string();
  return out;
}

// The folder's sandbox around `command`, with `sandbox_environment` and
// `command`'s own changes to it as its whole environment.
Command confined(Command command, FolderSandbox sandbox, bool writable) {
  EnvChanges env;
  env.replace = true;
  env.set = sandbox_environment(sandbox);
  for (const auto& name : command.env.unset) env.set.erase(name);
  for (auto& [name, value] : command.env.set) env.set[name] = std::move(value);
  command.env = std::move(env);
  sandbox.writable = writable;
  return in_folder_sandbox(command, sandbox);
}

// What git says, in the C locale, where the `.git` it found, or GIT_DIR,
// names no repository it can open.
constexpr std::string_view kNoRepository = "fatal: not a git repository";

// How long listing a repository's configuration may take, in milliseconds.
std::atomic<long long> g_listing_deadline_ms{10'000};

std::string deadline_text(std::chrono::milliseconds deadline) {
  if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
  return std::to_string(deadline.count()) + " ms";
}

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

// The fixed overrides alone: what a repository that names no program gets.
Overrides fixed_overrides() {
  Overrides out;
  for (const auto& [key, value] : kFixedOverrides) out.settings.emplace_back(key, value);
  return out;
}

// `git config --list` for git's own leading options `git_options`, in the
// environment the guarded git gets but for the guard itself, so it lists
// every value that git will read.
Command listing_command(const std::vector<std::string>& git_options,
                        const std::optional<std::string>& inherited_parameters) {
  Command command;
  command.argv = {"git", "--no-pager"};
  command.argv.insert(command.argv.end(), git_options.begin(), git_options.end());
  command.argv.insert(command.argv.end(), {"config", "--null", "--show-scope", "--list"});
  drop_git_variables(command.env);
  if (inherited_parameters) {
    command.env.set[std::string(kParametersVariable)] = *inherited_parameters;
  } else {
    command.env.unset.emplace_back(kParametersVariable);
  }
  // git's own words, which the answer is told by.
  command.env.set["LC_ALL"] = "C";
  command.env.unset.emplace_back("LANGUAGE");
  return command;
}

RunOptions listing_options() {
  RunOptions options;
  options.out_limit = kGitConfigListingMaxBytes;
  options.err_limit = 4096;
  options.deadline = git_config_listing_deadline();
  return options;
}

// What the listing `listed` says to switch off.
tl::expected<Overrides, GitRefusal> repository_overrides(const tl::expected<ProcessResult, ProcessError>& listed) {
  // Whatever keeps the engine from reading the whole listing keeps it from
  // knowing what to switch off, and git would still read the whole
  // configuration and start what it names.
  if (!listed) return tl::make_unexpected(GitRefusal{"git could not be started to read its configuration: " +
                                                     listed.error().message});
  if (listed->timed_out) {
    return tl::make_unexpected(
        GitRefusal{"reading its configuration took longer than " + deadline_text(git_config_listing_deadline())});
  }
  if (listed->out_truncated) {
    return tl::make_unexpected(GitRefusal{"its configuration is larger than 4 MiB"});
  }
  // A `.git` (or GIT_DIR) naming what the sandbox does not show: every git
  // started there stops at the same place before it reads any repository's
  // configuration, so there is nothing of a repository's to switch off, and
  // the command says what git says.
  if (listed->exit_code != 0 && listed->err.starts_with(kNoRepository)) return fixed_overrides();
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

  Overrides out = fixed_overrides();
  std::map<std::string, std::string> drivers;
  for (const auto& [key, neutral] : repository_keys) {
    const auto user = user_values.find(key);
    drivers[key] = user == user_values.end() ? std::string(neutral) : user->second;
    // A filter the repository marks required would otherwise fail every
    // command that meets it once its program is gone.
    if (key.starts_with("filter.")) drivers[key.substr(0, key.rfind('.')) + ".required"] = "false";
  }
  out.settings.insert(out.settings.end(), drivers.begin(), drivers.end());
  out.work_tree = std::move(work_tree);
  return out;
}

// Words of which a section of the configuration that the listing must see
// is named: a program the guard finds only by its name (filter, diff and
// merge drivers, diff.external), another file to read (include, includeIf)
// or a work tree elsewhere (core.worktree; extensions.worktreeConfig, which
// reads config.worktree too). git takes a section's name letter for letter
// but for case: no escape or continuation can spell one otherwise.
constexpr std::array<std::string_view, 5> kListedWords{"filter", "diff", "merge", "include", "worktree"};

// The most of `.git/config` read to see that it names none of them.
constexpr std::size_t kPlainConfigMaxBytes = 64 * 1024;

// Whether the listing would find nothing but what the fixed overrides
// switch off, so that it need not run: no options of git's own, nothing in
// git's environment that adds settings (GIT_CONFIG_COUNT and its pairs, an
// inherited GIT_CONFIG_PARAMETERS) or names the repository elsewhere
// (GIT_DIR, GIT_COMMON_DIR, GIT_WORK_TREE), the folder's own `.git` a
// folder of its own (not a file naming another, nor a worktree's
// `commondir`) whose `config` is small and holds none of `kListedWords` in
// any case, and the folder itself no repository git could take in its
// place (no HEAD of its own). The user's own files (system, global) keep their drivers either
// way. Anything else, or anything that cannot be read, is listed.
bool listing_finds_nothing(const Beneath& folder, const std::vector<std::string>& git_options,
                           const std::map<std::string, std::string>& environment) {
  if (!git_options.empty() || env_raw(kParametersVariable)) return false;
  for (const auto& [name, value] : environment) {
    const bool adds_settings = name.starts_with("GIT_CONFIG") && name != "GIT_CONFIG_NOSYSTEM";
    const bool moves_repository = name == "GIT_DIR" || name == "GIT_COMMON_DIR" || name == "GIT_WORK_TREE";
    if (adds_settings || moves_repository) return false;
  }
  auto common = folder.identity(".git/commondir");
  if (!common || *common) return false;
  // A `.git` git cannot open (its HEAD missing or spoilt) is passed over for
  // the folder itself where that holds a HEAD: git then reads the folder's
  // own `config`. A link there counts whatever it names: git takes a
  // dangling one into refs/ for a HEAD.
  auto own = folder.descriptor();
  if (!own) return false;
  struct stat head {};
  if (::fstatat(own->get(), "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  auto config = folder.read_prefix(".git/config", kPlainConfigMaxBytes);
  if (!config || !*config || (*config)->truncated) return false;
  std::string text = std::move((*config)->bytes);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::none_of(kListedWords.begin(), kListedWords.end(),
                      [&text](std::string_view word) { return text.find(word) != std::string::npos; });
}

// Why git must not start in the folder `folder` opened, found without
// starting anything: a `.git/config` of its own that is not a regular file
// (a named pipe, a device, a link out of the folder). git would wait on it,
// or read what the engine cannot judge, for as long as it is let run.
std::optional<GitRefusal> unreadable_configuration(const Beneath& folder) {
  auto config = folder.open_file(".git/config", O_PATH);
  if (!config) {
    const int code = config.error().code;
    if (code == ENOENT || code == ENOTDIR) return std::nullopt;
    return GitRefusal{"its configuration (.git/config) cannot be opened in its folder: " + config.error().message};
  }
  struct stat st {};
  if (::fstat(config->get(), &st) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
  return GitRefusal{"its configuration (.git/config) is not a regular file"};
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

// `git <args>` under the untrusted `guard`, as it runs inside the folder's
// sandbox: the guard's options and environment changes, no sandbox yet.
Command guarded_git(const GitGuard& guard, const std::vector<std::string>& args) {
  Command command;
  command.argv = {"git"};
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
  return command;
}

// ---- The sandbox's driver ----
//
// One shell in the sandbox runs the engine's commands one after another.
// It reads a line at a time from its standard input (the shell's own
// `read` takes no byte past the line's end, so what follows is left for
// the next reader):
//   "input <n>" and then n bytes: the next command's standard input, kept
//               in the sandbox's /tmp (`head -c` takes exactly n bytes);
//   "run <words>": the words, each quoted as the shell reads them, run
//               with the input kept before, or /dev/null (a command with
//               changes to the environment of its own comes as one
//               subshell);
//   "env <words>": changes to the environment of every later command (the
//               guard's, sent once: the shell reads a line a byte at a
//               time, and the guard's settings are most of a command's).
// After each command it writes "\n<mark> <status>\n" to its standard
// output and "\n<mark>\n" to its standard error, where <mark> is a random
// text the engine chose when it started the shell: nothing in the
// repository can know it, so nothing git prints can end an answer early.
// Anything else, or the end of its input, ends the shell and the sandbox.
constexpr std::string_view kDriverScript = R"(m=$1
nl='
'
while IFS= read -r line; do
  case $line in
    'input '*) PATH=/usr/bin:/bin head -c "${line#input }" >/tmp/input || exit 1; i=/tmp/input ;;
    'run '*) eval "${line#run }" <"${i:-/dev/null}"; s=$?; i=
      printf '\n%s %s\n' "$m" "$s"; printf '\n%s\n' "$m" >&2 ;;
    'env '*) eval "${line#env }" || exit 3 ;;
    *) exit 2 ;;
  esac
done
)";

// `text` as one word of the driver's shell, on one line: in single quotes,
// a quote inside as '\'' and a newline as the driver's "$nl".
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '\n') {
      out += "'\"$nl\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// "unset ...; export ...; " for the changes `env`; empty when none.
std::string environment_words(const EnvChanges& env) {
  std::string words;
  if (!env.unset.empty()) {
    words += "unset";
    for (const auto& name : env.unset) words += " " + shell_word(name);
    words += "; ";
  }
  if (!env.set.empty()) {
    words += "export";
    for (const auto& [name, value] : env.set) words += " " + shell_word(name + "=" + value);
    words += "; ";
  }
  return words;
}

// The driver's line that runs `command` (its argv and its changes to the
// sandbox's environment): with changes, in a subshell of its own, which
// they end with; without, as a plain command, which the shell starts with
// vfork rather than copying itself first.
std::string driver_line(const Command& command) {
  const std::string changes = environment_words(command.env);
  std::string line = changes.empty() ? "run" : "run (" + changes + "exec";
  for (const auto& word : command.argv) line += " " + shell_word(word);
  line += changes.empty() ? "\n" : ")\n";
  return line;
}

// 128 random bits in hex: the mark that ends the driver's answers.
std::optional<std::string> random_mark() {
  unsigned char bytes[16];
  std::size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    have += static_cast<std::size_t>(got);
  }
  std::string out;
  for (const unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// One stream of the driver's answers: what comes before `end` is the
// command's, kept up to `limit` bytes (the rest is read and dropped); with
// `with_status` the mark is followed by the command's status and a
// newline. Holds no more than the limit and the mark's length.
class AnswerReader {
 public:
  AnswerReader(std::string end, bool with_status, std::size_t limit)
      : end_(std::move(end)), with_status_(with_status), limit_(limit) {}

  // Takes the next bytes; true once the answer is whole.
  bool feed(std::string_view bytes) {
    if (done_) return true;
    pending_ += bytes;
    if (!found_) {
      const auto at = pending_.find(end_);
      if (at == std::string::npos) {
        // The last bytes may begin the mark.
        const std::size_t held = std::min(pending_.size(), end_.size() - 1);
        keep(std::string_view(pending_).substr(0, pending_.size() - held));
        pending_.erase(0, pending_.size() - held);
        return false;
      }
      keep(std::string_view(pending_).substr(0, at));
      pending_.erase(0, at + end_.size());
      found_ = true;
    }
    if (!with_status_) return done_ = true;
    const auto newline = pending_.find('\n');
    if (newline == std::string::npos) return false;
    int code = 0;
    const std::string_view digits = std::string_view(pending_).substr(0, newline);
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (parsed.ec == std::errc() && parsed.ptr == digits.data() + digits.size()) status_ = code;
    return done_ = true;
  }

  // The stream ended without the mark: what it held back is the command's
  // too.
  void flush() {
    if (found_) return;
    keep(pending_);
    pending_.clear();
  }

  bool done() const { return done_; }
  std::string& text() { return text_; }
  bool truncated() const { return truncated_; }
  std::optional<int> status() const { return status_; }

 private:
  void keep(std::string_view bytes) {
    const std::size_t room = limit_ - std::min(limit_, text_.size());
    if (bytes.size() > room) truncated_ = true;
    text_.append(bytes.substr(0, room));
  }

  std::string end_;
  bool with_status_;
  std::size_t limit_;
  std::string pending_;
  std::string text_;
  bool truncated_ = false;
  bool found_ = false;
  bool done_ = false;
  std::optional<int> status_;
};

}  // namespace

bool git_changes_repository(const std::vector<std::string>& args) {
  const std::size_t at = leading_options(args);
  return at < args.size() && std::find(kReadingCommands.begin(), kReadingCommands.end(), args[at]) ==
                                 kReadingCommands.end();
}

namespace {

// What of the engine's environment a sandbox opened for `sandbox` starts
// git with, as one text: the sandbox's environment, the settings inherited
// for the guard, and which bwrap and git are found.
std::string environment_key(const FolderSandbox& sandbox) {
  std::string key;
  const auto add = [&key](const std::optional<std::string>& value) {
    key += value ? "+" + *value : "-";
    key += '\0';
  };
  for (const auto& [name, value] : sandbox_environment(sandbox)) add(name + "=" + value);
  add(env_raw(kParametersVariable));
  for (const char* program : {"bwrap", "git"}) {
    const auto found = find_program_on_path(program);
    add(found ? std::optional<std::string>(found->string()) : std::nullopt);
  }
  return key;
}

}  // namespace

struct GitSession::Sandboxed {
  Child shell;
  std::string mark;
  std::string environment_key;  // as it was when the sandbox started
  bool ended = false;  // by a deadline, a cancel, or on its own
  // Sent before the next command: the guard's environment for it and every
  // command after, once the listing has made the guard.
  std::string environment;
};

GitSession::GitSession(GitGuard guard, fs::path cwd, std::unique_ptr<Sandboxed> sandboxed,
                       std::shared_ptr<const Beneath> door)
    : guard_(std::move(guard)), cwd_(std::move(cwd)), sandboxed_(std::move(sandboxed)), door_(std::move(door)) {}
GitSession::GitSession(GitSession&&) noexcept = default;
GitSession& GitSession::operator=(GitSession&&) noexcept = default;

GitSession::~GitSession() {
  if (!sandboxed_ || sandboxed_->ended) return;
  // At the end of its input the shell ends, and the sandbox with it; the
  // namespaces take a while to go, which the caller, with its answers, has
  // no need to wait for: the pool waits, and stops a shell that lingers.
  sandboxed_->shell.close_stdin();
  auto shell = std::make_shared<Child>(std::move(sandboxed_->shell));
  const auto end = [shell] {
    if (!shell->wait_for(std::chrono::milliseconds{500})) shell->terminate(std::chrono::milliseconds{500});
  };
  if (!git_sessions_pool().submit(end)) end();
}

bool GitSession::fits_environment() const {
  return !sandboxed_ || sandboxed_->environment_key == environment_key(guard_.sandbox);
}

std::string git_session_environment(const fs::path& cwd) {
  FolderSandbox sandbox;
  sandbox.folder = fs::absolute(cwd).lexically_normal();
  if (!sandbox.folder.has_filename() && sandbox.folder != sandbox.folder.root_path()) {
    sandbox.folder = sandbox.folder.parent_path();
  }
  return environment_key(sandbox);
}

std::chrono::milliseconds git_config_listing_deadline() {
  return std::chrono::milliseconds{g_listing_deadline_ms.load(std::memory_order_relaxed)};
}

void set_git_config_listing_deadline(std::chrono::milliseconds deadline) {
  g_listing_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

ThreadPool& git_sessions_pool() {
  // Two workers: starting the process's shared pool, sixteen of them, would
  // cost a command-line turn more than the sandbox it opens early. Never
  // destroyed, so a session ended as the process exits still finds it.
  static auto* pool = new ThreadPool(2);
  return *pool;
}

tl::expected<GitSession, GitRefusal> GitSession::open(const fs::path& cwd, const std::vector<std::string>& git_options,
                                                      bool repository_trusted, bool writable) {
  if (repository_trusted) return GitSession(GitGuard{}, cwd, nullptr);
  FolderSandbox sandbox;
  // The folder as the turn holds it: the sandbox binds that very folder by
  // its descriptor, so a name swapped for a link since leads nowhere else.
  auto door = Beneath::open(cwd);
  if (!door) return tl::make_unexpected(GitRefusal{"its folder cannot be opened: " + door.error().message});
  auto held = door->descriptor();
  if (!held) return tl::make_unexpected(GitRefusal{"its folder cannot be opened: " + held.error().message});
  sandbox.held = std::make_shared<const UniqueFd>(std::move(*held));
  sandbox.folder = fs::absolute(cwd).lexically_normal();
  if (!sandbox.folder.has_filename() && sandbox.folder != sandbox.folder.root_path()) {
    sandbox.folder = sandbox.folder.parent_path();
  }
  if (auto refusal = unreadable_configuration(*door)) return tl::make_unexpected(std::move(*refusal));
  // Without the sandbox nothing keeps git from following what `.git` points
  // at outside the folder.
  if (!find_program_on_path("bwrap")) {
    return tl::make_unexpected(GitRefusal{"bwrap is not installed, and git must not read outside this folder"});
  }
  // A git the user installed outside the system's folders is shown too.
  if (auto git = find_program_on_path("git"); git && !shown_by_folder_sandbox(*git)) {
    sandbox.programs.push_back(std::move(*git));
  }
  auto mark = random_mark();
  if (!mark) return tl::make_unexpected(GitRefusal{"git could not be started to read its configuration: no random"});
  Command shell;
  // The system's own shell, and its `head` below: PATH names the user's
  // folders, which the sandbox does not show but for git.
  shell.argv = {"/bin/sh", "-c", std::string(kDriverScript), "sh", *mark};
  GitGuard guard;
  guard.trusted = false;
  // Where the listing would find nothing, the guard is the fixed overrides,
  // known now: the shell starts with it, and the shell's own `:` (no
  // program started) stands for the listing, an empty one that still tells
  // that the sandbox was made, or what bwrap said when it was not.
  const auto inherited = env_raw(kParametersVariable);
  const bool listed = !listing_finds_nothing(*door, git_options, sandbox_environment(sandbox));
  if (!listed) {
    guard.settings = fixed_overrides().settings;
    auto parameters = guarded_parameters(inherited, guard.settings);
    if (!parameters) return tl::make_unexpected(std::move(parameters.error()));
    guard.config_parameters = std::move(*parameters);
    put_guard_in_environment(guard, shell.env);
  }
  // What the sandbox is started with, taken from the same environment.
  std::string started_with = environment_key(sandbox);
  shell = confined(std::move(shell), sandbox, writable);
  auto child = Child::spawn(shell);
  if (!child) {
    return tl::make_unexpected(
        GitRefusal{"git could not be started to read its configuration: " + child.error().message});
  }
  sandbox.writable = writable;
  guard.sandbox = std::move(sandbox);
  auto sandboxed = std::make_unique<Sandboxed>(Sandboxed{std::move(*child), std::move(*mark)});
  sandboxed->environment_key = std::move(started_with);
  GitSession session(std::move(guard), cwd, std::move(sandboxed),
                     std::make_shared<const Beneath>(std::move(*door)));

  Command nothing_to_list;
  nothing_to_list.argv = {":"};
  auto overrides = repository_overrides(
      session.run_inside(listed ? listing_command(git_options, inherited) : nothing_to_list, listing_options()));
  if (!overrides) return tl::make_unexpected(std::move(overrides.error()));
  if (!listed) return session;
  auto parameters = guarded_parameters(inherited, overrides->settings);
  if (!parameters) return tl::make_unexpected(std::move(parameters.error()));
  session.guard_.settings = std::move(overrides->settings);
  session.guard_.config_parameters = std::move(*parameters);
  session.guard_.work_tree = std::move(overrides->work_tree);
  EnvChanges guarded;
  put_guard_in_environment(session.guard_, guarded);
  session.sandboxed_->environment = "env " + environment_words(guarded) + "\n";
  return session;
}

tl::expected<ProcessResult, ProcessError> GitSession::run(const std::vector<std::string>& args,
                                                          const RunOptions& options) {
  // Trusted, git is the user's own: started in the held folder by its
  // descriptor, with the user's environment and nothing added. What it, or a
  // hook it starts, does with names from then on is its own, as it would be
  // for the user's git; nothing the engine adds may outlive the command.
  if (guard_.trusted) return run_process(git_command(guard_, cwd_, args), options);
  // The guard's environment went to the sandbox's shell once.
  Command command = guarded_git(guard_, args);
  command.env = {};
  return run_inside(command, options);
}

tl::expected<ProcessResult, ProcessError> GitSession::run_inside(const Command& command, const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  if (!sandboxed_ || sandboxed_->ended) return tl::make_unexpected(ProcessError{"git's sandbox has ended"});
  Sandboxed& box = *sandboxed_;
  const auto started = Clock::now();
  const auto until = options.deadline ? started + *options.deadline : Clock::time_point::max();
  const auto left = [&] {
    return std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(until - Clock::now()));
  };
  ProcessResult result;
  const auto finish = [&] {
    result.duration_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    return result;
  };
  // The sandbox goes with a command that does not end in time: nothing
  // else waits on it.
  const auto stop = [&] {
    box.ended = true;
    box.shell.terminate(options.grace);
    return finish();
  };

  constexpr auto kUnbounded = std::numeric_limits<std::size_t>::max();
  AnswerReader out("\n" + box.mark + " ", true, options.out_limit.value_or(kUnbounded));
  AnswerReader err("\n" + box.mark + "\n", false, options.err_limit.value_or(kUnbounded));
  std::string request = std::exchange(box.environment, std::string());
  if (options.input) request += "input " + std::to_string(options.input->size()) + "\n" + *options.input;
  request += driver_line(command);
  const auto written = options.deadline ? box.shell.write_all(request, left()) : box.shell.write_all(request);
  if (!written && Clock::now() >= until) {
    result.timed_out = true;
    return stop();
  }
  // A sandbox that stopped taking commands has ended (bwrap could not make
  // it, say): what it said is read below.
  bool closed = !written;
  while (!closed && (!out.done() || !err.done())) {
    if (Clock::now() >= until) {
      result.timed_out = true;
      return stop();
    }
    if (options.cancel && options.cancel()) {
      result.cancelled = true;
      return stop();
    }
    milliseconds wait = options.deadline ? left() : milliseconds{1000};
    if (options.cancel) wait = std::min(wait, milliseconds{20});
    auto got = box.shell.read_some(wait);
    if (!got) {
      box.ended = true;
      box.shell.terminate(options.grace);
      return tl::make_unexpected(std::move(got.error()));
    }
    out.feed(got->out);
    err.feed(got->err);
    if ((got->out_closed && !out.done()) || (got->err_closed && !err.done())) {
      closed = true;
      break;
    }
  }
  if (closed) {
    out.flush();
    err.flush();
  }
  result.out = std::move(out.text());
  result.err = std::move(err.text());
  result.out_truncated = out.truncated();
  result.err_truncated = err.truncated();
  if (!closed) {
    result.exit_code = out.status();
    return finish();
  }
  // The sandbox ended before the command's answer did: bwrap could not
  // make it, or what ran there was killed. What it said before it ended is
  // the answer, its status the command's.
  box.ended = true;
  for (const auto give_up = Clock::now() + options.grace; Clock::now() < give_up;) {
    auto got = box.shell.read_some(milliseconds{50});
    if (!got) break;
    const std::size_t room = options.err_limit.value_or(kUnbounded) - std::min(options.err_limit.value_or(kUnbounded), result.err.size());
    result.err += got->err.substr(0, room);
    if (got->out_closed && got->err_closed) break;
  }
  const auto status = box.shell.wait_for(options.grace);
  const ExitStatus ended = status ? *status : box.shell.terminate(options.grace);
  result.exit_code = ended.code;
  result.signal = ended.signal;
  if (!result.exit_code && !result.signal) result.exit_code = -1;
  return finish();
}

tl::expected<GitGuard, GitRefusal> guard_git(const fs::path& cwd, const std::vector<std::string>& git_options,
                                             bool repository_trusted) {
  auto session = GitSession::open(cwd, git_options, repository_trusted);
  if (!session) return tl::make_unexpected(std::move(session.error()));
  return session->guard();
}

Command git_command(const GitGuard& guard, const fs::path& cwd, const std::vector<std::string>& args) {
  if (guard.trusted) {
    Command command;
    // A trusted repository's git runs in the folder held, never by a name
    // that may lead elsewhere by now; one that cannot be opened stays named,
    // and the process starter says why it does not start there.
    if (!start_in(command, cwd)) command.cwd = cwd;
    // As the user's own git: no descriptor of the engine's, the folder's
    // included, reaches it or what it starts (hooks, drivers).
    command.pass_folder = false;
    command.argv = {"git"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    return command;
  }
  Command command = guarded_git(guard, args);
  command.cwd = cwd;
  return confined(std::move(command), guard.sandbox, git_changes_repository(args));
}

tl::expected<GitSession, GitRefusal> GitSession::for_command(const fs::path& cwd, const std::vector<std::string>& args,
                                                             bool repository_trusted) {
  const auto options_end = args.begin() + static_cast<std::ptrdiff_t>(leading_options(args));
  return open(cwd, std::vector<std::string>(args.begin(), options_end), repository_trusted,
              git_changes_repository(args));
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

namespace {

// What a folder git's search went through is looked at by. Untrusted: the
// session's held folder, with paths relative to it, and no link followed
// out of it nor at the last name (git there sees nothing else, whatever
// the folder's name leads to by now). Trusted: names, as the user's own git
// looks at them.
class SearchLooks {
 public:
  explicit SearchLooks(const Beneath* door) : door_(door) {}

  bool held() const { return door_ != nullptr; }

  // The folder `dir` opened to look in, or the errno.
  tl::expected<UniqueFd, int> open_folder(const fs::path& dir) const {
    if (door_ && dir.empty()) return reopen(::openat(door_->fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (door_) {
      auto opened = door_->open_file(dir, O_PATH | O_DIRECTORY);
      if (!opened) return tl::make_unexpected(opened.error().code);
      return std::move(*opened);
    }
    return reopen(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  // Whether `name` in the folder `dir` (from `open_folder`) is there, a link
  // included: nothing where it is not, the errno where that cannot be told.
  enum class Presence { Absent, Present, Unknown };
  static Presence presence(const UniqueFd& dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
    return errno == ENOENT || errno == ENOTDIR ? Presence::Absent : Presence::Unknown;
  }

  // Whether `name` in `dir` holds anything of a repository: it is there and
  // is not an empty folder or an empty file. What cannot be opened or listed
  // (a folder git may not look into, a link out of the held folder) holds
  // what git could not read.
  bool holds_anything(const UniqueFd& dir, const char* name) const {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (door_ ? O_NOFOLLOW : 0);
    const int fd = ::openat(dir.get(), name, flags);
    if (fd < 0) {
      if (errno != ENOENT) return true;
      // A link that leads nowhere is still a `.git` someone made, one git
      // cannot read: only nothing at all at that name is none.
      struct stat st {};
      return ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    UniqueFd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    if (S_ISREG(st.st_mode)) return st.st_size > 0;
    if (!S_ISDIR(st.st_mode)) return true;
    DIR* stream = ::fdopendir(opened.release());
    if (!stream) return true;
    bool any = false;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") {
        any = true;
        break;
      }
    }
    const bool unreadable = !any && errno != 0;
    ::closedir(stream);
    return any || unreadable;
  }

 private:
  static tl::expected<UniqueFd, int> reopen(int fd) {
    if (fd < 0) return tl::make_unexpected(errno);
    return UniqueFd(fd);
  }

  const Beneath* door_;
};

// The folders git's search goes through from `folder`, in order, as the
// looks of `looks` name them: untrusted, relative to the held folder (the
// empty path is the held folder itself, where git's search ends); trusted,
// absolute, up to the root, never into a ceiling nor into `mount_point`,
// the first folder of another file system. git looks from the folder as
// the system names it, so a link in `folder` is followed first. None where
// the way cannot be told (a name that leads out of the held folder).
std::optional<std::vector<fs::path>> search_path(const SearchLooks& looks, const Beneath* door,
                                                 const fs::path& folder, const std::optional<fs::path>& mount_point,
                                                 const std::vector<fs::path>& ceilings) {
  std::vector<fs::path> out;
  if (looks.held()) {
    const auto relative = door->relative(folder);
    if (!relative) return std::nullopt;
    fs::path resolved;
    if (!relative->empty()) {
      auto target = door->target(*relative);
      if (!target) return std::nullopt;
      resolved = std::move(*target);
    }
    for (fs::path dir = resolved.lexically_normal();; dir = dir.parent_path()) {
      if (dir == ".") dir.clear();
      out.push_back(dir);
      if (dir.empty()) return out;
    }
  }
  std::error_code ec;
  fs::path dir = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    out.push_back(dir);
    if (dir == dir.parent_path()) return out;
    dir = dir.parent_path();
    if (mount_point && dir == *mount_point) return out;
    if (std::find(ceilings.begin(), ceilings.end(), dir) != ceilings.end()) return out;
  }
}

// Whether git, looking for a repository from `dir`, could take `dir` itself
// for one: it holds a HEAD (a bare repository, or the git directory).
bool holds_head(const fs::path& dir) {
  struct stat st {};
  return ::lstat((dir / "HEAD").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Whether a `.git`, or a folder git could take for a bare repository, lies
// in `folder` or a folder above it, up to the root. git looks from the
// folder as the system names it, so a link in `folder` is followed first,
// then the folders above are tried. Where it can't tell (a folder it may
// not look into) it says there may be.
bool git_on_the_way_up(const fs::path& folder) {
  std::error_code ec;
  fs::path dir = fs::canonical(folder, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
  for (;;) {
    struct stat st {};
    if (::lstat((dir / ".git").c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return true;
    if (holds_head(dir)) return true;
    if (dir == dir.parent_path()) return false;
    dir = dir.parent_path();
  }
}

// The same, for the folders `dirs` of a search, looked at through `looks`.
bool git_on_the_way(const SearchLooks& looks, const std::vector<fs::path>& dirs) {
  using Presence = SearchLooks::Presence;
  for (const auto& dir : dirs) {
    const auto opened = looks.open_folder(dir);
    if (!opened) return true;
    if (SearchLooks::presence(*opened, ".git") != Presence::Absent) return true;
    if (SearchLooks::presence(*opened, "HEAD") != Presence::Absent) return true;
  }
  return false;
}

// git's own leading options of one command, and where they make git look:
// the folder `-C` leads to from the session's, and the git directory
// `--git-dir` names in place of GIT_DIR.
struct LeadingOptions {
  std::vector<std::string> options;
  fs::path folder;
  std::optional<std::string> git_dir;
};

LeadingOptions leading_of(const std::vector<std::string>& args, const fs::path& cwd,
                          std::optional<std::string> git_dir) {
  LeadingOptions out{{}, cwd, std::move(git_dir)};
  const std::size_t end = leading_options(args);
  out.options.assign(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::size_t at = 0; at < end; ++at) {
    const std::string& option = args[at];
    if (option.starts_with("--git-dir=")) out.git_dir = option.substr(10);
    const bool takes_value =
        std::find(kOptionsWithValue.begin(), kOptionsWithValue.end(), option) != kOptionsWithValue.end();
    if (!takes_value || at + 1 >= end) continue;
    const std::string& value = args[++at];
    if (option == "-C" && !value.empty()) out.folder = out.folder / value;
    if (option == "--git-dir") out.git_dir = value;
  }
  return out;
}

// A file git named (relative to `folder`, or absolute): untrusted, reached
// through the held folder `door` where it lies beneath it, and not looked at
// where it does not (git there sees nothing outside); trusted, by its name,
// as the user's git reads the user's own files.
struct NamedFile {
  const Beneath* door = nullptr;
  fs::path path;  // relative to the door's folder, or absolute without one
};

std::optional<NamedFile> named_file(const Beneath* door, const fs::path& folder, const fs::path& name) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(name.is_absolute() ? name : folder / name, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (!door) return NamedFile{nullptr, absolute};
  auto relative = door->relative(absolute);
  if (!relative) return std::nullopt;
  return NamedFile{door, std::move(*relative)};
}

enum class Presence { Absent, Present, Unknown };

// Whether a branch's own file is at `file`. A folder there is none: it
// holds the branches named below the branch's name (`x/y` beside `x`),
// and no commit of the branch itself.
Presence branch_file(const NamedFile& file) {
  int code = 0;
  struct stat st {};
  if (file.door) {
    auto opened = file.door->open_file(file.path, O_PATH | O_NOFOLLOW);
    if (opened && ::fstat(opened->get(), &st) != 0) return Presence::Unknown;
    if (opened) return S_ISDIR(st.st_mode) ? Presence::Absent : Presence::Present;
    code = opened.error().code;
  } else {
    if (::lstat(file.path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Presence::Absent : Presence::Present;
    code = errno;
  }
  return code == ENOENT || code == ENOTDIR ? Presence::Absent : Presence::Unknown;
}

// Whether the packed-refs file holds `ref` ("<id> <ref>" on a line of its
// own); none where it cannot be read.
std::optional<bool> packed_holds(const NamedFile& file, std::string_view ref) {
  auto text = file.door ? file.door->read(file.path) : read_file(file.path);
  if (!text) return std::nullopt;
  if (!*text) return false;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with('#') || line.starts_with('^')) continue;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1) == ref) return true;
  }
  return false;
}

// What git says, in the C locale, where its own search for a repository
// found none: up to the root or a ceiling, or up to a file-system boundary
// (which it names) that it does not cross.
constexpr std::string_view kNoneUpToTheTop = "not a git repository (or any of the parent directories)";
constexpr std::string_view kNoneUpToMountPoint = "not a git repository (or any parent up to mount point ";

// Where git's search, as its words `said` tell it, found no repository:
// none where it did find one (and could not open it, or another reason
// stopped it). With the folder of another file system it did not go up
// into, when that stopped it.
struct SearchEnd {
  std::optional<fs::path> mount_point;
};

std::optional<SearchEnd> found_none(std::string_view said) {
  if (said.find(kNoneUpToTheTop) != std::string_view::npos) return SearchEnd{};
  const std::size_t at = said.find(kNoneUpToMountPoint);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = said.substr(at + kNoneUpToMountPoint.size());
  rest = rest.substr(0, rest.find('\n'));
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return SearchEnd{};
  return SearchEnd{fs::path(std::string(rest.substr(0, close)))};
}

// The folders git's search does not go up into: GIT_CEILING_DIRECTORIES
// as git reads it (absolute names, each resolved but for those after an
// empty entry).
std::vector<fs::path> ceiling_folders() {
  std::vector<fs::path> out;
  const auto listed = env_raw("GIT_CEILING_DIRECTORIES");
  if (!listed) return out;
  bool resolve = true;
  std::string_view rest = *listed;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (entry.empty()) resolve = false;
    if (!entry.empty() && entry.front() == '/') {
      fs::path folder = fs::path(std::string(entry)).lexically_normal();
      if (folder.has_parent_path() && !folder.has_filename()) folder = folder.parent_path();
      std::error_code ec;
      if (resolve) {
        if (auto real = fs::canonical(folder, ec); !ec) folder = std::move(real);
      }
      out.push_back(std::move(folder));
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Whether a folder of the search `dirs` that git passed over holds what is
// left of a repository, which is a repository git cannot read rather than
// none: a `.git` that holds anything at all (a HEAD without `objects` or
// `refs`, a folder git may not look into, a file; only an empty one is
// nothing), or a folder that is itself one but for a HEAD git could take
// (its `objects`, `refs` and HEAD). git passes over each as it passes over
// an empty `.git`. A folder that cannot be looked into may be one too.
bool passed_over_a_repository(const SearchLooks& looks, const std::vector<fs::path>& dirs) {
  using Presence = SearchLooks::Presence;
  for (const auto& dir : dirs) {
    const auto opened = looks.open_folder(dir);
    if (!opened) return true;
    if (looks.holds_anything(*opened, ".git")) return true;
    if (dir.filename() != ".git" && SearchLooks::presence(*opened, "objects") == Presence::Present &&
        SearchLooks::presence(*opened, "refs") == Presence::Present &&
        SearchLooks::presence(*opened, "HEAD") != Presence::Absent) {
      return true;
    }
  }
  return false;
}

// Commands that take revisions among their words, and those of them that
// read HEAD's history when given none.
constexpr std::array<std::string_view, 10> kRevisionCommands{
    "log", "show", "whatchanged", "shortlog", "diff", "rev-list", "rev-parse", "describe", "cherry", "format-patch"};
constexpr std::array<std::string_view, 4> kHistoryOfHeadByDefault{"log", "show", "whatchanged", "shortlog"};

// Options of those commands whose value may come as the next word.
constexpr std::array<std::string_view, 13> kRevisionOptionsWithValue{
    "-n",        "--max-count", "--skip",   "--since", "--after",   "--until", "--before",
    "--author", "--committer", "--grep", "-L",      "--min-parents", "--max-parents"};

// Whether the revision `word` names a commit of HEAD's, where HEAD names
// the branch `ref`: HEAD, "@" or the branch, alone or with a suffix
// ("HEAD~20", "main^", "@{1}"), excluded ("^main"), or either end of a
// range, where an empty end is HEAD ("main..", "HEAD~20..HEAD").
bool names_head(std::string_view word, std::string_view ref) {
  const std::string_view branch = ref.starts_with("refs/heads/") ? ref.substr(11) : ref;
  if (word.starts_with('^')) word.remove_prefix(1);
  const auto one = [&](std::string_view revision) {
    if (revision.empty() || revision == "@" || revision.starts_with("@{")) return true;
    revision = revision.substr(0, revision.find_first_of("^~:@"));
    return revision == "HEAD" || revision == branch || revision == ref;
  };
  const std::size_t dots = word.find("..");
  if (dots == std::string_view::npos) return one(word);
  const std::size_t after = word.substr(dots).starts_with("...") ? dots + 3 : dots + 2;
  return one(word.substr(0, dots)) || one(word.substr(after));
}

// Whether `git <args>` needs a commit of HEAD's, HEAD naming the branch
// `ref`: a command that reads history and is given no revision (git then
// reads HEAD's), or one that names HEAD or the branch as a revision. A
// status, a diff of the work tree or the index, a list of branches need
// none: their failure before the first commit is their own.
bool needs_head_commit(const std::vector<std::string>& args, std::string_view ref) {
  const std::size_t at = leading_options(args);
  if (at >= args.size()) return false;
  const std::string_view command = args[at];
  if (std::find(kRevisionCommands.begin(), kRevisionCommands.end(), command) == kRevisionCommands.end()) return false;
  bool any_revision = false;
  for (std::size_t i = at + 1; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--") break;
    if (word.starts_with('-')) {
      if (std::find(kRevisionOptionsWithValue.begin(), kRevisionOptionsWithValue.end(), word) !=
          kRevisionOptionsWithValue.end()) {
        ++i;
      }
      continue;
    }
    any_revision = true;
    if (names_head(word, ref)) return true;
  }
  return !any_revision && std::find(kHistoryOfHeadByDefault.begin(), kHistoryOfHeadByDefault.end(), command) !=
                              kHistoryOfHeadByDefault.end();
}

// Why a git that said nothing failed, as far as its status tells: a signal
// that killed it, or in a sandbox, where its shell reports such a death as
// 128 and the signal's number, that status.
std::string silent_failure(const ProcessResult& result) {
  const auto signal_name = [](int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    return abbrev ? fmt::format("{} (SIG{})", signal, abbrev) : std::to_string(signal);
  };
  if (result.signal) return "killed by signal " + signal_name(*result.signal);
  if (!result.exit_code) return "ended without a status";
  const int code = *result.exit_code;
  if (code > 128 && code < 128 + 65 && ::sigabbrev_np(code - 128)) {
    return fmt::format("exit status {}, as for a program killed by signal {}", code, signal_name(code - 128));
  }
  return fmt::format("exit status {}", code);
}

}  // namespace

GitFailure GitSession::read_failure(const std::vector<std::string>& args, const ProcessResult& result,
                                    const std::optional<std::string>& git_dir, const RunOptions& options) {
  GitFailure failed{GitFailure::Kind::Failed, result.err};
  if (result.exit_code == std::optional<int>(0) || result.timed_out || result.cancelled) return failed;
  // A git that said nothing is stated by how it ended: killed, it is a
  // failure whatever the repository.
  if (trim_unicode(result.err).empty()) failed.said = silent_failure(result);
  if (result.signal) return failed;
  const LeadingOptions leading = leading_of(args, cwd_, git_dir);
  // Untrusted, git looks for no repository above the session's folder, and
  // what lies beneath it is looked at through the folder the session holds,
  // never by its name again.
  const Beneath* door = guard_.trusted ? nullptr : door_.get();
  if (!guard_.trusted && !door) return failed;
  const SearchLooks looks(door);
  if (!leading.git_dir) {
    if (door) {
      const auto dirs = search_path(looks, door, leading.folder, std::nullopt, {});
      if (dirs && !git_on_the_way(looks, *dirs)) return GitFailure{GitFailure::Kind::NoRepository, result.err};
    } else if (!git_on_the_way_up(leading.folder)) {
      return GitFailure{GitFailure::Kind::NoRepository, result.err};
    }
  }
  // The command's own words cannot tell: a `git diff` outside a repository
  // says how it is used, and git says "not a git repository" both where
  // its search found none and for one it refuses (another user's) or cannot
  // read (a `.git` file naming a folder that is gone). So git is asked, in
  // the words of the C locale, whether it opens the repository, and whether
  // HEAD names a commit.
  RunOptions probe;
  probe.deadline = options.deadline;
  probe.cancel = options.cancel;
  probe.grace = options.grace;
  probe.out_limit = 64 * 1024;
  probe.err_limit = options.err_limit.value_or(64 * 1024);
  const auto asked = [&](std::initializer_list<std::string> what) {
    std::vector<std::string> words = leading.options;
    words.insert(words.end(), what);
    return words;
  };
  const auto opens = asked({"rev-parse", "--git-dir", "--verify", "-q", "HEAD"});
  auto head = run_probe(opens, probe);
  if (!head || head->timed_out || head->cancelled || head->exit_code == std::optional<int>(0)) return failed;
  // Status 1 after naming the git directory: the repository opens, and HEAD
  // names no commit. Anything else: git could not open it, and says why.
  if (head->exit_code != std::optional<int>(1) || trim_unicode(head->out).empty()) {
    // Its own search found none, as git looks (its ceilings, the file
    // system it stays on, a `.git` it does not take for a repository), but
    // for what is left of a repository that it passed over.
    if (const auto end = found_none(head->err); end && !leading.git_dir) {
      const std::vector<fs::path> ceilings = door ? std::vector<fs::path>{} : ceiling_folders();
      const auto dirs = search_path(looks, door, leading.folder, end->mount_point, ceilings);
      if (dirs && !passed_over_a_repository(looks, *dirs)) {
        return GitFailure{GitFailure::Kind::NoRepository, result.err};
      }
    }
    // Why, in git's own words as the user reads them: the same question in
    // the user's language.
    auto words = run(opens, probe);
    if (words && !words->timed_out && !words->cancelled && !trim_unicode(words->err).empty()) {
      failed.said = std::move(words->err);
    } else if (!trim_unicode(head->err).empty()) {
      failed.said = std::move(head->err);
    }
    return failed;
  }
  // No commit yet only as git means it, and only where the command needs
  // one: HEAD names a branch of which there is no trace, and the command
  // reads HEAD's history or names HEAD or that branch. A diff or a status
  // needs none, so where one fails before the first commit it is for
  // another reason. A branch file that is there but empty or garbled, or an
  // entry in packed-refs that names no commit, is a broken branch.
  auto branch = run_probe(asked({"symbolic-ref", "-q", "HEAD"}), probe);
  if (!branch || branch->exit_code != std::optional<int>(0)) return failed;
  const std::string ref(trim_unicode(branch->out));
  if (!ref.starts_with("refs/") || ref.find('\n') != std::string::npos) return failed;
  if (!needs_head_commit(args, ref)) return failed;
  auto paths = run_probe(asked({"rev-parse", "--git-path", ref, "--git-path", "packed-refs"}), probe);
  if (!paths || paths->exit_code != std::optional<int>(0)) return failed;
  const std::string_view listed = trim_unicode(paths->out);
  const std::size_t newline = listed.find('\n');
  if (newline == std::string_view::npos) return failed;
  const auto loose = named_file(door, leading.folder, std::string(listed.substr(0, newline)));
  const auto packed = named_file(door, leading.folder, std::string(listed.substr(newline + 1)));
  if (!loose || !packed || branch_file(*loose) != Presence::Absent) return failed;
  if (packed_holds(*packed, ref) != std::optional<bool>(false)) return failed;
  return GitFailure{GitFailure::Kind::Unborn, result.err};
}

tl::expected<ProcessResult, ProcessError> GitSession::run_probe(const std::vector<std::string>& args,
                                                                const RunOptions& options) {
  // The engine's own question, whose answer it reads by git's words: in the
  // locale those words are written in.
  Command command = guard_.trusted ? git_command(guard_, cwd_, args) : guarded_git(guard_, args);
  if (!guard_.trusted) command.env = {};
  command.env.set["LC_ALL"] = "C";
  command.env.unset.emplace_back("LANGUAGE");
  if (guard_.trusted) return run_process(command, options);
  return run_inside(command, options);
}

bool may_be_git_repository(const fs::path& cwd, const std::optional<std::string>& git_dir) {
  return git_dir || git_on_the_way_up(cwd);
}

}  // namespace support
