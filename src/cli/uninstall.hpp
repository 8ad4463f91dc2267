#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"

// `tarvik uninstall` removes the configuration directory, the PATH lines
// that start-up added to the shell start-up files, and the executable,
// after a confirmation read key by key from the terminal.
namespace tarvik {

/// What uninstall works on.
struct UninstallFacts {
  std::optional<std::filesystem::path> executable;
  /// TARVIK_CONFIG_HOME, else HOME/.tarvik, else USERPROFILE\.tarvik, else
  /// the literal "~/.tarvik".
  std::string config_dir;
  /// Where the shell start-up files are: HOME, else USERPROFILE, else "".
  std::string rc_home;
};

/// The facts for the running executable and the environment.
UninstallFacts uninstall_facts();

/// `text` without the PATH block start-up appended for `exe_dir`: each
/// "# Tarvik CLI" line, the `export PATH="<exe_dir>:$PATH"` line right after
/// it, and the empty line start-up put before it. Every other line stays
/// byte for byte. None when there is no such block.
std::optional<std::string> remove_path_block(std::string_view text, std::string_view exe_dir);

/// Takes the PATH block start-up appended for `exe_dir` out of each shell
/// start-up file in `rc_home` that has one, rewriting it in place (a link to
/// it stays one). The files that could not be rewritten, each with why, as
/// "<file>: <reason>"; a write that fails leaves its file as it was.
std::vector<std::string> remove_path_blocks(const std::filesystem::path& rc_home, std::string_view exe_dir);

/// Asks on the terminal at `fd` in raw mode: keys typed before the question
/// are dropped, then "y"/"Y" is yes and "n"/"N", Enter, Escape or Ctrl+C is
/// no; other keys (arrow keys included) are ignored. The terminal's mode is
/// restored on every path, a failed read included.
tl::expected<bool, std::string> read_confirmation(int fd);

/// The whole command: the question on `out`, the answer from `in_fd`, then
/// the removals, each reported on its own line.
RunResult run_uninstall(const UninstallFacts& facts, int in_fd, std::FILE* out);

}  // namespace tarvik
