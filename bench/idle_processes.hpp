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

/// Idle processes in one group of their own, ended with the object: one
/// process (idle_forker) forks them all, off the measured core. Started
/// by posix_spawn, not by the engine's own start: a stop of every group the
/// engine started (the front end's signal) would otherwise end them with
/// the command, and wait for thousands of them to end, each round (so a
/// signal stop once measured 3.44x its grace at 14,000 processes, and the
/// rounds after ran with none). A start that fails ends the bench, named
/// by `bench_name`.
struct IdleProcesses {
  pid_t pid = -1;
  IdleProcesses(const char* bench_name, int count) {
    if (count <= 0) return;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) give_up(bench_name, "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const std::string number = std::to_string(count);
    const char* argv[] = {IDLE_FORKER_EXE, number.c_str(), nullptr};
    const int rc = ::posix_spawn(&pid, IDLE_FORKER_EXE, &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) give_up(bench_name, std::string("cannot start ") + IDLE_FORKER_EXE);
    std::string seen;
    char buffer[64];
    while (seen.find("ready") == std::string::npos) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) give_up(bench_name, "the idle processes did not start");
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  ~IdleProcesses() {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Gone only once init has reaped them, or the next count would take
    // them for running ones.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < end) {
      ::usleep(10000);
    }
  }

 private:
  [[noreturn]] static void give_up(const char* bench_name, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", bench_name, what.c_str());
    std::exit(1);
  }
};

}  // namespace bench
