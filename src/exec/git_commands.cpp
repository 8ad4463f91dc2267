/*
 * Runs git, gh and other programs in a folder and turns each outcome into a value or a
 * `GitCommandError`. A git call opens its own `GitSession`, which may refuse, and then goes
 * through `run_in`, so nothing is kept from one call to the next. `read_git` adds the meaning of a
 * failing exit to the raw result, and the stricter helpers build on it, differing only in which
 * failures and which bytes they accept. gh and plain programs skip the session and go through
 * `run_command`, where a non-zero exit is still a result for the caller to judge.
 */
#include "exec/git_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/environment.hpp"
#include "config/folder_trust.hpp"
#include "support/files.hpp"
#include "support/git_command.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;

// Decodes before trimming, so the trim sees whole characters even when the program printed stray
// bytes.
std::string lossy_trimmed(std::string_view bytes) {
  return std::string(support::trim_unicode(support::utf8_lossy(bytes)));
}

// Only an error from `run_process` itself becomes a `GitCommandError`. The exit code and the
// `timed_out` flag stay in the result unexamined, so callers that care must look at them.
GitResult<support::ProcessResult> run_command(const support::Command& command,
                                              std::optional<std::string> input = std::nullopt) {
  support::RunOptions options;
  options.input = std::move(input);
  auto result = support::run_process(command, options);
  if (!result) return tl::make_unexpected(GitCommandError{result.error().message});
  return std::move(*result);
}

}  // namespace

GitResult<support::ProcessResult> run_captured(const fs::path& cwd, const std::vector<std::string>& argv) {
  support::Command command;
  command.argv = argv;
  // The folder is set through `start_in`, which can fail, so a bad folder ends the call before any
  // process is started.
  if (auto in = support::start_in(command, cwd); !in) return tl::make_unexpected(GitCommandError{in.error().message});
  return run_command(command);
}

GitCommandError git_refusal_error(const fs::path& cwd, const support::GitRefusal& refusal) {
  const runtime::TrustDecision untrusted{runtime::TrustState::Untrusted, "", cwd};
  // The trailing `true` sets `refused`, the one thing that lets a caller tell a refusal from a git
  // that ran and failed without parsing the message. The other errors built here leave it false.
  return GitCommandError{
      fmt::format("git does not run in this workspace: {}.\n{}", refusal.reason, untrusted_workspace_notice(untrusted)),
      true};
}

namespace {

// `git <args>` run in `session`, with `input` on its stdin.
GitResult<support::ProcessResult> run_in(support::GitSession& session, const std::vector<std::string>& args,
                                         std::optional<std::string> input) {
  support::RunOptions options;
  options.input = std::move(input);
  auto result = session.run(args, options);
  if (!result) return tl::make_unexpected(GitCommandError{result.error().message});
  // A timed-out run is turned into an error here, so no caller of `run_in` can take its partial
  // output for a full answer. With args {"log", "-1"} the message reads "git log -1 did not finish
  // in time".
  if (result->timed_out) {
    return tl::make_unexpected(GitCommandError{fmt::format("git {} did not finish in time", support::join(args, " "))});
  }
  return std::move(*result);
}

}  // namespace

// A non-zero exit still comes back as a value; the error side covers refusal, a failed run and a
// timeout. Callers check `succeeded` themselves or use `read_git`.
GitResult<support::ProcessResult> run_git(const fs::path& cwd, const std::vector<std::string>& args,
                                          bool workspace_trusted, std::optional<std::string> input) {
  // Untrusted, the listing that makes the guard and the command itself run
  // in one sandbox.
  auto git = support::GitSession::for_command(cwd, args, workspace_trusted);
  if (!git) return tl::make_unexpected(git_refusal_error(cwd, git.error()));
  return run_in(*git, args, std::move(input));
}

GitResult<GitRead> read_git(const fs::path& cwd, const std::vector<std::string>& args, bool workspace_trusted,
                            std::optional<std::string> input) {
  // The session stays in a local rather than being hidden behind `run_git`, because it is needed
  // again after the command to interpret a failure.
  auto git = support::GitSession::for_command(cwd, args, workspace_trusted);
  if (!git) return tl::make_unexpected(git_refusal_error(cwd, git.error()));
  auto run = run_in(*git, args, std::move(input));
  if (!run) return tl::make_unexpected(std::move(run.error()));
  // `failure` starts empty and stays so on exit status 0. The result has been moved out of `run`
  // here, so the code below must use `read.result`.
  GitRead read{std::move(*run), std::nullopt};
  // What a failure means is asked of the same git, in the same sandbox.
  if (!succeeded(read.result)) read.failure = git->read_failure(args, read.result, git_dir_variable());
  return read;
}

GitCommandError git_failure_error(std::string_view what, const support::GitFailure& failure) {
  // git's words are raw bytes that may not be UTF-8, hence the lenient decoding before they enter
  // a message.
  return GitCommandError{fmt::format("{} failed: {}", what, lossy_trimmed(failure.said))};
}

GitResult<support::ProcessResult> run_gh(const fs::path& cwd, const std::vector<std::string>& args,
                                         bool workspace_trusted) {
  // gh needs the network and the user's own login, so it cannot run in the
  // sandbox the engine's git is kept in, and the git it starts would follow
  // whatever `.git` points at outside the folder.
  if (!workspace_trusted) {
    // Returns before the guard is made or gh is started, so an untrusted workspace never gets as
    // far as either.
    return tl::make_unexpected(git_refusal_error(
        cwd, support::GitRefusal{"gh cannot be kept from reading outside this folder through its repository"}));
  }
  auto guard = support::guard_git(cwd, {}, workspace_trusted);
  if (!guard) return tl::make_unexpected(git_refusal_error(cwd, guard.error()));
  support::Command command;
  command.argv = {"gh"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  if (auto in = support::start_in(command, cwd); !in) return tl::make_unexpected(GitCommandError{in.error().message});
  command.pass_folder = false;
  // Applied last, once the arguments and folder are in place, and just before the start, so the
  // git that gh launches inherits the guarded environment.
  support::protect_git_environment(*guard, command);
  return run_command(command);
}

GitResult<std::string> lenient_git_output(const fs::path& cwd, const std::vector<std::string>& args,
                                          bool workspace_trusted) {
  // The exit status is dropped: a git that fails after printing something yields that text, and
  // one that prints nothing yields an empty string, both as success.
  auto run = run_git(cwd, args, workspace_trusted);
  if (!run) return tl::make_unexpected(run.error());
  return support::utf8_lossy(run->out);
}

bool succeeded(const support::ProcessResult& result) { return result.exit_code == 0; }

GitResult<std::string> lenient_output(const fs::path& cwd, const std::vector<std::string>& argv) {
  auto run = run_captured(cwd, argv);
  if (!run) return tl::make_unexpected(run.error());
  return support::utf8_lossy(run->out);
}

GitResult<std::string> git_output(const fs::path& cwd, const std::vector<std::string>& args, bool workspace_trusted) {
  const std::string what = "git " + support::join(args, " ");
  auto read = read_git(cwd, args, workspace_trusted);
  if (!read) return tl::make_unexpected(std::move(read.error()));
  // The failure is checked before the encoding, so a failing git is reported in its own words even
  // if its output is also invalid UTF-8.
  if (read->failure) return tl::make_unexpected(git_failure_error(what, *read->failure));
  if (!support::is_valid_utf8(read->result.out)) {
    return tl::make_unexpected(GitCommandError{what + ": output is not valid UTF-8"});
  }
  return std::move(read->result.out);
}

GitResult<std::string> repository_output(const fs::path& cwd, const std::vector<std::string>& args,
                                         bool workspace_trusted) {
  auto read = read_git(cwd, args, workspace_trusted);
  if (!read) return tl::make_unexpected(std::move(read.error()));
  // Only `Kind::Failed` is an error. The other kinds fall through to the empty string below, so a
  // caller cannot tell them from a git that succeeded and printed nothing.
  if (read->failure && read->failure->kind == support::GitFailure::Kind::Failed) {
    return tl::make_unexpected(git_failure_error("git " + support::join(args, " "), *read->failure));
  }
  if (read->failure) return std::string();
  return support::utf8_lossy(read->result.out);
}

// Standard output is discarded on success. `what` replaces the command line in the message, so
// "commit" gives "commit failed: ..." with git's trimmed words.
GitResult<> git_checked(const fs::path& cwd, const std::vector<std::string>& args, std::string_view what,
                        bool workspace_trusted, std::optional<std::string> input) {
  auto read = read_git(cwd, args, workspace_trusted, std::move(input));
  if (!read) return tl::make_unexpected(std::move(read.error()));
  if (read->failure) return tl::make_unexpected(git_failure_error(what, *read->failure));
  return {};
}

GitResult<TempTextFile> write_temp_text_file(std::string_view name, std::string_view contents) {
  // A fresh private directory per file: a fixed name in the shared temp
  // directory could be a link planted by another user, or be swapped
  // before git or gh reads it.
  auto dir = support::TempDir::create("tarvik-git");
  if (!dir) return tl::make_unexpected(GitCommandError{dir.error().message});
  fs::path path = dir->path() / name;
  // Two outcomes are kept apart: an error means the creation failed, while a false value means the
  // name was already taken and nothing was overwritten. Mode 0600 lets only the owner read and
  // write the file.
  auto created = support::create_file_exclusive(path, contents, 0600);
  if (!created) return tl::make_unexpected(GitCommandError{created.error().message});
  if (!*created) return tl::make_unexpected(GitCommandError{fmt::format("create {}: File exists", path.string())});
  // Moving `dir` into the result hands over the directory's lifetime. If it stayed a local, the
  // directory and file would be removed on return and `path` would point at nothing, which is also
  // how the early returns above clean up.
  return TempTextFile{std::move(*dir), std::move(path)};
}

bool gh_available() {
  support::Command command;
  command.argv = {"which", "gh"};
  auto run = support::run_process(command);
  // A `which` that cannot be started counts as gh being absent, the same as a non-zero exit.
  return run && succeeded(*run);
}

}  // namespace runtime
