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

}  // namespace tarvik
