#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "repl/command_context.hpp"
#include "exec/git_commands.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

// The repository commands the REPL runs itself: /commit, /pr, /issue,
// /bughunter, /changelog, /diff-review and the /diff report. They drive
// `git` and `gh` in the workspace; generated commit messages and PR or issue
// bodies reach those programs through files in a private temp directory.
namespace tarvik {

/// Runs `argv` in `cwd` with stdin empty and both outputs captured, and
/// waits for it. Fails only when it could not be started.
CommandResult<support::ProcessResult> run_captured(const std::filesystem::path& cwd,
                                                   const std::vector<std::string>& argv);

/// True when the program exited with status 0.
bool succeeded(const support::ProcessResult& result);

/// Standard output of `argv` run in `cwd`, its exit status not looked at;
/// bytes that are not UTF-8 become U+FFFD. Fails only when it could not be
/// started.
CommandResult<std::string> lenient_output(const std::filesystem::path& cwd, const std::vector<std::string>& argv);

/// `run_captured` of `git <args>`; in a workspace that is not trusted git
/// runs none of the programs the repository names.
CommandResult<support::ProcessResult> run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                              bool workspace_trusted);

/// `gh <args>` run as `run_captured` runs a program; in a workspace that is
/// not trusted every git gh starts runs none of the programs the repository
/// names, and gh does not run where those cannot be worked out.
CommandResult<support::ProcessResult> run_gh(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                             bool workspace_trusted);

/// `lenient_output` of `git <args>`; in a workspace that is not trusted git
/// runs none of the programs the repository names.
CommandResult<std::string> lenient_git_output(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                              bool workspace_trusted);

/// Standard output of `git <args>` in `cwd`, untrimmed. A git that fails is
/// "git <args> failed: <its stderr, trimmed>"; output that is not UTF-8 is
/// an error too.
CommandResult<std::string> git_output(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                                      bool workspace_trusted);

/// `text` trimmed when it has at most `limit` characters; else its first
/// `limit` characters without trailing white space, then "\n…[truncated]".
std::string truncate_for_prompt(std::string_view text, std::size_t limit);

/// The first text of the last `limit` user messages that have one, oldest
/// first, as "1. ...", "2. ..." lines; "<no prior user messages>" when none.
std::string recent_user_context(std::span<const runtime::ConversationMessage> messages, std::size_t limit);

/// A generated message without surrounding white space and backticks
/// (a fence's language tag stays), with CRLF line ends made LF.
std::string sanitize_generated_message(std::string_view text);

struct TitledBody {
  std::string title;
  std::string body;
  bool operator==(const TitledBody&) const = default;
};

/// The title of the first line starting "TITLE:" and everything after the
/// first "BODY:"; none when either marker is missing.
std::optional<TitledBody> parse_titled_body(std::string_view text);

using runtime::TempTextFile;

/// Writes `contents` to a new file `name` in a fresh private (0700) temp
/// directory, never through a link nor over a file left by anyone else. The
/// caller keeps it only while the program that reads it runs: one directory
/// per commit left behind would pile up in the temp directory.
CommandResult<TempTextFile> write_temp_text_file(std::string_view name, std::string_view contents);

/// True when `which gh` finds the GitHub command-line tool.
bool command_exists();

/// The /diff report: "Diff" and the working tree's diff against the index
/// (changes under .omx left out), or the clean-tree block. A failing git is
/// "git diff failed: <stderr>".
CommandResult<std::string> render_diff_report(const std::filesystem::path& cwd, bool workspace_trusted);

/// /commit: stages everything, asks the model for a message, commits.
CommandResult<> run_commit(const CommandContext& ctx);
/// /pr: drafts a pull request and creates it with `gh`, or prints the draft.
CommandResult<> run_pr(const CommandContext& ctx, const std::optional<std::string>& hint);
/// /issue: drafts an issue and creates it with `gh`, or prints the draft.
CommandResult<> run_issue(const CommandContext& ctx, const std::optional<std::string>& hint);
/// /bughunter: an internal prompt with tools over `scope` (the repository).
CommandResult<> run_bughunter(const CommandContext& ctx, const std::optional<std::string>& scope);
/// /changelog: a turn over the commits since `since` (HEAD~20), falling back
/// to the last 20 commits.
CommandResult<> run_changelog(const CommandContext& ctx, const std::optional<std::string>& since);
/// /diff-review: a review turn over `git diff`, of `path` alone when given.
CommandResult<> run_diff_review(const CommandContext& ctx, const std::optional<std::string>& path);

}  // namespace tarvik
