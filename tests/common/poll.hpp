#pragma once

// Waiting on a state that another process or the kernel changes and that
// sends no event a test could wait on: a file a command writes, the process
// table, a cgroup's members, another thread's shutdown. The condition is
// checked again every millisecond until it holds, up to a limit far above
// what a loaded machine needs, so only a state that never comes waits it out.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

inline constexpr std::chrono::seconds kPollLimit{60};

/// True once `condition()` holds; false if it still doesn't after `limit`.
template <class Condition>
bool poll_until(Condition condition, std::chrono::steady_clock::duration limit = kPollLimit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

/// The `count` pids a command writes to `path` on one line (`echo $$ $! >
/// path`), once that line is whole; empty if it never is.
inline std::vector<pid_t> pids_written_to(const std::filesystem::path& path, std::size_t count) {
  std::vector<pid_t> pids;
  poll_until([&] {
    std::ifstream in(path);
    std::string line;
    // Half-written (no line end yet): not yet.
    if (!std::getline(in, line) || in.eof()) return false;
    std::istringstream fields(line);
    pids.clear();
    for (pid_t pid = 0; pids.size() < count && fields >> pid;) pids.push_back(pid);
    return pids.size() == count;
  });
  if (pids.size() != count) pids.clear();
  return pids;
}

}  // namespace testing_support
