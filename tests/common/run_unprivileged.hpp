#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "in_child.hpp"

namespace testing_support {

/// The user and group ("nobody") a root test process becomes.
inline constexpr unsigned kUnprivilegedId = 65534;

/// Runs `fn` where file permissions apply: directly for an ordinary user,
/// and for root in a forked child that has become "nobody" (root would read
/// every directory). Returns what `fn` returned; none when the child could
/// not drop its privileges, died, or took longer than a minute. Paths `fn`
/// uses must be reachable by "nobody".
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  return run_in_child(
      [&]() -> std::string {
        if (::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) ::_exit(2);
        return fn();
      },
      std::chrono::minutes(1));
}

/// A name for `folder` that "nobody" can follow whatever lies above it (a
/// TMPDIR inside a folder only its owner may enter): this process's own
/// descriptor for the folder, held while the object lives, by its name in
/// /proc/self/fd, which a process may always follow for itself. For the
/// paths a `run_unprivileged` function uses; the folder itself must let
/// "nobody" in.
class ReachableFolder {
 public:
  explicit ReachableFolder(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~ReachableFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReachableFolder(const ReachableFolder&) = delete;
  ReachableFolder& operator=(const ReachableFolder&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace testing_support
