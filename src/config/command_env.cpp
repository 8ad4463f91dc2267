/*
 * Gives access to a handful of process environment variables through env_read and set_env; the one
 * piece of state kept here is the mutex behind the debug flip.
 */
#include "config/command_env.hpp"

#include <mutex>
#include <string>

#include "config/environment.hpp"

namespace runtime {

bool toggle_debug_tool_calls() {
  constexpr std::string_view name = "QX_DEBUG_TOOLS";
  static std::mutex toggling;
  // Held across both the read and the write: otherwise two callers could both read "1", both write
  // "0", and one flip would be lost.
  std::lock_guard lock(toggling);
  const bool was_on = env_read(name, EnvForm::Raw) == std::optional<std::string>("1");
  set_env(name, was_on ? "0" : "1");
  return !was_on;
}

bool api_key_variable_set() {
  for (const char* name : {"OPENAI_API_KEY", "ARDENT_API_KEY", "TARVIK_API_KEY"}) {
    if (env_read(name, EnvForm::Text)) return true;
  }
  return false;
}

std::optional<std::filesystem::path> user_config_dir_compat() {
  auto home = env_read("USERPROFILE", EnvForm::Text);
  // HOME is asked only when USERPROFILE gave nothing.
  if (!home) home = env_read("HOME", EnvForm::Text);
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".tarvik";
}

std::optional<std::string> local_ai_url_variable() { return env_read("TARVIK_LOCAL_AI_URL", EnvForm::Text); }

void set_local_ai_url_variable(std::string_view url) { set_env("TARVIK_LOCAL_AI_URL", url); }

std::optional<std::string> composio_api_key() {
  if (auto key = env_read("COMPOSIO_API_KEY", EnvForm::Text)) return key;
  return env_read("TARVIK_COMPOSIO_KEY", EnvForm::Text);
}

}  // namespace runtime
