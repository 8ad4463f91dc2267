#pragma once

#include <unistd.h>

#include <chrono>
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

}  // namespace testing_support
