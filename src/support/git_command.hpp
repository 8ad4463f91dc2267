#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "support/folder_sandbox.hpp"
#include "support/process.hpp"
#include "support/thread_pool.hpp"

// Every git the engine starts on its own behalf goes through here. A
// repository's own configuration (.git/config, and its .gitattributes that
// pick drivers by name) can make git start programs: an fsmonitor, hooks,
// diff, textconv, filter and merge drivers, a pager, credential helpers, an
// ssh or proxy command, an askpass or editor, a signing program. In a
// workspace its user has not trusted, the engine must run none of them just
// by looking at the repository; in a trusted one git behaves as the user set
// it up.
//
// What lies inside `.git` can also point git at any file of the machine (a
// link for `objects` or `refs`, an alternates file, `commondir`,
// `core.worktree` and an index entry there, a `.git` file naming another
// repository): in an untrusted folder git runs in a sandbox that shows it
// that folder alone (see folder_sandbox.hpp), or it does not run.
namespace support {

class Beneath;

/// The most bytes of a repository's configuration listing read to find the
/// drivers it names. A driver defined past them could not be switched off,
/// so an untrusted repository whose listing is longer runs no git at all.
inline constexpr std::size_t kGitConfigListingMaxBytes = 4 * 1024 * 1024;

/// Why git does not run in an untrusted repository: the engine could not
/// read the repository's whole configuration, so it cannot know which
/// programs to switch off. `reason` is a display text ("its configuration
/// is larger than 4 MiB").
struct GitRefusal {
  std::string reason;
};

/// What keeps git from starting the programs one repository names and from
/// reading anything outside the folder it is run in, worked out once and
/// given to every git started there. Trusted: nothing.
struct GitGuard {
  bool trusted = true;
  /// Settings, as key and value, that switch those programs off.
  std::vector<std::pair<std::string, std::string>> settings;
  /// GIT_CONFIG_PARAMETERS for git under the guard: the engine's own value,
  /// then `settings`, which git so reads after every other setting.
  std::string config_parameters;
  /// core.worktree as git reads it (the last value of any scope), when set:
  /// a work tree elsewhere than around the git directory.
  std::optional<std::string> work_tree;
  /// The sandbox every git under the guard runs in: the folder git was
  /// started in, alone (read-only unless the command writes).
  FolderSandbox sandbox;
};

/// The guard for git run in `cwd` with git's own leading options
/// `git_options` (`-C <dir>`, `--git-dir <dir>`, …), which pick the
/// repository. Untrusted, git runs confined to `cwd`, and the repository's
/// configuration is listed with `git config` (which only reads files) in
/// that sandbox, so it holds what the confined git will read. When bwrap is
/// not installed, or that listing fails (bwrap cannot make the sandbox, git
/// finds no repository it can read, or rejects the settings the environment
/// gives it), runs out of time or passes `kGitConfigListingMaxBytes`, or
/// the settings that switch off what it names don't fit in git's
/// environment, git must not run there.
tl::expected<GitGuard, GitRefusal> guard_git(const std::filesystem::path& cwd,
                                             const std::vector<std::string>& git_options, bool repository_trusted);

/// `git <args>` to run in `cwd` under `guard`, which was made for the same
/// `cwd` and leading options. `args` may start with git's own options before
/// the command.
///
/// Untrusted, git runs in the guard's sandbox (read-only but for commands
/// that change the repository), looks for no repository above the folder
/// (GIT_CEILING_DIRECTORIES), and gets `--no-pager` and its environment as
/// `protect_git_environment` makes it. Commands that show
/// diffs also get `--no-ext-diff --no-textconv --ignore-submodules=all`
/// after their own options (before a "--"): a submodule has a configuration
/// of its own that was not read.
Command git_command(const GitGuard& guard, const std::filesystem::path& cwd, const std::vector<std::string>& args);

/// `guard_git` for the leading options of `args`, then `git_command`: for
/// one git in one repository.
tl::expected<Command, GitRefusal> git_command(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                              bool repository_trusted);

/// Whether `git <args>` may change the repository (a commit, a merge), so
/// that an untrusted folder's sandbox shows the folder writable; only
/// commands known to read, and git with no command, leave it read-only.
bool git_changes_repository(const std::vector<std::string>& args);

/// What a git that did not succeed means, decided the one way for every
/// reader of git's output: a repository command of any front end and the
/// prompt's git facts.
struct GitFailure {
  enum class Kind {
    /// No repository here, as git's own search finds none: no `.git` (a
    /// folder, or a file naming one) nor bare repository lies in the folder
    /// git was started in nor on its way up as far as git looks (its
    /// ceilings, the file system it stays on), but for `.git` folders with
    /// nothing in them, which git passes over; and no GIT_DIR names one. A
    /// `.git` holding anything git could not read (a HEAD without `objects`
    /// or `refs`, a folder its user may not look into, a link leading
    /// nowhere) is a repository git cannot read: `Failed`.
    NoRepository,
    /// The command needs a commit of HEAD's (it reads HEAD's history, or
    /// names HEAD or its branch as a revision) and HEAD names a branch with
    /// none yet: the branch exists neither as a file of its own nor in
    /// packed-refs (a folder at its file's place holds branches named
    /// below it, `x/y` beside `x`, not the branch). Whatever git's words
    /// are.
    Unborn,
    /// Anything else: a repository git refused or could not read, a broken
    /// HEAD or branch, a revision that does not exist, a command that failed
    /// before the first commit for a reason of its own (a diff of a corrupt
    /// index), a work-tree command in a bare repository, git killed.
    Failed,
  };
  Kind kind = Kind::Failed;
  /// git's own words (its standard error, untrimmed): the command's, or,
  /// where git cannot open the repository at all, those of git asked to
  /// open it, which name the reason (a `git diff` that cannot open one
  /// says only that it found none, and how it is used). Where git said
  /// nothing, how it ended (the signal that killed it).
  std::string said;
};

/// Every git of one task in one folder: the prompt's git facts, or one
/// repository command. Trusted, each command is plain git, as
/// `git_command` makes it. Untrusted, the configuration listing that makes
/// the guard and every command after it run in ONE folder sandbox: a small
/// shell there runs the commands the engine sends it over a pipe, one at a
/// time, each with the guard's settings in its environment, and frames each
/// answer with a mark the repository cannot know. Starting the sandbox's
/// namespaces costs more than the git commands it holds, so a task pays for
/// it once. The sandbox has only the environment git needs (the locale,
/// PATH, HOME and the user's own git variables but the ones the guard
/// drops), none of the engine's keys; it ends with the session.
class GitSession {
 public:
  /// `guard_git`'s answer, for a session in which every later `run` takes
  /// the leading options `git_options`. `writable`: commands that change
  /// the repository will run (see `git_changes_repository`); otherwise the
  /// folder is read-only and such a command fails.
  static tl::expected<GitSession, GitRefusal> open(const std::filesystem::path& cwd,
                                                   const std::vector<std::string>& git_options,
                                                   bool repository_trusted, bool writable = false);

  /// A session for the one command `git <args>`: `open` with its leading
  /// options, writable when it may change the repository.
  static tl::expected<GitSession, GitRefusal> for_command(const std::filesystem::path& cwd,
                                                          const std::vector<std::string>& args,
                                                          bool repository_trusted);

  GitSession(GitSession&&) noexcept;
  GitSession& operator=(GitSession&&) noexcept;
  ~GitSession();

  const GitGuard& guard() const { return guard_; }

  /// Whether a session opened now would start git the same way: the same
  /// environment in the sandbox, the same settings inherited, the same
  /// bwrap and git found. A session opened before the engine's environment
  /// was settled is used only while this holds. Trusted: always.
  bool fits_environment() const;

  /// Runs `git <args>` as `git_command(guard(), cwd, args)` would, and
  /// waits for it. Of `options`, `input`, `out_limit`, `err_limit`,
  /// `deadline`, `cancel` and `grace` apply. Untrusted, a command that
  /// runs past its deadline or is cancelled ends the sandbox with it (the
  /// result says `timed_out` or `cancelled`), and every later command of
  /// the session fails to start; so does one after the sandbox itself
  /// ended (the result then carries its exit status and what it said).
  tl::expected<ProcessResult, ProcessError> run(const std::vector<std::string>& args,
                                                const RunOptions& options = {});

  /// What `result`, the answer of `git <args>` run with `run` and without
  /// success, means (see `GitFailure`), judged by git's answers in a form
  /// that does not change with the user's language. Where a repository may
  /// be there, git itself is asked, in this session with the same leading
  /// options and `options`' deadline and in the C locale, whether its
  /// search finds a repository and opens it, and whether its branch has no
  /// commit yet; where it cannot open one, the reason is git's answer to
  /// the same question in the user's language. Untrusted, what lies beneath
  /// the folder is looked at through the folder the session holds.
  /// `git_dir` is the value of GIT_DIR, which the caller reads from the
  /// environment.
  GitFailure read_failure(const std::vector<std::string>& args, const ProcessResult& result,
                          const std::optional<std::string>& git_dir, const RunOptions& options = {});

 private:
  struct Sandboxed;
  GitSession(GitGuard guard, std::filesystem::path cwd, std::unique_ptr<Sandboxed> sandboxed,
             std::shared_ptr<const Beneath> door = nullptr);
  tl::expected<ProcessResult, ProcessError> run_inside(const Command& command, const RunOptions& options);
  // `run` for a question of the engine's own, answered in the C locale.
  tl::expected<ProcessResult, ProcessError> run_probe(const std::vector<std::string>& args,
                                                      const RunOptions& options);

  GitGuard guard_;
  std::filesystem::path cwd_;
  std::unique_ptr<Sandboxed> sandboxed_;
  // Untrusted: the folder the session was opened on, held, through which
  // everything beneath it is looked at (the sandbox binds this very folder).
  std::shared_ptr<const Beneath> door_;
};

/// What decides how a session opened in `cwd` now would start git (the
/// environment its sandbox gets, the settings it inherits, the bwrap and git
/// found), as one text: a session or a refusal met while it was the same
/// is what opening again would give.
std::string git_session_environment(const std::filesystem::path& cwd);

/// How long listing a repository's configuration may take before git is
/// refused there (10 s unless set); a test sets it short.
std::chrono::milliseconds git_config_listing_deadline();
void set_git_config_listing_deadline(std::chrono::milliseconds deadline);

/// The workers that open sessions ahead of their callers and end them after:
/// a sandbox takes a while to start and to go, which its caller need not
/// wait for.
ThreadPool& git_sessions_pool();

/// Gives `command`, a program that runs git itself (such as `gh`), the
/// guard through git's environment, so every git it starts runs none of
/// the repository's programs either: the guard's settings at the end of
/// GIT_CONFIG_PARAMETERS, which git reads last (the user's own settings
/// there and in GIT_CONFIG_COUNT come first and still apply), and without
/// the variables that would name a program or a configuration file past
/// them (GIT_CONFIG_GLOBAL, XDG_CONFIG_HOME, GIT_SSH_COMMAND, GIT_EXEC_PATH, ...). Trusted:
/// unchanged. This does not confine the program: what lies inside `.git`
/// still leads its git wherever it points, so the engine starts no such
/// program in an untrusted folder.
void protect_git_environment(const GitGuard& guard, Command& command);

/// False only where git, started in `cwd`, surely finds no repository: no
/// `.git` (a folder, or a file naming one) in `cwd` or any folder above it,
/// none of them holding a HEAD (a bare repository), and no `git_dir` (the
/// value of GIT_DIR, which the caller reads from the environment). Answers
/// without starting a process. Where it can't tell (a folder it may not
/// look into) it says true, and git itself decides.
bool may_be_git_repository(const std::filesystem::path& cwd, const std::optional<std::string>& git_dir);

}  // namespace support
