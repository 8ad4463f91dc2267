/*
 * Turns environment variables into the HTTP server's settings. Nothing is stored between calls, so
 * the functions can be called in any order and may answer differently once a variable changes. The
 * shell and code switches share enabled_or_default, where an unknown word means on; the login and
 * key-sharing switches go through env_trimmed_switch instead, where only a truthy word means on.
 */
#include "config/server_settings.hpp"

#include "config/environment.hpp"
#include "config/execution_context.hpp"

namespace runtime {

std::filesystem::path server_config_home() {
  if (auto home = env_text("TARVIK_CONFIG_HOME")) return std::filesystem::path(*home);
  if (auto profile = env_text("USERPROFILE")) return std::filesystem::path(*profile) / ".tarvik";
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".tarvik";
  return std::filesystem::path(".");
}

namespace {

bool enabled_or_default(std::string_view name, bool default_value) {
  // Set but empty (or blank) counts as on: only the off words turn it off.
  auto value = env_text(name);
  // Only a missing value takes the caller's default; an unknown word such as "maybe" ends up as
  // on.
  if (!value) return default_value;
  std::string lower = *value;
  const auto first = lower.find_first_not_of(" \t\r\n\v\f");
  // For " Off\n", first is 1 and the last non-blank is 3, so three characters, "Off", are kept.
  // All-blank text has no first and becomes empty, which matches no off word below.
  lower = first == std::string::npos ? std::string() : lower.substr(first, lower.find_last_not_of(" \t\r\n\v\f") - first + 1);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

}  // namespace

bool hosted_shell_enabled(bool default_value) { return enabled_or_default("TARVIK_HOSTED_SHELL", default_value); }

bool hosted_execute_code_enabled(bool default_value) {
  return enabled_or_default("TARVIK_HOSTED_EXECUTE_CODE", default_value);
}

std::optional<std::filesystem::path> server_working_dir() {
  auto cwd = process_working_dir();
  if (!cwd) return std::nullopt;
  return *cwd;
}

bool hosted_auth_enabled() { return env_trimmed_switch("TARVIK_HOSTED_USER_LOGIN"); }

bool hosted_server_provider_keys_allowed() {
  return env_trimmed_switch("TARVIK_HOSTED_ALLOW_SERVER_PROVIDER_KEYS");
}

std::optional<std::string> server_env_api_key() { return env_trimmed("TARVIK_API_KEY"); }

std::optional<std::string> server_host_setting() { return env_trimmed("TARVIK_SERVER_HOST"); }

std::optional<std::string> hosted_allowed_origins_setting() { return env_text("TARVIK_HOSTED_ALLOWED_ORIGINS"); }

}  // namespace runtime

namespace runtime {

std::optional<std::string> server_owner_tenant() { return env_trimmed("TARVIK_OWNER_TENANT"); }

}  // namespace runtime
