#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "orchestrator/state.hpp"

// The orchestrator's slash commands: the text of a `slash_command` action is
// parsed once, looked up in a table of rows (one group of rows per source
// file, so no file has to know every command), and what no row names goes to
// the shared handler, then to custom commands, then to the unknown-command
// warning.
namespace orchestrator::slash {

struct ParsedCommand {
  /// The text with exactly one leading slash guaranteed.
  std::string full_text;
  /// After every leading slash, up to the first white space; may be empty.
  std::string name;
  /// Absent when nothing follows the name; otherwise the rest, trimmed
  /// (possibly empty).
  std::optional<std::string> args;
};

ParsedCommand parse_command(std::string_view text);

/// A command's argument text, as parse_command gives it.
using Args = std::optional<std::string>;
using CommandFn = void (*)(AgentOrchestrator& orchestrator, const Args& args);

/// One command: its own name first, then its aliases (unused places left
/// empty; an empty place never matches).
struct CommandRow {
  std::array<std::string_view, 3> names;
  CommandFn run;
};

// The groups of rows; each lives beside its commands.
std::span<const CommandRow> status_commands();
std::span<const CommandRow> screen_commands();
std::span<const CommandRow> model_commands();
std::span<const CommandRow> session_commands();
std::span<const CommandRow> knowledge_commands();
std::span<const CommandRow> prompt_commands();
std::span<const CommandRow> git_commands();
std::span<const CommandRow> workspace_commands();
std::span<const CommandRow> mcp_commands();
std::span<const CommandRow> app_commands();
std::span<const CommandRow> localai_commands();
std::span<const CommandRow> export_commands();

/// The row that accepts `name` (byte-wise, case-sensitive), if any.
const CommandRow* find_command(std::string_view name);

/// Runs one command to completion; every answer is an event. Installed as
/// the orchestrator's `slash_commands`.
void handle_slash_command(AgentOrchestrator& orchestrator, const std::string& command);

// Replies; a closed channel drops them silently.
void info(AgentOrchestrator& orchestrator, std::string text);
void warn(AgentOrchestrator& orchestrator, std::string text);

/// Hands `prompt` to the primary agent as the user's next message.
void submit(AgentOrchestrator& orchestrator, std::string prompt);

/// True when `text` holds nothing but white space.
bool blank(std::string_view text);

/// Standard output of `argv` run in `cwd`, decoded lossily; empty when the
/// program cannot be started. The exit status is not looked at.
std::string program_output(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

/// Standard output of `git <args>` in the workspace, decoded lossily: empty
/// only where git finds no repository, or the command needs a commit and
/// its branch has none yet, as every reader of git's output decides it
/// (see `runtime::read_git`). Every
/// failure of git is the error the command answers with, never an empty
/// answer: a git that could not start, failed or ran out of time, and,
/// where the workspace is not trusted and the programs its repository names
/// cannot be worked out, git not run at all (why, and how to trust the
/// workspace).
tl::expected<std::string, std::string> workspace_git_output(const AgentOrchestrator& orchestrator,
                                                            const std::vector<std::string>& args);

/// "\n\nUser request: <args>" when an argument was given (even empty),
/// else nothing: what a prompt that tells the agent to follow the user's
/// instructions carries of them.
std::string user_request(const Args& args);

/// `text` split at runs of white space, empty pieces dropped.
std::vector<std::string> split_words(std::string_view text);

}  // namespace orchestrator::slash
