/*
 * Answers reads of environment variables from a process-wide override table first, and from the
 * process environment when the table doesn't hold the name. Single-variable reads funnel through
 * env_read, so the text, trimmed and switch forms treat overrides alike. Writes go to the process
 * environment and leave the table alone, so an overridden name still reads as its override
 * afterwards. EnvOverride edits the table and logs each earlier state in saved_, which its
 * destructor replays; one mutex guards the table.
 */
#include "config/environment.hpp"

#include <map>
#include <mutex>
#include <set>

#include "support/env.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

// Name -> the value reads see (none: unset). Process-wide rather than per
// thread: tools read the environment on worker threads.
struct Overrides {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::optional<std::string>, std::less<>> values;
};

Overrides& overrides() {
  static Overrides table;
  return table;
}

// The override for `name`: none when no override holds it, else what it
// gives (itself none for an overridden unset).
std::optional<std::optional<std::string>> overridden(std::string_view name) {
  // The value is copied out under the lock, so the caller's result survives a later change to the
  // table.
  auto& table = overrides();
  std::lock_guard lock(table.mutex);
  const auto found = table.values.find(name);
  if (found == table.values.end()) return std::nullopt;
  return found->second;
}

bool has_text_value(const std::optional<std::string>& value) {
  return value && !value->empty() && support::is_valid_utf8(*value);
}

}  // namespace

std::optional<std::string> env_read(std::string_view name, EnvForm form) {
  if (auto value = overridden(name)) {
    // An override that isn't valid UTF-8 reads as unset in text form; it doesn't fall back to the
    // process's value.
    if (form == EnvForm::Text && *value && !support::is_valid_utf8(**value)) return std::nullopt;
    return *value;
  }
  return form == EnvForm::Text ? support::env_text(name) : support::env_raw(name);
}

std::optional<std::string> env_text(std::string_view name) { return env_read(name, EnvForm::Text); }

std::optional<std::string> env_raw(std::string_view name) { return env_read(name, EnvForm::Raw); }

std::optional<std::string> env_non_empty(std::string_view name) {
  auto value = env_text(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool env_switch(std::string_view name) {
  const auto value = env_text(name);
  return value && support::is_switch_on(*value);
}

std::optional<std::string> env_trimmed(std::string_view name) {
  const auto value = env_text(name);
  if (!value) return std::nullopt;
  const std::string_view trimmed = support::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> git_dir_variable() { return env_raw("GIT_DIR"); }

bool env_trimmed_switch(std::string_view name) {
  const auto value = env_trimmed(name);
  return value && support::is_switch_on(*value);
}

std::vector<std::pair<std::string, std::string>> env_snapshot() {
  auto out = support::env_snapshot();
  auto& table = overrides();
  std::lock_guard lock(table.mutex);
  if (table.values.empty()) return out;
  std::vector<std::pair<std::string, std::string>> merged;
  merged.reserve(out.size() + table.values.size());
  // These views point at the table's keys, which stay put while the lock is held. With A=1, B=2,
  // C=3 in the process and overrides B unset, C=9, D=4, the result is A=1, C=9, D=4.
  std::set<std::string_view> placed;
  for (auto& [name, value] : out) {
    const auto found = table.values.find(name);
    if (found == table.values.end()) {
      merged.emplace_back(std::move(name), std::move(value));
    } else if (found->second && placed.insert(found->first).second) {
      // The insert into placed succeeds once per name, so a repeated name in the process
      // environment yields a single overridden pair.
      merged.emplace_back(found->first, *found->second);
    }
  }
  for (const auto& [name, value] : table.values) {
    if (value && !placed.contains(name)) merged.emplace_back(name, *value);
  }
  return merged;
}

std::optional<std::string> home_dir(EnvForm form) {
  if (auto home = env_read("HOME", form)) return home;
  return env_read("USERPROFILE", form);
}

bool set_env(std::string_view name, std::string_view value) { return support::set_env(name, value); }

void unset_env(std::string_view name) { support::unset_env(name); }

std::size_t fill_env(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto& table = overrides();
  {
    // A unique_lock, so that it can be released before the support call once the entries are
    // filtered.
    std::unique_lock lock(table.mutex);
    if (!table.values.empty()) {
      // An overridden name is decided by the override: a value there holds
      // the variable, as the process's own value would.
      std::vector<std::pair<std::string, std::string>> rest;
      for (const auto& entry : entries) {
        const auto found = table.values.find(entry.first);
        if (found == table.values.end() || !has_text_value(found->second)) rest.push_back(entry);
      }
      lock.unlock();
      return support::fill_env(rest);
    }
  }
  return support::fill_env(entries);
}

EnvOverride::~EnvOverride() {
  auto& table = overrides();
  std::lock_guard lock(table.mutex);
  // Undone newest first, because one scope may change a name twice: setting X to 1 and then 2
  // saves "absent" and then 1, so going backwards restores 1 and then erases X.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->overridden) {
      table.values.insert_or_assign(it->name, it->value);
    } else if (auto found = table.values.find(it->name); found != table.values.end()) {
      table.values.erase(found);
    }
  }
}

// The caller must already hold the table's mutex, which isn't recursive, and must call this before
// changing the entry, or the new value would be saved as the old one.
void EnvOverride::remember(std::string_view name) {
  auto& table = overrides();
  const auto found = table.values.find(name);
  if (found == table.values.end()) saved_.push_back({std::string(name), false, std::nullopt});
  else saved_.push_back({std::string(name), true, found->second});
}

EnvOverride& EnvOverride::set(std::string_view name, std::string_view value) {
  auto& table = overrides();
  std::lock_guard lock(table.mutex);
  remember(name);
  table.values.insert_or_assign(std::string(name), std::string(value));
  return *this;
}

EnvOverride& EnvOverride::unset(std::string_view name) {
  auto& table = overrides();
  std::lock_guard lock(table.mutex);
  remember(name);
  table.values.insert_or_assign(std::string(name), std::nullopt);
  return *this;
}

}  // namespace runtime
