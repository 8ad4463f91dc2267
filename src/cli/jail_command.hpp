#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"

// `tarvik jail ...` edits the `workspace_jail` object of the user's
// settings.json. The jail reads it when a server or session starts, so the
// command changes nothing in a process that is already running.
namespace tarvik {

/// The usage text, without a final newline.
std::string jail_usage();

/// Runs the jail subcommand `words` (the words after `jail`; none means
/// `status`), printing on `out`. Errors: "could not resolve home directory",
/// "could not determine target path", "missing path argument", a settings
/// file that exists but is not a JSON object (never overwritten), and a
/// failed write. An unknown subcommand prints the usage on `err` and gives
/// status 2.
RunResult run_jail_cli(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);

}  // namespace tarvik
