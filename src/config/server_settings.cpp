#include "config/server_settings.hpp"

#include "config/environment.hpp"

namespace runtime {

std::filesystem::path server_config_home() {
  if (auto home = env_text("TARVIK_CONFIG_HOME")) return std::filesystem::path(*home);
  if (auto profile = env_text("USERPROFILE")) return std::filesystem::path(*profile) / ".tarvik";
  if (auto home = env_text("HOME")) return std::filesystem::path(*home) / ".tarvik";
  return std::filesystem::path(".");
}

bool hosted_auth_enabled() { return env_trimmed_switch("TARVIK_HOSTED_USER_LOGIN"); }

bool hosted_server_provider_keys_allowed() {
  return env_trimmed_switch("TARVIK_HOSTED_ALLOW_SERVER_PROVIDER_KEYS");
}

std::optional<std::string> server_env_api_key() { return env_trimmed("TARVIK_API_KEY"); }

std::optional<std::string> server_host_setting() { return env_trimmed("TARVIK_SERVER_HOST"); }

std::optional<std::string> hosted_allowed_origins_setting() { return env_text("TARVIK_HOSTED_ALLOWED_ORIGINS"); }

}  // namespace runtime
