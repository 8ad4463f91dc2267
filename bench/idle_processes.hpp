#pragma once

// What the stop benches share: the machine's process count, and idle
// processes to bring it up to a figure, since a stop's cost grows with
// what it may have to look through.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "idle_group.hpp"
#include "support/process.hpp"

extern char** environ;

namespace bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline int processes_on_the_machine() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

/// Idle processes in one group of their own, ended with the object (see
/// testing_support::IdleGroup). Started by posix_spawn, not by the engine's
/// own start: a stop of every group the engine started (the front end's
/// signal) would otherwise end them with the command, and wait for
/// thousands of them to end, each round (so a signal stop once measured
/// 3.44x its grace at 14,000 processes, and the rounds after ran with
/// none). A start that fails ends the bench, named by `bench_name`.
struct IdleProcesses {
  testing_support::IdleGroup group;
  IdleProcesses(const char* bench_name, int count) : group(IDLE_FORKER_EXE, count) {
    if (group.ready()) return;
    std::fprintf(stderr, "%s: %s\n", bench_name, group.failure().c_str());
    std::exit(1);
  }
};

}  // namespace bench
