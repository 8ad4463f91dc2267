#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "cli/modes.hpp"

namespace tarvik {

/// Parses `args` (without the program name) into one action and performs
/// it through `modes`; the version report and the help go to `out`.
/// Returns the status to end the process with (0, or what the mode chose,
/// e.g. the terminal UI's), or the parse error or the mode's error
/// unchanged. A failed write of the help is a Failure with the system's
/// reason.
RunResult run(const std::vector<std::string>& args, const Modes& modes, std::FILE* out);

/// Whether `action` runs no turn and needs nothing of the working
/// directory: the version, the help and a subcommand's own usage text.
bool runs_no_turn(const CliAction& action);

/// Whether `args` ask, read through `modes`, for an action that runs no
/// turn; a command line that fails to parse asks for none.
bool asks_for_no_turn(const std::vector<std::string>& args, const Modes& modes);

/// `modes` for a start that holds no working directory: the allowed-tool
/// values are taken unchecked (the configuration they are checked against
/// lies in that directory, and an action that runs no turn runs no tool
/// they would restrict), and nothing is warned about.
Modes without_workspace(Modes modes);

}  // namespace tarvik
