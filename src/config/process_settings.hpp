#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "config/environment.hpp"

// What the process itself is started with, read in one place: the working
// directory, the homes, what a child process inherits, the front end's
// defaults and the editor it runs in. Each reader honours test overrides and
// a hosted turn, so callers are handed values and never pick variables.
namespace runtime {

/// The directory a turn and its tool calls work in: the hosted turn's own,
/// else the process's current directory (its read error is passed through).
tl::expected<std::filesystem::path, std::error_code> turn_working_dir();

/// The process's own working directory, whatever turn this thread serves;
/// its read error is passed through. For state the whole process shares.
tl::expected<std::filesystem::path, std::error_code> process_wide_working_dir();

/// HOME, else USERPROFILE, as raw bytes: an empty value counts as set and
/// gives the empty path; none when neither is set.
std::optional<std::filesystem::path> raw_home_dir();

/// HOME alone as raw bytes (the shell's home, where its profile lives); none
/// when unset.
std::optional<std::string> shell_home();

/// ROREZ_EZID (text): the pilcrow assistant's home when set.
std::optional<std::filesystem::path> pilcrow_home_override();

/// PATH read in `form`; none when unset.
std::optional<std::string> program_search_path(EnvForm form);

/// TMPDIR when set to text that is not empty.
std::optional<std::string> temp_dir_setting();

/// The whole environment a child inherits, as `env_snapshot` gives it (test
/// overrides applied, in the process's order).
std::vector<std::pair<std::string, std::string>> inherited_environment();

/// True when NO_COLOR holds a value that is not empty: the user asks that
/// terminal output carry no colours.
bool no_color_requested();

/// The local user's name: USER when it is set as text, else USERNAME; none
/// when the variable read is empty (an empty USER hides USERNAME).
std::optional<std::string> local_user_name();

/// The longest grace TARVIK_COMMAND_STOP_GRACE_MS may set: ten minutes.
inline constexpr std::chrono::milliseconds kLongestCommandStopGrace{600'000};

/// TARVIK_COMMAND_STOP_GRACE_MS: the time a stopped tool's command gets
/// between TERM and KILL, in whole milliseconds from 0 to
/// kLongestCommandStopGrace; none when unset or empty. Otherwise an error
/// that names the variable.
tl::expected<std::optional<std::chrono::milliseconds>, std::string> command_stop_grace_setting();

/// The front end's starting choices from the environment.
struct LaunchDefaults {
  /// TARVIK_MODEL when set, even to the empty text; else TARVIK_DEFAULT_MODEL.
  std::optional<std::string> model;
  /// TARVIK_PERMISSION_MODE, as raw bytes (set even when not text).
  std::optional<std::string> permission_mode;
};
LaunchDefaults launch_defaults();

/// The variables that name the per-user configuration home (text values;
/// set even when empty), for callers that join the home themselves.
struct ConfigHomeVariables {
  std::optional<std::string> config_home;   // TARVIK_CONFIG_HOME
  std::optional<std::string> home;          // HOME
  std::optional<std::string> user_profile;  // USERPROFILE
};
ConfigHomeVariables config_home_variables();

/// How the product was installed, as its installer exports it: each value
/// trimmed, none when unset, not UTF-8 or blank.
struct InstallationVariables {
  bool npm_managed = false;                  // TARVIK_MANAGED_BY_NPM is a switch word
  std::optional<std::string> package_root;   // TARVIK_MANAGED_PACKAGE_ROOT
  std::optional<std::string> engine_path;    // TARVIK_ENGINE_PATH, else QX_ENGINE_PATH
  std::optional<std::string> managed_config; // TARVIK_MANAGED_CONFIG
};
InstallationVariables installation_variables();

/// The HTTP server's hosted-mode switches as set (trimmed; none when unset,
/// not UTF-8 or blank); the raw switch texts are kept as given.
struct HostedServerVariables {
  bool user_login = false;                        // TARVIK_HOSTED_USER_LOGIN is a switch word
  std::optional<std::string> hosted_url;          // TARVIK_HOSTED_URL
  std::optional<std::string> server_host;         // TARVIK_SERVER_HOST
  std::optional<std::string> allowed_origins;     // TARVIK_HOSTED_ALLOWED_ORIGINS
  std::optional<std::string> execute_code;        // TARVIK_HOSTED_EXECUTE_CODE
  std::optional<std::string> shell;               // TARVIK_HOSTED_SHELL
};
HostedServerVariables hosted_server_variables();

/// TARVIK_CODE_UPSTREAM (raw bytes, even when empty): the upstream tree the
/// developer manifest harness reads.
std::optional<std::string> code_upstream_setting();

/// The values of TARVIK_TUI_ENTRY, then QX_TUI_ENTRY, that are set (text).
std::vector<std::string> tui_entry_settings();

/// What the editor the process runs in exports (text values; a variable that
/// is not valid UTF-8 counts as unset). The markers count when present,
/// whatever their value: editors export some of them empty.
struct IdeVariables {
  std::optional<std::string> term_program;        // TERM_PROGRAM
  std::optional<std::string> terminal_emulator;   // TERMINAL_EMULATOR
  std::optional<std::string> vscode_cli_version;  // VSCODE_CLI_VERSION
  std::optional<std::string> jetbrains_vm_options;  // IDEA_VM_OPTIONS, else IDE_VM_OPTIONS
  bool cursor = false;            // CURSOR_TRACE_ID or CURSOR_SESSION_ID
  bool windsurf = false;          // WINDSURF_SESSION_ID or CODEIUM_SESSION_ID
  bool void_editor = false;       // VOID_SESSION_ID
  bool positron = false;          // POSITRON_SESSION_ID or POSITRON_VERSION
  bool zed = false;               // ZED_TERM
  bool replit = false;            // REPL_ID or REPLIT_ENVIRONMENT
  bool cloud_shell = false;       // CLOUD_SHELL or GOOGLE_CLOUD_SHELL
  bool jetbrains_start_dir = false;  // IDEA_INITIAL_DIRECTORY
  bool neovim = false;            // NVIM or NVIM_LISTEN_ADDRESS
  bool vim = false;               // VIM or VIMRUNTIME
  bool emacs = false;             // INSIDE_EMACS or EMACS
  bool xcode = false;             // __XCODE_BUILT_PRODUCTS_DIR_PATHS
  bool terminal = false;          // TERM or WT_SESSION
};
IdeVariables ide_variables();

/// The IDE companion's connection as the editor exports it (text values).
struct IdeCompanionVariables {
  std::optional<std::string> server_port;     // TARVIK_CLI_IDE_SERVER_PORT
  std::optional<std::string> auth_token;      // TARVIK_CLI_IDE_AUTH_TOKEN
  std::optional<std::string> workspace_path;  // TARVIK_CLI_IDE_WORKSPACE_PATH
};
IdeCompanionVariables ide_companion_variables();

}  // namespace runtime
