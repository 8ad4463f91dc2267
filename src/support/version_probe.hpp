#pragma once

#include <chrono>
#include <optional>
#include <string>

// Asking an installed program for its version, as the doctor reports do:
// whether it starts and exits cleanly says whether it is usable.
namespace support {

struct VersionAnswer {
  /// The program started and exited with status 0.
  bool ok = false;
  std::string out;  // standard output as the program wrote it
  std::string err;  // standard error as the program wrote it
  /// Why the program could not be started (not on PATH, not executable).
  std::optional<std::string> start_error;
};

/// Runs `name --version`, found through PATH, with stdin empty and both
/// outputs captured. A program still running after `deadline` is stopped
/// and counts as failed, so a hung program never holds a report.
VersionAnswer ask_version(const std::string& name, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace support
