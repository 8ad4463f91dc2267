#pragma once

#include <optional>
#include <string>

// The environment the slash-command screens show back to the user, read in
// one place. Each value is present only when set and valid UTF-8 (an empty
// value counts as set).
namespace runtime {

struct ScreenVariables {
  std::optional<std::string> theme;         // TARVIK_THEME
  std::optional<std::string> user;          // USER
  std::optional<std::string> username;      // USERNAME
  std::optional<std::string> home;          // HOME
  std::optional<std::string> user_profile;  // USERPROFILE
  std::optional<std::string> shell;         // SHELL
  std::optional<std::string> editor;        // EDITOR
  std::optional<std::string> api_key;       // TARVIK_API_KEY
};

ScreenVariables screen_variables();

}  // namespace runtime
