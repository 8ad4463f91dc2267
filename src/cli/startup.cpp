#include "cli/startup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/account_credential.hpp"
#include "api/error.hpp"
#include "cli/modes.hpp"
#include "cli/plain_stdout.hpp"
#include "cli/release.hpp"
#include "cli/run.hpp"
#include "cli/session_cleanup.hpp"
#include "cli/tui_launcher.hpp"
#include "config/config_paths.hpp"
#include "config/credential_env.hpp"
#include "config/environment.hpp"
#include "config/execution_context.hpp"
#include "config/process_settings.hpp"
#include "config/service_settings.hpp"
#include "config/oauth.hpp"
#include "config/secret_store.hpp"
#include "config/settings.hpp"
#include "config/workspace_keys.hpp"
#include "engine/prompt.hpp"
#include "store/knowledge_db.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace tarvik {

int (*path_block_cut_back_for_testing)(int fd, off_t length) = nullptr;

namespace {

namespace fs = std::filesystem;

struct MovedVariable {
  std::string_view name;
  std::string_view auth_kind;
  std::optional<std::string> runtime::AccountCredentialVariables::*value;
};

constexpr MovedVariable kMovedVariables[] = {
    {"TARVIK_AUTH_TOKEN", "oauth", &runtime::AccountCredentialVariables::auth_token},
    {"TARVIK_API_KEY", "api_key", &runtime::AccountCredentialVariables::api_key},
};

constexpr std::string_view kProviderId = "Tarvik";

// The moved variables that hold a value now; the `.env` loader would leave
// them alone.
std::vector<std::string> held_moved_variables() {
  std::vector<std::string> held;
  const auto vars = runtime::account_credential_variables();
  for (const auto& moved : kMovedVariables) {
    const auto& value = vars.*moved.value;
    if (value && !value->empty() && support::is_valid_utf8(*value)) held.emplace_back(moved.name);
  }
  return held;
}

const MovedVariable* moved_variable(std::string_view key) {
  for (const auto& moved : kMovedVariables) {
    if (moved.name == key) return &moved;
  }
  return nullptr;
}

// Lines end at "\n" with one "\r" before it dropped; a last line without a
// terminator counts, an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view strip_all(std::string_view text, char quote) {
  while (text.starts_with(quote)) text.remove_prefix(1);
  while (text.ends_with(quote)) text.remove_suffix(1);
  return text;
}

// A user's `.env` value: trimmed, then every surrounding double quote, then
// every surrounding single quote removed, then trimmed again.
std::string_view dotenv_value(std::string_view raw) {
  return support::trim_unicode(strip_all(strip_all(support::trim_unicode(raw), '"'), '\''));
}

std::string without_trailing_separators(std::string_view text) {
  while (text.ends_with('/') || text.ends_with('\\')) text.remove_suffix(1);
  return support::ascii_lower(text);
}

bool path_holds(std::string_view path_var, std::string_view dir) {
  const std::string wanted = without_trailing_separators(dir);
  std::size_t start = 0;
  while (true) {
    const auto end = path_var.find(':', start);
    if (without_trailing_separators(path_var.substr(start, end - start)) == wanted) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Why a PATH block could not be appended, and what that left.
struct AppendFailure {
  int code = 0;
  // Bytes of the block went in: the file differs unless cut back.
  bool wrote = false;
  // The errno of a cut back to the old length that failed; 0 when it was
  // cut back, or had nothing to be cut back for.
  int cut_back = 0;
};

// Appends `text` whole to an existing file (a symlinked start file is
// followed, as the shell would), or leaves the file at its old length:
// the room for the whole block is reserved first where the file system can,
// and anything short of the whole is cut off again, so a full disk never
// leaves half a line the shell then reads.
std::optional<AppendFailure> append_whole(const fs::path& file, std::string_view text, off_t cut_to) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return AppendFailure{errno};
  struct stat st {};
  // Whether the file may hold more than it did (bytes written, or room a
  // reservation got before it ran out): only then is it cut back.
  bool grown = false;
  bool wrote = false;
  const auto fail = [&](int code) -> std::optional<AppendFailure> {
    AppendFailure failure{code, wrote};
    if (grown) {
      const auto cut = path_block_cut_back_for_testing != nullptr ? path_block_cut_back_for_testing : ::ftruncate;
      if (cut(fd, st.st_size) != 0) failure.cut_back = errno;
    }
    ::close(fd);
    return failure;
  };
  if (::fstat(fd, &st) != 0) return fail(errno);
  // A block an older start left cut off at the end goes first.
  const off_t start = std::min(cut_to, st.st_size);
  const off_t end = start + static_cast<off_t>(text.size());
  if (end > st.st_size && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, end - st.st_size) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    grown = errno == ENOSPC || errno == EDQUOT || errno == EINTR;
    return fail(errno);
  }
  grown = true;
  off_t at = start;
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    wrote = true;
    text.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  if (end < st.st_size && ::ftruncate(fd, end) != 0) return fail(errno);
  // Where nothing could be reserved, a late file system says so here.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS) return fail(errno);
  ::close(fd);
  return std::nullopt;
}

// What the start says of a file it could not add the block to: only what
// is true of the file after it.
std::string append_failure_text(const AppendFailure& failure) {
  std::string text = std::strerror(failure.code);
  if (failure.cut_back == 0) return text + "; the file was left as it was";
  if (failure.wrote) {
    return fmt::format("{}; it could not be cut back to its old length ({}), so it may end in part of the block", text,
                       std::strerror(failure.cut_back));
  }
  return fmt::format("{}; its text was left as it was, but it could not be cut back to give back the room taken ({})",
                     text, std::strerror(failure.cut_back));
}

// A start file the user keeps from being written (its mode, a read-only
// file system, an immutable file): not tried again until it changes.
bool cannot_be_written(int code) { return code == EACCES || code == EPERM || code == EROFS; }

// A start file as it stands, followed as the shell follows it: what tells
// whether it changed since it could not be written.
std::string file_state(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return fmt::format("{} {} {}.{} {}", st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size);
}

// The marker's first line where it names start files that could not be
// written, one a line; any other marker says the registration is done.
constexpr std::string_view kNotWritten = "not written:\n";

// Where our PATH block starts when the file ends in one that was cut off
// (a full disk under an older version): it is written whole from there.
std::optional<std::size_t> cut_off_block(std::string_view text, std::string_view block) {
  // Never less than its first line: the end of a file of the user's may look like less.
  const std::size_t header = block.find('\n', 1);
  for (std::size_t keep = block.size() - 1; keep >= header; --keep) {
    if (text.ends_with(block.substr(0, keep))) return text.size() - keep;
  }
  return std::nullopt;
}

void print_missing_credentials(std::FILE* err) {
  fmt::print(err, "\n");
  fmt::print(err, "  \x1b[38;5;208mNo API credentials found.\x1b[0m\n");
  fmt::print(err, "\n");
  fmt::print(err, "  Get started with one of:\n");
  fmt::print(err, "    \x1b[1mtarvik login\x1b[0m          Tarvik OTP login\n");
  fmt::print(err, "    \x1b[1medit ~/.tarvik/.env\x1b[0m   Add TARVIK_API_KEY\n");
  fmt::print(err, "\n");
  fmt::print(err,
             "  \x1b[2mOnce logged in, just run \x1b[0m\x1b[1mtarvik\x1b[0m\x1b[2m to start a new "
             "session.\x1b[0m\n");
  fmt::print(err, "  \x1b[2mYour credentials are saved and remembered across sessions.\x1b[0m\n");
  fmt::print(err, "\n");
}

// Judged before any `.env` file is read, so no file of the workspace has a
// say in it; a directory that can't be named is not trusted.
runtime::WorkspaceTrust workspace_trust() {
  const auto cwd = runtime::turn_working_dir();
  return cwd ? runtime::judge_workspace_trust(*cwd) : runtime::WorkspaceTrust::Untrusted;
}

void export_settings_env(runtime::WorkspaceTrust trust) {
  // The empty path is the settings loader's name for the current directory.
  runtime::export_settings_env(runtime::load_settings(fs::path(), trust));
}

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

// The grace a stopped tool's command gets, when the operator (or a test
// of a stop, which lengthens it) chose another; a value that is no such
// number keeps the default and says so.
void set_command_stop_grace() {
  const auto grace = runtime::command_stop_grace_setting();
  if (!grace) {
    fmt::print(stderr, "[tarvik] {}; the default of {} ms is kept\n", grace.error(),
               support::kCommandStopGrace.count());
    return;
  }
  if (*grace) support::set_command_stop_grace(**grace);
}

void start_session_cleanup() {
  auto cwd = runtime::turn_working_dir();
  if (!cwd) return;
  // Detached: a short command must not wait for the cleanup. It owns its
  // copy of the directory, and the process ends through _Exit (see main), so
  // no static object is torn down under it.
  try {
    std::thread(cleanup_old_sessions, std::move(*cwd)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the sessions are pruned at a later start.
  }
}

}  // namespace

void move_dotenv_credentials(const std::vector<std::string>& keep_in_env) {
  const auto home = runtime::credentials_config_home();
  if (!home) return;
  const fs::path file = *home / ".env";
  const auto text = support::read_regular_file(file);
  if (!text || !*text || !support::is_valid_utf8(**text)) return;

  std::vector<std::string_view> kept;
  bool changed = false;
  for (std::string_view line : split_lines(**text)) {
    const std::string_view t = support::trim_unicode(line);
    const auto eq = t.find('=');
    const MovedVariable* moved =
        t.empty() || t.starts_with('#') || eq == std::string_view::npos
            ? nullptr
            : moved_variable(support::trim_unicode(t.substr(0, eq)));
    if (!moved) {
      kept.push_back(line);
      continue;
    }
    const std::string_view value = dotenv_value(t.substr(eq + 1));
    if (!value.empty() &&
        !runtime::save_managed_provider_credential(kProviderId, moved->name, value, moved->auth_kind)) {
      // Not saved: the key stays where the user put it rather than be lost.
      kept.push_back(line);
      continue;
    }
    if (std::find(keep_in_env.begin(), keep_in_env.end(), moved->name) == keep_in_env.end()) {
      runtime::unset_env(moved->name);
    }
    changed = true;
  }
  if (!changed) return;
  std::string content;
  for (std::string_view line : kept) {
    content += line;
    content += '\n';
  }
  (void)support::write_file_atomic(file, content);
}

bool register_on_path(const PathRegistration& facts, std::FILE* err) {
  if (path_holds(facts.path, facts.exe_dir)) return false;
  const auto marker = support::read_file(facts.marker);
  if (!marker) return false;
  // Start files that could not be written at an earlier start, each as it
  // stood then: said once, and tried again only once it has changed.
  std::vector<std::string> remembered;
  if (*marker) {
    std::string_view rest = **marker;
    if (!rest.starts_with(kNotWritten)) return false;
    rest.remove_prefix(kNotWritten.size());
    for (std::string_view line : split_lines(rest)) {
      if (!line.empty()) remembered.emplace_back(line);
    }
  }
  const std::string block = fmt::format("\n# Tarvik CLI\nexport PATH=\"{}:$PATH\"\n", facts.exe_dir);
  std::vector<std::string> not_written;
  bool added = false;
  bool failed = false;  // a failure the next start may not meet (a full disk)
  std::error_code ec;
  for (const char* name : {".bashrc", ".zshrc", ".profile"}) {
    const fs::path file = facts.home / name;
    if (!fs::exists(file, ec)) continue;
    const auto text = support::read_file(file);
    if (!text || !*text) continue;
    const auto cut = cut_off_block(**text, block);
    if (!cut && (*text)->find(facts.exe_dir) != std::string::npos) continue;
    const std::string state = fmt::format("{} {}", name, file_state(file));
    if (std::find(remembered.begin(), remembered.end(), state) != remembered.end()) {
      not_written.push_back(state);
      continue;
    }
    const off_t cut_to = static_cast<off_t>(cut.value_or((*text)->size()));
    if (auto failure = append_whole(file, block, cut_to)) {
      const bool lasting = cannot_be_written(failure->code) && failure->cut_back == 0;
      fmt::print(err, "[tarvik] could not add {} to PATH in {}: {}{}\n", facts.exe_dir, file.string(),
                 append_failure_text(*failure), lasting ? "; it is not tried again until the file changes" : "");
      if (lasting) {
        not_written.push_back(fmt::format("{} {}", name, file_state(file)));
      } else {
        failed = true;
      }
      continue;
    }
    added = true;
  }
  if (added) {
    fmt::print(err, "  \x1b[38;5;45m✓\x1b[0m Added \x1b[1m{}\x1b[0m to your shell PATH.\n", facts.exe_dir);
    fmt::print(err, "    \x1b[2mRestart your terminal or run: source ~/.bashrc\x1b[0m\n");
  }
  if (!not_written.empty()) {
    // Whatever else happened: a file that failed otherwise is not named,
    // so the next start tries it again.
    std::string content(kNotWritten);
    for (const std::string& line : not_written) content += line + "\n";
    if (!*marker || **marker != content) (void)support::write_file_atomic(facts.marker, content);
  } else if (added && !failed) {
    (void)support::write_file_atomic(facts.marker, "done");
  }
  return added;
}

void register_executable_on_path(std::FILE* err) {
  const auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return;
  const auto home = runtime::shell_home();
  if (!home || home->empty()) return;
  const auto config_home = runtime::credentials_config_home();
  const fs::path marker = (config_home ? *config_home : fs::path(".tarvik")) / ".path_registered";
  register_on_path({support::utf8_lossy(exe->parent_path().string()),
                    runtime::program_search_path(runtime::EnvForm::Text).value_or(""), fs::path(*home), marker},
                   err);
}

void prepare_environment(StartScope scope) {
  (void)runtime::create_dotenv_template();
  // A cloned repository's `.env` and `env` map would otherwise set
  // LD_PRELOAD, PATH, a proxy or a base URL for tarvik and everything it
  // runs. The front ends that judge trust say that they were left out.
  const bool workspace = scope == StartScope::Workspace;
  const runtime::WorkspaceTrust trust = workspace ? workspace_trust() : runtime::WorkspaceTrust::Untrusted;
  if (trust == runtime::WorkspaceTrust::Trusted) (void)runtime::load_workspace_dotenv(fs::path());
  // A key the shell or the workspace's `.env` gave stays in force on this
  // run too; only a value the user's `.env` put there leaves with its line.
  const auto held = held_moved_variables();
  (void)runtime::load_dotenv();
  move_dotenv_credentials(held);
  (void)runtime::install_saved_credentials_into_env();
  api::refresh_account_token_at_startup();
  (void)learning::export_saved_credentials();
  // The settings are read beneath the held folder; without one, what runs
  // starts no program the map would be for.
  if (workspace) export_settings_env(trust);
  register_executable_on_path(stderr);
}

// An untrusted repository's git facts are gathered in a sandbox that takes
// longer to start than the rest of the start-up: it is started first, with
// the environment as the engine was started. The prompt takes it only where
// loading the user's settings changed nothing git would start with, and the
// front ends that build no prompt here end it (see `run`).
void open_git_facts_early() {
  if (const auto cwd = runtime::turn_working_dir()) {
    runtime::open_git_facts_early(*cwd, workspace_trust() == runtime::WorkspaceTrust::Trusted);
  }
}

void report_run_error(const CliError& error, std::FILE* err) {
  switch (error.kind) {
    case CliErrorKind::Unavailable:
      fmt::print(err, "[tarvik] {}\n", error.message);
      return;
    case CliErrorKind::Failure:
      // Only a failure for want of credentials gets the sign-in advice; any
      // other error is shown in its own words.
      if (api::is_missing_credentials_text(error.message)) {
        print_missing_credentials(err);
        return;
      }
      break;
    case CliErrorKind::Usage:
      break;
  }
  fmt::print(err, "error: {}\n\nRun `tarvik --help` for usage.\n", error.message);
}

void main(int argc, char** argv) {
  // A write to a closed pipe (`tarvik --help | head -1`) is an error to
  // report, not a reason to die.
  support::ignore_sigpipe();
  // A write that meets the file-size limit (`ulimit -f`, a service's
  // LimitFSIZE) then fails with EFBIG and is undone, where the signal would
  // end the engine half-way through the user's file. Every program the
  // engine starts gets the signal's default back.
  ignore_file_size_signal();
  // Before anything can start a command.
  set_command_stop_grace();
  strip_escapes_from_piped_stdout();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  Modes modes = default_modes(args);
  // The workspace is opened once, here: every front end reaches it through
  // that descriptor, whatever its name leads to later. Without it a front
  // end would find its folder by name, which may lead anywhere by then.
  const auto held = runtime::hold_process_workspace();
  if (!held) {
    // What runs no turn (the version, the help) needs no folder: it starts
    // without one, and reads nothing of the working directory.
    modes = without_workspace(std::move(modes));
    if (!asks_for_no_turn(args, modes)) {
      fmt::print(stderr, "[tarvik] cannot start here: {}\n", held.error());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  if (held) open_git_facts_early();
  prepare_environment(held ? StartScope::Workspace : StartScope::UserOnly);
  if (held) start_session_cleanup();
  // Beside the command, never before it; stopped and joined before the
  // process ends, so it never writes a stamp half-way through an exit.
  BackgroundReleaseCheck release_check;
  const RunResult result = run(args, modes, stdout);
  release_check.stop();
  int status = 0;
  if (result) {
    status = *result;
  } else {
    report_run_error(result.error(), stderr);
    status = 1;
  }
  // The session cleanup may still be running on its detached thread; _Exit
  // ends it where it stands without destroying anything under it.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tarvik
