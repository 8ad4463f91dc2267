#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "config/turn_roots.hpp"
#include "discovery/rules.hpp"
#include "support/files.hpp"

// The system prompt every front end gives the model: a fixed head that is the
// same for every workspace, a boundary marker, and a tail built from the
// workspace (environment, git snapshots, instruction files, the layered
// configuration and the always-active rules). The sections stay separate;
// joining them is the caller's business.
namespace runtime {

/// At most this many characters of one instruction file are rendered.
inline constexpr std::size_t kMaxInstructionFileChars = 4000;
/// At most this many characters of all instruction files together.
inline constexpr std::size_t kMaxTotalInstructionChars = 12000;
/// Appended to an instruction text that was cut; counts against the budget.
inline constexpr std::string_view kInstructionTruncationMarker = "\n\n[truncated]";
/// Separates the head shared by every workspace from the per-workspace tail.
inline constexpr std::string_view kSystemPromptDynamicBoundary = "__SYSTEM_PROMPT_DYNAMIC_BOUNDARY__";
inline constexpr std::string_view kModelFamilyName = "Summit 4.6";

// The prompt is rebuilt on the caller's thread at the start of every turn, so
// a git that hangs (a stuck lock, a network filesystem) or a diff of a
// generated tree must not stall the turn or flood the model's context. Each
// git command gets this long before its process group is stopped...
inline constexpr std::chrono::milliseconds kGitCommandDeadline{5000};
// ...and this many bytes of its output; the rest is read and dropped, and the
// snapshot says it was cut.
inline constexpr std::size_t kGitSnapshotMaxBytes = 64 * 1024;

/// One instruction file: its path as built from the directory and the
/// candidate name, and its whole text as read.
struct ContextFile {
  std::filesystem::path path;
  std::string content;

  bool operator==(const ContextFile&) const = default;
};

/// What is known about the workspace a prompt is built for.
struct ProjectContext {
  std::filesystem::path cwd;
  /// Shown exactly as the caller gave it.
  std::string current_date;
  /// In discovery order (outermost directory first), without duplicates.
  std::vector<ContextFile> instruction_files;
  std::optional<std::string> git_status;
  std::optional<std::string> git_diff;
  /// Why git did not run at all (the workspace is not trusted and its
  /// repository's configuration could not be read whole); shown in place of
  /// the snapshots.
  std::optional<std::string> git_refusal = std::nullopt;
  /// Why the git facts could not be read where a repository is (git could
  /// not start, failed or ran out of time); shown in place of the
  /// snapshots, so that a repository git failed on never reads as one
  /// without changes.
  std::optional<std::string> git_failure = std::nullopt;
  /// Of `discover_with_git_branch` alone, asked in the git session of its
  /// status: the work tree's top as git names it (`git rev-parse
  /// --show-toplevel`, trimmed), and the branch HEAD names (`git
  /// symbolic-ref --no-recurse --short -q HEAD`, trimmed, empty where HEAD
  /// names none) where the status's branch header cannot say, reading
  /// "(detached)" or "(unknown)". None where git gave nothing.
  std::optional<std::string> git_top_level = std::nullopt;
  std::optional<std::string> git_head_branch = std::nullopt;

  /// The instruction files of `cwd`, without git snapshots; one that can't
  /// be read is passed over as `discover_instruction_files` says.
  static tl::expected<ProjectContext, support::IoError> discover(const std::filesystem::path& cwd,
                                                                 std::string current_date);
  /// As above, for the folders `roots` names, in its workspace.
  static tl::expected<ProjectContext, support::IoError> discover(const TurnRoots& roots, std::string current_date);

  /// `discover` plus both git snapshots, taken in turn on the caller's
  /// thread; no git is started where no repository can be, and a diff is
  /// asked for only when the status answered and shows changes on its side.
  /// Git problems never fail this: where no repository is, the snapshots
  /// are left out; where git fails, `git_failure` says why (and a diff that
  /// failed says so in its place). In a
  /// workspace that is not trusted, git runs none of the programs the
  /// repository names, and none at all where those cannot be worked out
  /// (`git_refusal` says why). Nor does it run, untrusted, where the
  /// workspace's `.git` names a git directory outside it that is not a
  /// linked worktree's own. A server turn's folder counts as untrusted, and
  /// there git runs only where the git directory and the work tree both lie
  /// inside the folder.
  static tl::expected<ProjectContext, support::IoError> discover_with_git(
      const std::filesystem::path& cwd, std::string current_date, bool workspace_trusted);
  /// As above, the instruction files from the folders `roots` names.
  static tl::expected<ProjectContext, support::IoError> discover_with_git(const TurnRoots& roots,
                                                                          std::string current_date,
                                                                          bool workspace_trusted);
  /// `discover` plus what a report of the branch needs, from one git
  /// session (untrusted, one sandbox): `git_status` holds `git status
  /// --porcelain=v2 --branch --untracked-files=no`, whose headers name the
  /// branch the same in every language, with `git_top_level` and
  /// `git_head_branch` beside it; no diff is taken. Where git runs, and
  /// what a failure or a refusal is, as `discover_with_git`.
  static tl::expected<ProjectContext, support::IoError> discover_with_git_branch(
      const std::filesystem::path& cwd, std::string current_date, bool workspace_trusted);
};

/// Starts opening, on the process's pool, the session that the git facts of
/// `cwd` are gathered in where that takes a sandbox (a folder not trusted,
/// with a `.git` of its own): a front end calls it as soon as it knows its
/// folder and its trust, so that the sandbox starts while the rest of the
/// engine is built. The next prompt built for that folder untrusted takes
/// it; one nobody takes ends with the process.
void open_git_facts_early(const std::filesystem::path& cwd, bool workspace_trusted);

/// Ends the session `open_git_facts_early` started, for a front end that
/// builds no prompt for that folder; nothing when there is none.
void drop_git_facts_opened_early();

/// The instruction files from the outermost searched directory down to
/// `cwd` (stopping below the home directory), then the context files of
/// installed extensions, de-duplicated by their normalised text. A candidate
/// that is there but can't be read (no permission, a folder, not a regular
/// file, not UTF-8) is passed over with an "[instructions] skipped" (or
/// "[extensions] skipped") line on standard error; a missing one silently.
tl::expected<std::vector<ContextFile>, support::IoError> discover_instruction_files(
    const std::filesystem::path& cwd);

/// As above for what `roots` names: the walk covers the folders above its
/// workspace only when `folders_above` is set (stopping below `home`), and
/// the extensions are the workspace's and those of its user home, if any.
tl::expected<std::vector<ContextFile>, support::IoError> discover_instruction_files(const TurnRoots& roots);

/// `git status --short --branch` of `cwd`, trimmed; none when git can't
/// start, fails, runs past `deadline`, prints text that is not UTF-8 or
/// prints only white space. Output past the size cap ends with the line
/// "[status truncated]".
std::optional<std::string> read_git_status(const std::filesystem::path& cwd, bool workspace_trusted,
                                           std::chrono::milliseconds deadline = kGitCommandDeadline);

/// The staged and the unstaged diff of `cwd`, each under its heading; none
/// when neither has content or when either git command yields nothing (see
/// `read_git_output`). A diff past the size cap ends with "[diff truncated]".
std::optional<std::string> read_git_diff(const std::filesystem::path& cwd, bool workspace_trusted);

/// Standard output of `git <args>` run in `cwd`; none when git can't start,
/// exits with a non-zero status, runs past `deadline` or prints text that
/// is not UTF-8. Output past the size cap is cut at a character boundary and
/// followed by the line "[output truncated]".
std::optional<std::string> read_git_output(const std::filesystem::path& cwd,
                                           const std::vector<std::string>& args, bool workspace_trusted,
                                           std::chrono::milliseconds deadline = kGitCommandDeadline);

/// `text` trimmed, then cut to min(`limit`, 4000) characters followed by the
/// truncation marker when it is longer than that.
std::string truncate_instruction_content(std::string_view text, std::size_t limit);

/// The values one prompt is built from; every field starts empty. The `with_`
/// operations take the builder by value and hand it back, so a prompt reads
/// as one chain.
struct SystemPromptBuilder {
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<ProjectContext> project_context;
  std::optional<RuntimeConfig> runtime_config;
  /// Appended after every generated section.
  std::vector<std::string> rule_sections;

  /// Replaces the OS name and version.
  SystemPromptBuilder with_os(std::string name, std::string version) &&;
  /// Replaces the project context.
  SystemPromptBuilder with_project_context(ProjectContext context) &&;
  /// Replaces the runtime configuration.
  SystemPromptBuilder with_runtime_config(RuntimeConfig config) &&;
  /// Adds one "# Project Rules" section holding the rules without path
  /// patterns, in list order; adds nothing when there are none.
  SystemPromptBuilder with_rules(const std::vector<RuleDefinition>& rules) &&;

  /// The sections in prompt order; never fails.
  std::vector<std::string> build() const;
};

/// A failed `load_system_prompt`: instruction-file discovery (Io) or the
/// layered configuration (Config). `message` is the wrapped error's text.
struct PromptBuildError {
  enum class Kind { Io, Config };
  Kind kind = Kind::Io;
  std::string message;
};

/// Whose workspace a prompt is built for.
struct PromptWorkspace {
  /// The caller's verdict on the workspace: how far its own configuration
  /// and git are taken.
  WorkspaceTrust trust;
  /// A server turn's folder: the runtime configuration shows the folder's
  /// own layers only, named relative to it, never the server's.
  bool server_turn = false;
  /// The folders the prompt's instruction files and rules are read from
  /// (its workspace is taken as `cwd`); none: the user's own roots.
  std::optional<TurnRoots> roots = std::nullopt;
};

/// The system prompt sections for `cwd`: instruction files and git snapshots
/// (taken as the verdict allows), the layered configuration of `cwd` and
/// `default_config_home()` loaded with that verdict, and the rules. Fails
/// when the configuration doesn't load; nothing partial is returned. An
/// instruction file that can't be read is passed over (see
/// `discover_instruction_files`).
tl::expected<std::vector<std::string>, PromptBuildError> load_system_prompt(
    const std::filesystem::path& cwd, std::string current_date, std::string os_name,
    std::string os_version, PromptWorkspace workspace);

/// The running system as a prompt names it.
struct OsNameAndVersion {
  std::string name;
  std::string version;
};

/// The kernel's name and release from uname(2), e.g. "Linux" and
/// "6.1.0-18-amd64": always present, unlike /etc/os-release, and the same
/// facts `uname -sr` shows. Both are "unknown" if uname fails.
OsNameAndVersion current_os_name_and_version();

}  // namespace runtime
