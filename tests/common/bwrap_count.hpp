#pragma once

// Counts the sandboxes the engine starts: a `bwrap` first on PATH that
// notes each start in a log and then runs the real one with the same
// arguments. For the test's own process, whose PATH it changes while it
// lives; the sandboxes themselves are the real ones.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "env_scope.hpp"
#include "support/env.hpp"
#include "support/folder_sandbox.hpp"

namespace testing_support {

class BwrapCount {
 public:
  /// Puts the counting `bwrap` in `folder` (made if missing) first on PATH;
  /// `ready()` is false when there is no real bwrap to run.
  explicit BwrapCount(const std::filesystem::path& folder) : log_(folder / "bwrap-starts") {
    const auto real = support::find_program_on_path("bwrap");
    if (!real) return;
    std::filesystem::create_directories(folder);
    const std::filesystem::path script = folder / "bwrap";
    std::ofstream(script) << "#!/bin/sh\necho started >> '" << log_.string() << "'\nexec '" << real->string()
                          << "' \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    env_.set("PATH", folder.string() + ":" + support::env_raw("PATH").value_or("/usr/bin:/bin"));
    ready_ = true;
  }

  bool ready() const { return ready_; }

  /// The sandboxes started since the last `reset`.
  int started() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  void reset() const {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

 private:
  std::filesystem::path log_;
  EnvScope env_;
  bool ready_ = false;
};

}  // namespace testing_support
