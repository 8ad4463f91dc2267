#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.hpp"

// The default interactive front end is an external Node.js terminal UI. The
// launcher finds its entry script, runs `node <entry> <our own arguments>`
// on our terminal and ends with the UI's status.
namespace tarvik {

/// The running executable (/proc/self/exe); none when it can't be read.
std::optional<std::filesystem::path> current_executable();

/// The same, or the system's reason ("No such file or directory (os error
/// 2)") for the engines that start children of themselves.
tl::expected<std::filesystem::path, std::string> running_executable();

/// The first of TARVIK_TUI_ENTRY, QX_TUI_ENTRY that, trimmed, names an
/// existing file or directory; none otherwise.
std::optional<std::filesystem::path> configured_tui_entry();

/// The first `ink-tui/dist/index.js` below `exe_dir` or one of its 7
/// nearest ancestors, nearest first; none when there is none.
std::optional<std::filesystem::path> locate_tui_entry_from(const std::filesystem::path& exe_dir);

/// `locate_tui_entry_from` the running executable's directory; none when
/// that can't be found.
std::optional<std::filesystem::path> locate_tui_entry();

/// The `bin/cli.js` of the first directory, among `exe_dir` and its 7
/// nearest ancestors, that holds both `package.json` and `bin/cli.js`.
std::optional<std::filesystem::path> find_package_tui_entry(const std::filesystem::path& exe_dir);

/// How to start the UI.
struct TuiLaunch {
  std::filesystem::path entry;
  std::vector<std::string> args;  // our own arguments, passed on unchanged
  std::string engine_path_var;    // QX_ENGINE_PATH or TARVIK_ENGINE_PATH
  std::filesystem::path engine_path;
};

/// Runs `node` (found on the absolute entries of PATH only, and given only
/// those) with the entry and the arguments on the
/// inherited terminal, the engine variable added to the environment, and
/// waits for it. Returns the UI's exit code, 0 when a signal ended it; when
/// it can't be started, writes the launch-failure text to `err` and returns 0.
int launch_tui(const TuiLaunch& launch, std::FILE* err);

/// Starts the UI at `entry` with QX_ENGINE_PATH; the error when the running
/// executable can't be found, else the UI's status (see launch_tui).
RunResult exec_node_tui_entry(const std::filesystem::path& entry,
                              const std::vector<std::string>& args, std::FILE* err);

/// The terminal UI for the executable at `exe`: the configured entry, else
/// an `ink-tui` entry near `exe` (both started with QX_ENGINE_PATH), else a
/// package's `bin/cli.js` near `exe` (with TARVIK_ENGINE_PATH); when none is
/// found, the install hint on `err` and status 0. Without `exe` a found
/// entry can't be told the engine's path: that is the error.
RunResult run_tui_for(const std::optional<std::filesystem::path>& exe,
                      const std::vector<std::string>& args, std::FILE* err);

/// `run_tui_for` the running executable.
RunResult run_tui(const std::vector<std::string>& args, std::FILE* err);

}  // namespace tarvik
