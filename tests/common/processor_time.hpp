#pragma once

// The cost of work measured in this thread's processor time. Unlike the time
// on the clock it does not grow while a loaded machine runs other work, so a
// test of how cost grows holds on one busy core. It can still be slowed by a
// neighbour sharing the cache or the core, which is why growth is measured
// over a few rounds and the least time of each size is kept.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

namespace testing_support {

inline std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

/// The processor time `work` takes on this thread.
inline std::chrono::nanoseconds thread_time(const std::function<void()>& work) {
  const auto start = thread_cpu_time();
  work();
  return thread_cpu_time() - start;
}

struct Growth {
  std::chrono::nanoseconds small;
  std::chrono::nanoseconds large;
  double times() const {
    return static_cast<double>(large.count()) / static_cast<double>(std::max<std::int64_t>(1, small.count()));
  }
};

/// Runs the small and the large work in turn, and again while the large one
/// took `bound` times the least time of the small one or more, up to five
/// rounds. Work whose cost grows faster than its input stays above a bound
/// set between the two growths in every round.
inline Growth growth_within(double bound, const std::function<void()>& small, const std::function<void()>& large) {
  Growth growth{std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()};
  for (int round = 0; round < 5; ++round) {
    growth.small = std::min(growth.small, thread_time(small));
    growth.large = std::min(growth.large, thread_time(large));
    if (growth.times() < bound) break;
  }
  return growth;
}

}  // namespace testing_support
