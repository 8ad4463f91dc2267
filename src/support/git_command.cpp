#include "support/git_command.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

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
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kFixedOverrides{{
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
    {"submodule.recurse", "false"},
}};

// Commands that may show a diff, and so run external diff and textconv
// drivers, which git can only be told to skip on their command line.
constexpr std::array<std::string_view, 4> kDiffCommands{"diff", "log", "show", "whatchanged"};

// A filter or merge driver key: "filter.<name>.clean|smudge|process" or
// "merge.<name>.driver". git gives section and key in lower case, the
// driver's name as written.
bool is_driver_program_key(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos || first == last) return false;
  const std::string_view section = key.substr(0, first);
  const std::string_view name = key.substr(last + 1);
  if (section == "filter") return name == "clean" || name == "smudge" || name == "process";
  if (section == "merge") return name == "driver";
  return false;
}

bool is_repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// The driver keys the repository sets, each mapped to what replaces it: the
// user's own value when the system or global configuration has one, else
// the empty text, which git takes as "no program". Read with `git config`,
// which only reads files; when it cannot run there is nothing to override,
// as a git that cannot read the repository's configuration runs nothing.
std::map<std::string, std::string> driver_overrides(const fs::path& cwd, const std::vector<std::string>& git_options) {
  Command command;
  command.argv = {"git", "--no-pager"};
  command.argv.insert(command.argv.end(), git_options.begin(), git_options.end());
  command.argv.insert(command.argv.end(), {"config", "--null", "--show-scope", "--list"});
  command.cwd = cwd;
  RunOptions options;
  options.out_limit = 4 * 1024 * 1024;
  options.err_limit = 4096;
  options.deadline = std::chrono::seconds{10};
  auto listed = run_process(command, options);
  std::map<std::string, std::string> overrides;
  if (!listed || listed->exit_code != 0) return overrides;

  // Entries come as "<scope>\0<key>\n<value>\0" ("<key>\0" without a value).
  std::map<std::string, std::string> user_values;
  std::vector<std::string> repository_keys;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const auto scope_end = rest.find('\0');
    if (scope_end == std::string_view::npos) break;
    const std::string_view scope = rest.substr(0, scope_end);
    rest.remove_prefix(scope_end + 1);
    const auto entry_end = rest.find('\0');
    if (entry_end == std::string_view::npos) break;
    const std::string_view entry = rest.substr(0, entry_end);
    rest.remove_prefix(entry_end + 1);
    const auto newline = entry.find('\n');
    const std::string_view key = entry.substr(0, newline);
    if (!is_driver_program_key(key)) continue;
    if (is_repository_scope(scope)) {
      repository_keys.emplace_back(key);
    } else if (scope == "system" || scope == "global") {
      user_values[std::string(key)] = newline == std::string_view::npos ? "" : std::string(entry.substr(newline + 1));
    }
  }
  for (const auto& key : repository_keys) {
    const auto user = user_values.find(key);
    overrides[key] = user == user_values.end() ? "" : user->second;
    // A filter the repository marks required would otherwise fail every
    // command that meets it once its program is gone.
    if (key.starts_with("filter.")) overrides[key.substr(0, key.rfind('.')) + ".required"] = "false";
  }
  return overrides;
}

}  // namespace

Command git_command(const fs::path& cwd, const std::vector<std::string>& args, bool repository_trusted) {
  Command command;
  command.cwd = cwd;
  command.argv = {"git"};
  if (repository_trusted) {
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    return command;
  }

  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with('-')) {
    const bool takes_value =
        std::find(kOptionsWithValue.begin(), kOptionsWithValue.end(), args[at]) != kOptionsWithValue.end();
    at += takes_value ? 2 : 1;
  }
  at = std::min(at, args.size());
  const std::vector<std::string> git_options(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));

  command.argv.push_back("--no-pager");
  const auto set = [&command](std::string_view key, std::string_view value) {
    command.argv.push_back("-c");
    command.argv.push_back(std::string(key) + "=" + std::string(value));
  };
  for (const auto& [key, value] : kFixedOverrides) set(key, value);
  for (const auto& [key, value] : driver_overrides(cwd, git_options)) set(key, value);
  command.argv.insert(command.argv.end(), git_options.begin(), git_options.end());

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
  // The pager and proxy named in the environment win over any configuration;
  // an empty proxy command is git's "none".
  command.env.set["GIT_PAGER"] = "cat";
  command.env.set["GIT_PROXY_COMMAND"] = "";
  return command;
}

}  // namespace support
