/*
 * Records a variable's current value before each change and writes the recorded values back in the
 * destructor. The changes affect the whole process, so scopes that touch the same variable must
 * end in reverse order of their changes.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/env.hpp"

namespace testing_support {

/// Sets or unsets environment variables for one test and restores the
/// previous values when it ends.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope() {
    // Newest first, because a name changed twice has two entries: with HOME going a, b, c, the
    // saved values are a and b, and a must be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) support::set_env(it->first, *it->second);
      else support::unset_env(it->first);
    }
  }
  EnvScope& set(const std::string& name, const std::string& value) {
    remember(name);
    support::set_env(name, value);
    return *this;
  }
  EnvScope& unset(const std::string& name) {
    remember(name);
    support::unset_env(name);
    return *this;
  }

 private:
  // Has to run before the change, or the new value would be saved; an empty optional marks a
  // variable that was unset.
  void remember(const std::string& name) { saved_.emplace_back(name, support::env_raw(name)); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testing_support
