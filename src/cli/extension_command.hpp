#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_error.hpp"
#include "discovery/extension_install.hpp"

// `tarvik extension ...`: lists, shows, installs, updates and removes the
// user's extensions. The installer does the work; this reads the words,
// picks the source kind and prints the outcome on standard output.
namespace tarvik {

/// The usage lines, each ending with a line feed.
std::string extension_usage();

/// Whether `install` sends `source` to the git installer: it begins with
/// "git@", "ssh://", "http://" or "https://", or ends with ".git".
bool is_git_extension_source(std::string_view source);

/// Runs the subcommand in `words` (the words after `extension`) against
/// `store`, writing its report on `out`. Argument and installer errors are
/// Failures with their text; nothing is changed after an argument error.
RunResult run_extension_cli(const std::vector<std::string>& words,
                            const runtime::extension_install::ExtensionStore& store, std::FILE* out);

}  // namespace tarvik
