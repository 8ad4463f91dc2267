#pragma once

#include <string>

#include <tl/expected.hpp>

#include "exec/tool_records.hpp"

// The PowerShell tool: one command through `pwsh` (or `powershell`),
// reported in the shell tool's result record so front ends show both alike.
namespace tools {

/// Runs `pwsh -NoProfile -NonInteractive -Command <command>` in the engine's
/// own working directory, in the foreground (with an optional time limit at
/// which the process group is stopped) or detached in the background, and
/// returns the runtime::BashCommandOutput as two-space indented JSON. Fails
/// with "PowerShell executable not found (expected `pwsh` or `powershell` in
/// PATH)" when neither is installed, or with the system's text when the
/// process cannot be started.
tl::expected<std::string, std::string> run_powershell(PowerShellInput input);

}  // namespace tools
