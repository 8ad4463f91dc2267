#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The process environment is configuration: every module outside support
// reads a variable, the home directory or the working directory through this
// door (the working directory and the configuration home through
// config/execution_context.hpp, which honours a hosted turn). Tests put values
// in front of the process environment with an `EnvOverride` instead of
// changing it.
namespace runtime {

/// How a variable is read: as text (a value that is not valid UTF-8 counts as
/// unset) or as the raw bytes.
enum class EnvForm { Text, Raw };

/// The value of `name` read in `form`; none when unset.
std::optional<std::string> env_read(std::string_view name, EnvForm form);

/// The value of `name` when set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

/// The value of `name` as raw bytes when set (even when empty).
std::optional<std::string> env_raw(std::string_view name);

/// The value of `name` when set, valid UTF-8 and not empty.
std::optional<std::string> env_non_empty(std::string_view name);

/// True when `name` is set to "1", "true", "yes" or "on" (any case).
bool env_switch(std::string_view name);

/// The value of `name` trimmed of white space; none when it is unset, not
/// valid UTF-8, or blank.
std::optional<std::string> env_trimmed(std::string_view name);

/// True when `env_trimmed(name)` is "1", "true", "yes" or "on" (ASCII case
/// ignored).
bool env_trimmed_switch(std::string_view name);

/// `GIT_DIR` as git reads it: where it is set, git finds a repository
/// wherever it runs, so the engine can't rule one out by looking for `.git`.
std::optional<std::string> git_dir_variable();

/// The whole environment as name/value pairs, in the order the process holds
/// them, with overrides applied (an overridden name keeps its place, a new
/// one comes last). For building a child's environment.
std::vector<std::pair<std::string, std::string>> env_snapshot();

/// The user's home directory: HOME, else USERPROFILE, read in `form`; none
/// when neither is set. An empty value counts as set.
std::optional<std::string> home_dir(EnvForm form);

/// Sets `name` in the process environment; false when the environment can't
/// hold the name or the value (see `support::set_env`).
bool set_env(std::string_view name, std::string_view value);

/// Removes `name` from the process environment.
void unset_env(std::string_view name);

/// Sets each entry whose variable has no value yet (unset, empty or not
/// valid UTF-8), in order, so the first value given for a variable wins; the
/// value seen is the overridden one where an override holds the name. Linear
/// in the number of entries. Returns the number of entries set.
std::size_t fill_env(const std::vector<std::pair<std::string, std::string>>& entries);

/// Values that every read through this door sees in place of the process
/// environment's, in every thread, until the scope ends (for tests). Child
/// processes see them only where their environment is built from
/// `env_snapshot`. Scopes must end in the reverse order of their start.
class [[nodiscard]] EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride();

  /// Reads of `name` give `value`.
  EnvOverride& set(std::string_view name, std::string_view value);
  /// Reads of `name` give none.
  EnvOverride& unset(std::string_view name);

 private:
  struct Saved {
    std::string name;
    bool overridden = false;             // an outer override held the name
    std::optional<std::string> value;    // and gave this (none: unset)
  };
  void remember(std::string_view name);
  std::vector<Saved> saved_;
};

}  // namespace runtime
