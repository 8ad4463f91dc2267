#pragma once

#include <string>

namespace plugins {

/// A failure anywhere in the plugin component (a manifest that does not read
/// or validate, a file operation, a command that failed); `message` is all a
/// caller shows.
struct PluginError {
  std::string message;

  bool operator==(const PluginError&) const = default;
};

}  // namespace plugins
