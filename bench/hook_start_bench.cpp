// What a hook's start costs: a short command given a payload on its input
// (as a hook gets its event) run to its end
//   1. as hooks run it: run_process under the watcher,
//   2. run_process without a watcher,
// beside the floor, a minimal start of the same shell by posix_spawn with
// the same three pipes, the payload written and the output read to its end,
// and the floor with the watcher put in front of the shell (what the
// watcher itself costs, apart from the engine's side of it).
// The three run in turn, round after round. Printed per case: the CPU time
// of all runs (the bench and every process it started, the watcher and the
// shell included; its own part, the engine's side, apart) and the median
// wall time of a run, each as a ratio to the floor's.
//
//   hook_start_bench [ROUNDS]     (default 300)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kScript = "cat >/dev/null; echo ok";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "hook_start_bench: %s\n", what.c_str());
  std::exit(1);
}

double cpu_seconds(bool own_only = false) {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    if (own_only && who == RUSAGE_CHILDREN) continue;
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The floor: /bin/sh by posix_spawn, its three streams pipes, the payload
// written, both outputs read to their end, the shell reaped.
void spawn_run(const std::string& payload, bool watcher) {
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  const std::string engine = std::to_string(::getpid());
  const char* plain[] = {"sh", "-c", kScript, nullptr};
  const char* watched[] = {WATCHER_EXE, "--engine", engine.c_str(), "--", "/bin/sh", "sh", "-c", kScript, nullptr};
  if (watcher) posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  pid_t pid = -1;
  if (::posix_spawn(&pid, watcher ? WATCHER_EXE : "/bin/sh", &actions, nullptr,
                    const_cast<char**>(watcher ? watched : plain), environ) != 0) {
    fail("spawn");
  }
  ::close(report[1]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::size_t at = 0;
  while (at < payload.size()) {
    const ssize_t put = ::write(in[1], payload.data() + at, payload.size() - at);
    if (put <= 0) break;
    at += static_cast<std::size_t>(put);
  }
  ::close(in[1]);
  char buffer[4096];
  for (const int fd : {out[0], err[0], report[0]}) {
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the floor's shell failed");
}

void floor_run(const std::string& payload) { spawn_run(payload, false); }
void watcher_floor_run(const std::string& payload) { spawn_run(payload, true); }

void engine_run(const std::string& payload, bool watched) {
  support::RunOptions options;
  options.input = payload;
  options.end_with_engine = watched;
  auto ran = support::run_process(support::shell_command(kScript), options);
  if (!ran) fail(ran.error().message);
  if (ran->exit_code != 0 || ran->out != "ok\n") fail("the hook failed: " + ran->err);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string payload(2048, 'x');
  struct Case {
    const char* name;
    void (*run)(const std::string&);
    double cpu = 0;
    double own = 0;  // the bench's own part: the engine's side of the start
    std::vector<double> wall;
  };
  Case cases[] = {
      {"floor: posix_spawn of the shell", floor_run},
      {"run_process under the watcher (a hook)", [](const std::string& p) { engine_run(p, true); }},
      {"run_process without a watcher", [](const std::string& p) { engine_run(p, false); }},
      {"posix_spawn of the watcher, then the shell", watcher_floor_run},
  };
  for (auto& c : cases) c.run(payload);  // warm: page cache, the watcher's path
  for (int round = 0; round < rounds; ++round) {
    for (auto& c : cases) {
      const double cpu = cpu_seconds();
      const double own = cpu_seconds(true);
      const auto start = Clock::now();
      c.run(payload);
      c.wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      c.cpu += cpu_seconds() - cpu;
      c.own += cpu_seconds(true) - own;
    }
  }
  const Case& floor = cases[0];
  std::printf("%d runs each of `sh -c '%s'` with a %zu-byte payload\n", rounds, kScript, payload.size());
  for (const auto& c : cases) {
    std::printf("  %-42s CPU %7.3f s (%.2fx floor, own part %.2fx)  median wall %6.2f ms (%.2fx floor)\n", c.name,
                c.cpu, c.cpu / floor.cpu, c.own / floor.cpu, median(c.wall) * 1e3, median(c.wall) / median(floor.wall));
  }
  return 0;
}
