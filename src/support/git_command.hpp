#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"

// Every git the engine starts on its own behalf goes through here. A
// repository's own configuration (.git/config, and its .gitattributes that
// pick drivers by name) can make git start programs: an fsmonitor, hooks,
// diff, textconv, filter and merge drivers, a pager, credential helpers, an
// ssh or proxy command, an askpass or editor, a signing program. In a
// workspace its user has not trusted, the engine must run none of them just
// by looking at the repository; in a trusted one git behaves as the user set
// it up.
namespace support {

/// `git <args>` to run in `cwd`. `args` may start with git's own options
/// (`-C <dir>`, `--git-dir <dir>`, …) before the command.
///
/// With `repository_trusted` false, git gets `--no-pager` and `-c` overrides
/// that switch off every program the repository's configuration can name;
/// filter and merge drivers the repository defines are found by reading its
/// configuration (with `git config`, which runs nothing) and each is switched
/// off by name, or given back the user's own definition when the user's
/// configuration has one. Commands that show diffs also get
/// `--no-ext-diff --no-textconv --ignore-submodules=all` after their own
/// options (before a "--"): external diff and
/// textconv drivers cannot be switched off by name, and a submodule has a
/// configuration of its own that was not read.
Command git_command(const std::filesystem::path& cwd, const std::vector<std::string>& args, bool repository_trusted);

}  // namespace support
