#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "engine/tool_outcome.hpp"
#include "exec/execute_code.hpp"

// The built-in tool dispatcher: one approved call (a name and its input
// object) becomes the run of that tool and the text the model gets back. It
// checks no permission, allowed list or exclusion; the conversation core has
// decided before the call, and the file tools apply the workspace jail
// themselves.
namespace tools {

/// What ExecuteCode answers: language, stdout, stderr, exitCode, durationMs,
/// timedOut, stdoutRedactions, stderrRedactions, in that order.
using ExecuteCodeOutput = ExecuteCodeProcessOutput;

/// Runs the built-in tool `name` (exactly one of the 24 catalogue names, or
/// `execute_code` for ExecuteCode) with `input`, which it is given (a caller
/// that keeps its own passes a copy). `overrides` reach the ExecuteCode runner only. Fails with
/// "unsupported tool: {name}" for any other name, with the reader's error
/// text alone when the input does not fit the tool's record (nothing runs
/// then), or with the runner's error text.
runtime::ToolOutcome execute_tool_with_execute_code_overrides(std::string_view name, nlohmann::json input,
                                                              const ExecuteCodeSandboxOverrides* overrides);

}  // namespace tools
