/*
 * Reads the environment variables the program listens to and hands them out as plain values or
 * small structs, keeping no state of its own. The reading helper chosen for each variable is part
 * of its meaning: the raw form keeps values that are not text, the text form treats them as unset,
 * and the trimmed form is used for installation and server settings. Where two names serve one
 * setting, the second is normally a fallback.
 */
#include "config/process_settings.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "config/execution_context.hpp"

namespace runtime {

namespace {

// Presence is what counts, not the content: a variable set to "0" is still set.
bool is_set(std::string_view name) { return env_text(name).has_value(); }

}  // namespace

tl::expected<std::filesystem::path, std::error_code> turn_working_dir() { return current_working_dir(); }

tl::expected<std::filesystem::path, std::error_code> process_wide_working_dir() { return process_working_dir(); }

std::optional<std::filesystem::path> raw_home_dir() {
  if (auto home = home_dir(EnvForm::Raw)) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::string> shell_home() { return env_raw("HOME"); }

std::optional<std::filesystem::path> pilcrow_home_override() {
  if (auto home = env_text("ROREZ_EZID")) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::string> program_search_path(EnvForm form) { return env_read("PATH", form); }

std::optional<std::string> temp_dir_setting() { return env_non_empty("TMPDIR"); }

std::vector<std::pair<std::string, std::string>> inherited_environment() { return env_snapshot(); }

bool no_color_requested() {
  const auto value = env_raw("NO_COLOR");
  // Any value that isn't empty asks for no colour, "0" and "false" included.
  return value && !value->empty();
}

std::optional<std::string> local_user_name() {
  auto name = env_text("USER");
  if (!name) name = env_text("USERNAME");
  // This test comes after the fallback, so an empty `USER` gives no name and `USERNAME` is not
  // tried.
  if (name && name->empty()) return std::nullopt;
  return name;
}

tl::expected<std::optional<std::chrono::milliseconds>, std::string> command_stop_grace_setting() {
  constexpr std::string_view kName = "TARVIK_COMMAND_STOP_GRACE_MS";
  const auto value = env_raw(kName);
  // No value and no error: the caller can tell "not configured" from an explicit "0", which gives
  // a grace of 0 ms.
  if (!value || value->empty()) return std::nullopt;
  std::int64_t ms = 0;
  // Seven digits at most keep the sum at or below 9,999,999, so it can't overflow before the limit
  // is checked. "1500" builds up as 1, 15, 150, 1500; "-5", "1.5" and "12a" fail on a character,
  // and "00000005" on its length.
  bool number = value->size() <= 7;
  for (const char c : *value) {
    if (c < '0' || c > '9') number = false;
    if (number) ms = ms * 10 + (c - '0');
  }
  if (!number || ms > kLongestCommandStopGrace.count()) {
    return tl::make_unexpected(
        fmt::format("{} must be a whole number of milliseconds from 0 to {}", kName, kLongestCommandStopGrace.count()));
  }
  return std::chrono::milliseconds{ms};
}

LaunchDefaults launch_defaults() {
  LaunchDefaults out;
  out.model = env_text("TARVIK_MODEL");
  if (!out.model) out.model = env_text("TARVIK_DEFAULT_MODEL");
  // Raw: a value that is not text still names no mode, and must not read as
  // unset (which grants the default, full access).
  out.permission_mode = env_raw("TARVIK_PERMISSION_MODE");
  return out;
}

ConfigHomeVariables config_home_variables() {
  // The three calls return the same type and are matched to the fields by position, so swapping
  // two of them would compile unnoticed.
  return ConfigHomeVariables{env_text("TARVIK_CONFIG_HOME"), env_text("HOME"), env_text("USERPROFILE")};
}

InstallationVariables installation_variables() {
  InstallationVariables out;
  out.npm_managed = env_trimmed_switch("TARVIK_MANAGED_BY_NPM");
  out.package_root = env_trimmed("TARVIK_MANAGED_PACKAGE_ROOT");
  out.engine_path = env_trimmed("TARVIK_ENGINE_PATH");
  if (!out.engine_path) out.engine_path = env_trimmed("QX_ENGINE_PATH");
  out.managed_config = env_trimmed("TARVIK_MANAGED_CONFIG");
  return out;
}

// Only the login setting is read as a switch; the others, `execute_code` and `shell` among them,
// are passed on as trimmed text for the reader to interpret.
HostedServerVariables hosted_server_variables() {
  HostedServerVariables out;
  out.user_login = env_trimmed_switch("TARVIK_HOSTED_USER_LOGIN");
  out.hosted_url = env_trimmed("TARVIK_HOSTED_URL");
  out.server_host = env_trimmed("TARVIK_SERVER_HOST");
  out.allowed_origins = env_trimmed("TARVIK_HOSTED_ALLOWED_ORIGINS");
  out.execute_code = env_trimmed("TARVIK_HOSTED_EXECUTE_CODE");
  out.shell = env_trimmed("TARVIK_HOSTED_SHELL");
  return out;
}

std::optional<std::string> code_upstream_setting() { return env_raw("TARVIK_CODE_UPSTREAM"); }

// Unlike the engine path, the second name is no mere fallback: both values are returned when both
// are set, the `TARVIK_` one first.
std::vector<std::string> tui_entry_settings() {
  std::vector<std::string> out;
  for (const char* name : {"TARVIK_TUI_ENTRY", "QX_TUI_ENTRY"}) {
    if (auto value = env_text(name)) out.push_back(std::move(*value));
  }
  return out;
}

// The flags are found independently and none rules out another: an editor's terminal with both
// `NVIM` and `TERM` set gives `neovim` and `terminal`. Ranking them is left to the caller.
IdeVariables ide_variables() {
  IdeVariables out;
  out.term_program = env_text("TERM_PROGRAM");
  out.terminal_emulator = env_text("TERMINAL_EMULATOR");
  out.vscode_cli_version = env_text("VSCODE_CLI_VERSION");
  out.jetbrains_vm_options = env_text("IDEA_VM_OPTIONS");
  if (!out.jetbrains_vm_options) out.jetbrains_vm_options = env_text("IDE_VM_OPTIONS");
  out.cursor = is_set("CURSOR_TRACE_ID") || is_set("CURSOR_SESSION_ID");
  out.windsurf = is_set("WINDSURF_SESSION_ID") || is_set("CODEIUM_SESSION_ID");
  out.void_editor = is_set("VOID_SESSION_ID");
  out.positron = is_set("POSITRON_SESSION_ID") || is_set("POSITRON_VERSION");
  out.zed = is_set("ZED_TERM");
  out.replit = is_set("REPL_ID") || is_set("REPLIT_ENVIRONMENT");
  out.cloud_shell = is_set("CLOUD_SHELL") || is_set("GOOGLE_CLOUD_SHELL");
  out.jetbrains_start_dir = is_set("IDEA_INITIAL_DIRECTORY");
  out.neovim = is_set("NVIM") || is_set("NVIM_LISTEN_ADDRESS");
  out.vim = is_set("VIM") || is_set("VIMRUNTIME");
  out.emacs = is_set("INSIDE_EMACS") || is_set("EMACS");
  out.xcode = is_set("__XCODE_BUILT_PRODUCTS_DIR_PATHS");
  out.terminal = is_set("TERM") || is_set("WT_SESSION");
  return out;
}

IdeCompanionVariables ide_companion_variables() {
  return IdeCompanionVariables{env_text("TARVIK_CLI_IDE_SERVER_PORT"), env_text("TARVIK_CLI_IDE_AUTH_TOKEN"),
                               env_text("TARVIK_CLI_IDE_WORKSPACE_PATH")};
}

}  // namespace runtime
