#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/files.hpp"
#include "support/git_command.hpp"
#include "support/process.hpp"

// Running `git` (and the other repository programs beside it, like `gh`)
// in a workspace for the front ends' repository commands: outputs captured,
// failures stated with what git said. Text that git or the user supplies
// reaches those programs as arguments or through private files, never
// through a shell.
namespace runtime {

struct GitCommandError {
  std::string message;
  /// Set when git did not run at all because the workspace is not trusted
  /// and its repository's configuration could not be read whole (the
  /// message then says so and how to trust the workspace).
  bool refused = false;
};

template <class T = void>
using GitResult = tl::expected<T, GitCommandError>;

/// Runs `argv` in `cwd` with stdin empty and both outputs captured, and
/// waits for it. Fails only when it could not be started.
GitResult<support::ProcessResult> run_captured(const std::filesystem::path& cwd, const std::vector<std::string>& argv);

/// True when the program exited with status 0.
bool succeeded(const support::ProcessResult& result);

/// Standard output of `argv` run in `cwd`, its exit status not looked at;
/// bytes that are not UTF-8 become U+FFFD. Fails only when it could not be
/// started.
GitResult<std::string> lenient_output(const std::filesystem::path& cwd, const std::vector<std::string>& argv);

// The `git` functions below take whether the workspace is trusted: where it
// is not, git runs none of the programs the repository's configuration
// names (see support/git_command.hpp), and where that configuration cannot
// be read whole git does not run: they fail with `git_refusal_error`.

/// What a repository command answers where git does not run: the reason,
/// then the notice that the workspace is not trusted and how to trust it.
GitCommandError git_refusal_error(const std::filesystem::path& cwd, const support::GitRefusal& refusal);

/// `git <args>` run in `cwd` as `run_captured` runs a program, `input` (when
/// given) on its stdin: the one way text reaches a git that is kept to the
/// workspace, which sees no file of the engine's.
GitResult<support::ProcessResult> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                          bool workspace_trusted, std::optional<std::string> input = std::nullopt);

/// Standard output of `git <args>` as `lenient_output` gives a program's.
GitResult<std::string> lenient_git_output(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                          bool workspace_trusted);

/// What `git <args>` answered in `cwd`, read by the one rule every
/// repository command and the prompt's git facts follow
/// (`support::GitSession::read_failure`): `failure` is set where git did
/// not succeed, and says whether that is no repository here, a commit
/// wanted of a branch with none yet, or a failure, with git's own words. An
/// error only where git did not run to its end: it could not start, was
/// refused or ran out of time (as `run_git` says).
struct GitRead {
  support::ProcessResult result;
  std::optional<support::GitFailure> failure;
};

GitResult<GitRead> read_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                            bool workspace_trusted, std::optional<std::string> input = std::nullopt);

/// "<what> failed: <git's words, trimmed>": a failure as a command says it.
GitCommandError git_failure_error(std::string_view what, const support::GitFailure& failure);

/// Standard output of `git <args>` in `cwd`, untrimmed. A git that fails,
/// whatever the reason (no repository here included), is
/// "git <args> failed: <git's words, trimmed>"; output that is not UTF-8 is
/// "git <args>: output is not valid UTF-8".
GitResult<std::string> git_output(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                  bool workspace_trusted);

/// Standard output of `git <args>` in `cwd`, decoded leniently, for a
/// command whose empty answer means "nothing here": empty where git's
/// search finds no repository, or where the command needs a commit and its
/// branch has none yet (see `read_git`).
/// Every other failure is an error, never an empty answer: git that could
/// not be started, was refused or ran out of time, and git that exits
/// without success ("git <args> failed: <git's words, trimmed>").
GitResult<std::string> repository_output(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                         bool workspace_trusted);

/// `git <args>` where only a start failure and a failing exit matter: a git
/// that fails is "<what> failed: <git's words, trimmed>".
GitResult<> git_checked(const std::filesystem::path& cwd, const std::vector<std::string>& args, std::string_view what,
                        bool workspace_trusted, std::optional<std::string> input = std::nullopt);

/// A file handed to git or gh, in a private temp directory that goes, with
/// the file, when this is dropped.
struct TempTextFile {
  support::TempDir dir;
  std::filesystem::path path;
};

/// Writes `contents` to a new file `name` in a fresh private (0700) temp
/// directory, never through a link nor over a file left by anyone else. The
/// caller keeps it only while the program that reads it runs: one directory
/// per commit left behind would pile up in the temp directory.
GitResult<TempTextFile> write_temp_text_file(std::string_view name, std::string_view contents);

/// True when `which gh` finds the GitHub command-line tool.
bool gh_available();

/// `gh <args>` run in `cwd` as `run_captured` runs a program. gh runs git in
/// the workspace itself, which no sandbox can keep to the workspace while gh
/// reaches the network: where the workspace is not trusted gh does not run
/// (`git_refusal_error`).
GitResult<support::ProcessResult> run_gh(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                         bool workspace_trusted);

}  // namespace runtime
