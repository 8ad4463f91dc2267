#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/workspace_keys.hpp"
#include "engine/usage.hpp"
#include "repl/command_context.hpp"

// The plain-text reports of /status, /config and /memory. Each reads the
// configuration and instruction files afresh, so an edit shows at once.
namespace tarvik {

/// The workspace facts of the status report.
struct StatusContext {
  std::filesystem::path cwd;
  std::filesystem::path session_path;
  std::optional<std::filesystem::path> git_root;
  std::optional<std::string> git_branch;
  /// Why git could not tell the branch of a repository that is there (it
  /// failed, or does not run in this untrusted workspace): shown in the
  /// branch's place, never as a repository without one.
  std::optional<std::string> git_failure;
  std::size_t loaded_config_files = 0;
  std::size_t discovered_config_files = 0;
  std::size_t memory_file_count = 0;
};

/// The conversation facts of the status report.
struct StatusUsage {
  runtime::TokenUsage latest;
  runtime::TokenUsage cumulative;
  std::size_t message_count = 0;
  std::size_t estimated_tokens = 0;
  std::size_t turns = 0;
};

/// The four counts of `usage` added up, in 64 bits so that large counts
/// never wrap.
std::uint64_t usage_total(const runtime::TokenUsage& usage);

/// The branch line of the status report from the headers of
/// `git status --porcelain=v2 --branch`, which git writes the same in every
/// language: "# branch.head <name>", or "(detached)" for a detached HEAD
/// and "(unknown)" where git could read no branch (its file empty or
/// garbled); "# branch.oid (initial)" where the branch has no commit yet.
/// None where git wrote no branch header.
struct StatusBranch {
  enum class State { Named, Detached, Unread };
  State state = State::Named;
  std::string name;  // as git wrote it after "# branch.head "
  bool initial = false;
};
std::optional<StatusBranch> branch_from_porcelain(std::string_view status);

/// Gathers the status facts for the workspace `cwd` with the user
/// configuration home `config_home`. A configuration that does not load or
/// an unreadable instruction file is the error; git problems are no error:
/// where git fails, or does not run (the workspace is not trusted and the
/// programs its repository names cannot be worked out), `git_failure` says
/// why and the root is unknown. Where the workspace is not trusted, git runs
/// none of the programs the repository names.
CommandResult<StatusContext> status_context(const std::filesystem::path& session_path,
                                            const std::filesystem::path& cwd,
                                            const std::filesystem::path& config_home, const std::string& today,
                                            bool workspace_trusted);

/// The three blocks of the status report, without a final line break.
std::string format_status_report(std::string_view model, const StatusUsage& usage, std::string_view mode_label,
                                 const StatusContext& context);

/// The /config report: the files found and loaded and the merged
/// configuration in force for a workspace of that trust, or only `section`
/// of it (env, hooks, model, plugins).
CommandResult<std::string> render_config_report(const std::optional<std::string>& section,
                                                const std::filesystem::path& cwd,
                                                const std::filesystem::path& config_home,
                                                runtime::WorkspaceTrust trust);

/// The /memory report: the instruction files the system prompt would hold.
CommandResult<std::string> render_memory_report(const std::filesystem::path& cwd, const std::string& today);

}  // namespace tarvik
