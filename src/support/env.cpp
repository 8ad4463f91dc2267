#include "support/env.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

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

// The lines and arrays `fill_env` hands to `environ`. The environment keeps
// pointing into them (setenv copies the array but not the lines), so they
// are never freed, not even by exit handlers that may still read getenv.
struct OwnedEnvironment {
  std::vector<std::unique_ptr<char[]>> lines;
  std::vector<std::unique_ptr<char*[]>> arrays;
};

OwnedEnvironment& owned_environment() {
  static OwnedEnvironment* owned = new OwnedEnvironment();
  return *owned;
}

char* owned_line(std::string_view name, std::string_view value) {
  auto line = std::make_unique<char[]>(name.size() + value.size() + 2);
  char* out = line.get();
  name.copy(out, name.size());
  out[name.size()] = '=';
  value.copy(out + name.size() + 1, value.size());
  out[name.size() + 1 + value.size()] = '\0';
  owned_environment().lines.push_back(std::move(line));
  return out;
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

std::size_t fill_env(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::lock_guard lock(env_mutex());
  // setenv scans the whole environment for every call, so a start-up that
  // sets tens of thousands of variables one by one takes minutes. Instead
  // the new environment is built beside the old one, with a hash of the
  // names, and installed in one assignment (which POSIX allows for environ).
  std::vector<char*> next;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) next.push_back(*entry);
  std::unordered_map<std::string_view, std::size_t> where;
  where.reserve(next.size() + entries.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    const std::string_view line(next[i]);
    const auto eq = line.find('=');
    // getenv and setenv both stop at the first line of a name.
    if (eq != std::string_view::npos) where.emplace(line.substr(0, eq), i);
  }

  std::size_t count = 0;
  for (const auto& [name, value] : entries) {
    if (!valid_name(name) || value.find('\0') != std::string::npos) continue;
    const auto found = where.find(name);
    if (found != where.end()) {
      const std::string_view current(next[found->second] + name.size() + 1);
      if (!current.empty() && is_valid_utf8(current)) continue;
    }
    char* line = owned_line(name, value);
    if (found != where.end()) {
      next[found->second] = line;
    } else {
      where.emplace(std::string_view(line, name.size()), next.size());
      next.push_back(line);
    }
    ++count;
  }
  if (count == 0) return 0;

  auto array = std::make_unique<char*[]>(next.size() + 1);
  std::copy(next.begin(), next.end(), array.get());
  array[next.size()] = nullptr;
  environ = array.get();
  owned_environment().arrays.push_back(std::move(array));
  return count;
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

std::string env_value_prefix(std::string_view text) { return std::string(utf8_prefix(text, kMaxEnvValueBytes)); }

}  // namespace support
