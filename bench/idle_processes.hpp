#pragma once

// What the stop benches share: the machine's process count, and idle
// processes to bring it up to a figure, since a stop's cost grows with
// what it may have to look through.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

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

/// Idle processes in one group of their own, ended with the object. A
/// start that fails ends the bench, named by `bench_name`.
struct IdleProcesses {
  std::optional<support::Child> child;
  IdleProcesses(const char* bench_name, int count) {
    using namespace std::chrono_literals;
    if (count <= 0) return;
    auto started = support::Child::spawn(support::shell_command(
        "i=0; while [ $i -lt " + std::to_string(count) + " ]; do sleep 100000 & i=$((i+1)); done; echo ready; exec sleep 100000"));
    if (!started) give_up(bench_name, started.error().message);
    child.emplace(std::move(*started));
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (out.find("ready") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) give_up(bench_name, "the idle processes did not start");
      if (auto got = child->read_some(100ms)) out += got->out;
    }
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  ~IdleProcesses() {
    if (child) child->kill_group(SIGKILL);
  }

 private:
  [[noreturn]] static void give_up(const char* bench_name, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", bench_name, what.c_str());
    std::exit(1);
  }
};

}  // namespace bench
