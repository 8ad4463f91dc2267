#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

namespace testing_support {

/// A time limit in milliseconds for a run that must get some work done
/// before the limit stops it: five times what `start_once` (starting the
/// same interpreter or shell with nothing to do) took just now, and never
/// under `floor_ms`. How fast a login shell or an interpreter starts is the
/// host's business (its profile scripts, its load), not the test's.
inline std::uint64_t limit_with_room_to_start(const std::function<void()>& start_once,
                                              std::uint64_t floor_ms = 1500) {
  const auto start = std::chrono::steady_clock::now();
  start_once();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::max<std::uint64_t>(floor_ms, 5 * static_cast<std::uint64_t>(took.count()));
}

}  // namespace testing_support
