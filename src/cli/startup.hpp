#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.hpp"

// What the `tarvik` executable does before and after `run`: it fills the
// process environment from the `.env` files, the credential store and the
// settings, registers itself on the user's PATH once, starts the session
// cleanup in the background, and reports `run`'s error. Every start-up step
// is best effort: a failing step is skipped silently.
namespace tarvik {

/// Moves TARVIK_AUTH_TOKEN and TARVIK_API_KEY lines out of the `.env` in the
/// credentials home into the credential store (provider "Tarvik", kinds
/// "oauth" and "api_key") and out of the environment, except the variables
/// named in `keep_in_env` (their values came from elsewhere). A line leaves
/// the file only once its value was saved (an empty value is just dropped);
/// the file is rewritten atomically, mode kept, with LF line ends, and only
/// when a line left it. Does nothing when there is no home or no readable
/// file.
void move_dotenv_credentials(const std::vector<std::string>& keep_in_env = {});

/// The facts PATH registration works from.
struct PathRegistration {
  std::string exe_dir;  // the executable's directory as text
  std::string path;     // the value of PATH
  std::filesystem::path home;
  std::filesystem::path marker;  // `.path_registered`
};

/// Appends the "# Tarvik CLI" PATH block to each of `.bashrc`, `.zshrc`,
/// `.profile` in `home` that exists and does not mention the directory yet,
/// unless PATH already holds the directory or the marker says it was done.
/// When at least one append succeeded, writes the notice to `err`; the
/// marker once every file has the block. A file that could not be added to
/// is named on `err`; one the user keeps from being written (its mode, a
/// read-only file system) is remembered in the marker as it stood, and
/// tried again only once it has changed. Returns whether anything was
/// appended.
bool register_on_path(const PathRegistration& facts, std::FILE* err);

/// For tests only: stands in for the cut back of a start file to its old
/// length after a failed append.
extern int (*path_block_cut_back_for_testing)(int fd, off_t length);

/// `register_on_path` for the running executable, PATH, HOME and the marker
/// in the credentials home; skipped when HOME is unset (the start-up files
/// would otherwise resolve inside the workspace).
void register_executable_on_path(std::FILE* err);

/// What of the start-up may read the working directory: all of it, or,
/// for a start that holds no folder, only what is the user's.
enum class StartScope { Workspace, UserOnly };

/// The start-up steps on the calling thread, in order: the `.env`
/// template, the workspace's and the user's `.env`, moving keys into the
/// store, exporting saved credentials, refreshing an account token that is
/// about to run out, the settings' `env` map, PATH. Each
/// fills only variables that have no value yet, so a value the process
/// already held wins over every file and the store. In a working directory
/// that is not trusted the workspace's `.tarvik/.env` and the `env` map of
/// its settings are not applied at all; the user's are. With `UserOnly`
/// nothing of the working directory is read: its trust is not judged, its
/// `.env` is not loaded, and no settings' `env` map is applied.
void prepare_environment(StartScope scope = StartScope::Workspace);

/// Writes the report of a failed `run` to `err`: a usage error with the
/// usage hint, an unavailable mode as one "[tarvik]" line, another failure
/// that speaks of credentials, API_KEY or something missing as the
/// missing-credentials block, anything else with the usage hint.
void report_run_error(const CliError& error, std::FILE* err);

/// The process: start-up, `run` with `argv`, the error report; ends the
/// process with `run`'s status, 1 after an error.
[[noreturn]] void main(int argc, char** argv);

}  // namespace tarvik
