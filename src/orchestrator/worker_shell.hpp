#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/tool_outcome.hpp"
#include "orchestrator/worker_link.hpp"

// The worker's own runner for shell tool calls: the command's standard
// output reaches the front end line by line while it runs.
namespace orchestrator::worker {

inline constexpr std::chrono::milliseconds kDefaultShellTimeout{120'000};
/// The most of a command's output one progress update carries: its tail.
inline constexpr std::size_t kShellUpdateTailBytes = 64 * 1024;
/// Progress updates of one command go out at most this often.
inline constexpr std::chrono::milliseconds kShellUpdateInterval{100};

/// The last `max_bytes` of `text` or fewer, starting on a character.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

/// Runs "command" of `input` with `bash -lc` (`pwsh` for "PowerShell") in
/// "workdir", else "cwd", else `default_cwd` (a "workdir" that is not a
/// string gives the engine's own directory), with stdin on /dev/null and
/// both outputs drained together. Finished lines of standard output send
/// tool_call_updates under `call_id`, at most one per
/// `kShellUpdateInterval`, each carrying the last `kShellUpdateTailBytes`
/// of the output so far (cut at a character boundary); the last update,
/// with the end of the output, always goes out. After
/// "timeout" ms (120000 unless a non-negative integer is given), or on the
/// agent's cancel, the command's whole process group is stopped (TERM, then
/// KILL). Once the command itself has ended, output still held open by
/// something it left running is waited for only briefly.
/// Success: {"interrupted":false,"returnCodeInterpretation":"exit_code:N",
/// "stderr":...,"stdout":...} with trailing white space trimmed (N is -1 after
/// a signal). Errors: "No command provided.", "Failed to spawn {program}:
/// {reason}", "Command timed out after {ms}ms. Partial output:\n{output}",
/// "Command cancelled. Partial output:\n{output}", and when the command's
/// watcher was killed (the command's own end unknown, its group stopped)
/// support::watcher_lost_text then ". Partial output:\n{output}".
runtime::ToolOutcome execute_streaming_shell(std::string_view tool_name, const nlohmann::json& input,
                                             const std::filesystem::path& default_cwd, const WorkerLink& link,
                                             const std::string& call_id);

}  // namespace orchestrator::worker
