#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace testing_support {

/// A report written for a terminal as the built program sends it through a
/// pipe: standard output that is not a terminal carries no escape sequences.
inline std::string piped(std::string_view text) {
  static const std::regex kEscape("\x1b\\[[0-?]*[ -/]*[@-~]");
  return std::regex_replace(std::string(text), kEscape, "");
}

}  // namespace testing_support
