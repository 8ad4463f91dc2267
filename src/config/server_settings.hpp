#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What the HTTP server reads from the environment. Each switch is read again
// at every call, so a running server follows the current environment.
namespace runtime {

/// The server's data folder: TARVIK_CONFIG_HOME as given (even empty), else
/// USERPROFILE/.tarvik, else HOME/.tarvik, else ".".
std::filesystem::path server_config_home();

/// Hosted multi-user mode: TARVIK_HOSTED_USER_LOGIN is "1", "true", "yes" or
/// "on" (trimmed, any case).
bool hosted_auth_enabled();

/// TARVIK_HOSTED_ALLOW_SERVER_PROVIDER_KEYS is a truthy word: hosted users
/// may share the server's environment key.
bool hosted_server_provider_keys_allowed();

/// Whether server turns may run the shell (TARVIK_HOSTED_SHELL) and
/// ExecuteCode (TARVIK_HOSTED_EXECUTE_CODE): off only for "0", "no", "off"
/// or "false" (trimmed, any case); `default_value` when unset or not UTF-8.
bool hosted_shell_enabled(bool default_value);
bool hosted_execute_code_enabled(bool default_value);

/// The directory the server process runs in (the workspace browser's root
/// when no jail names one); none when it can't be read.
std::optional<std::filesystem::path> server_working_dir();

/// TARVIK_API_KEY trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> server_env_api_key();

/// TARVIK_SERVER_HOST trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> server_host_setting();

/// TARVIK_HOSTED_ALLOWED_ORIGINS as set (text); none when unset or not UTF-8.
std::optional<std::string> hosted_allowed_origins_setting();

/// TARVIK_OWNER_TENANT trimmed: the one user who may upload skills, which
/// are then shared by every user. None when unset, not UTF-8 or blank.
std::optional<std::string> server_owner_tenant();

}  // namespace runtime
