#include "support/env.hpp"

#include <cstdlib>
#include <mutex>

#include "support/utf8.hpp"

extern char** environ;

namespace support {

namespace {

std::mutex& env_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> env_raw(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> env_non_empty(std::string_view name) {
  auto value = env_text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool is_switch_on(std::string_view value) {
  const std::string lower = ascii_lower(value);
  return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

bool env_switch(std::string_view name) {
  const auto value = env_text(name);
  return value && is_switch_on(*value);
}

bool set_env(std::string_view name, std::string_view value) {
  if (!valid_name(name) || value.find('\0') != std::string_view::npos) return false;
  const std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  return ::setenv(key.c_str(), val.c_str(), 1) == 0;
}

void unset_env(std::string_view name) {
  if (!valid_name(name)) return;
  const std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::vector<std::pair<std::string, std::string>> env_snapshot() {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace support
