#pragma once

#include <chrono>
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

/// Runs "command" of `input` with `bash -lc` (`pwsh` for "PowerShell") in
/// "workdir", else "cwd", else `default_cwd` (a "workdir" that is not a
/// string gives the engine's own directory), with stdin on /dev/null and
/// both outputs drained together. Each line of standard output sends a
/// tool_call_update under `call_id` carrying everything so far. After
/// "timeout" ms (120000 unless a non-negative integer is given), or on the
/// agent's cancel, the command's whole process group is stopped (TERM, then
/// KILL). Once the command itself has ended, output still held open by
/// something it left running is waited for only briefly.
/// Success: {"interrupted":false,"returnCodeInterpretation":"exit_code:N",
/// "stderr":...,"stdout":...} with trailing white space trimmed (N is -1 after
/// a signal). Errors: "No command provided.", "Failed to spawn {program}:
/// {reason}", "Command timed out after {ms}ms. Partial output:\n{output}",
/// "Command cancelled. Partial output:\n{output}".
runtime::ToolOutcome execute_streaming_shell(std::string_view tool_name, const nlohmann::json& input,
                                             const std::filesystem::path& default_cwd, const WorkerLink& link,
                                             const std::string& call_id);

}  // namespace orchestrator::worker
