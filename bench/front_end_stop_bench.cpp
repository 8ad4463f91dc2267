// How soon a front end stopped by SIGTERM ends when its tool's command ends
// at once on the TERM, with many idle processes on the machine: a stop
// whose command has ended must not wait for, or read, every process.
//
// The bench starts itself as a stand-in front end (the engine's stop on
// termination signals, a command run as the bash tool runs it: under its
// watcher, a shell whose member ends on the TERM) and sends it SIGTERM once
// the command runs; the figure is the median time from the signal to the
// front end's end. The floor is a minimal program doing the same job: it
// runs the same shell in a group of its own and, on SIGTERM, sends the
// group TERM, reaps the shell and ends. Printed per N: both medians and
// their ratio. Run it pinned to a busy core to see what a loaded machine
// makes of it:
//
//   taskset -c 0 front_end_stop_bench [ROUNDS] [N...]   (default 7 rounds, N 150 6000)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "idle_processes.hpp"
#include "support/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "front_end_stop_bench: %s\n", what.c_str());
  std::exit(1);
}

// The tool's command: a shell whose member ends on the TERM, as the shell
// does; it says when it runs.
constexpr const char* kCommand = "sleep 100000 & echo started; wait";

// The stand-in front end: the command under its watcher, the engine's stop
// on termination signals; "ready" on standard output once it runs.
int front_end() {
  support::stop_groups_on_termination_signals();
  support::RunOptions options;
  options.end_with_engine = true;
  options.grace = support::kCommandStopGrace;
  options.on_output = [](std::string_view piece) {
    if (piece.find("started") != std::string_view::npos) {
      [[maybe_unused]] const auto ignored = ::write(1, "ready\n", 6);
    }
  };
  auto command = support::shell_command(kCommand);
  auto ran = support::run_process(command, options);
  return ran ? 0 : 1;
}

// The floor's command, in a group of its own.
pid_t g_floor_command = 0;

extern "C" void floor_stop(int sig) {
  ::kill(-g_floor_command, SIGTERM);
  int status = 0;
  while (::waitpid(g_floor_command, &status, 0) < 0 && errno == EINTR) {
  }
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
}

int floor_front_end() {
  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"sh", "-c", kCommand, nullptr};
  struct sigaction stop {};
  stop.sa_handler = floor_stop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  if (::posix_spawn(&g_floor_command, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ) != 0) return 1;
  ::close(out[1]);
  char buf[256];
  std::string seen;
  for (;;) {
    const ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got <= 0) break;
    seen.append(buf, static_cast<std::size_t>(got));
    if (seen.find("started") != std::string::npos) {
      [[maybe_unused]] const auto ignored = ::write(1, "ready\n", 6);
      seen.clear();
    }
  }
  int status = 0;
  while (::waitpid(g_floor_command, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// Seconds from SIGTERM to the end of this program started with `mode`.
double stop_once(const char* self, const char* mode) {
  support::Command command;
  command.argv = {self, mode};
  auto child = support::Child::spawn(command, support::ChildInput::null, support::ChildErrors::null);
  if (!child) fail(child.error().message);
  std::string out;
  while (out.find("ready") == std::string::npos) {
    auto got = child->read_some(100ms);
    if (!got) fail(got.error().message);
    if (got->out_closed) fail(std::string(mode) + " ended before it was ready");
    out += got->out;
  }
  const auto start = Clock::now();
  ::kill(child->pid(), SIGTERM);
  const auto status = child->wait();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (status.signal != SIGTERM) fail(std::string(mode) + " did not end by its signal");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--front-end") == 0) return front_end();
  if (argc == 2 && std::strcmp(argv[1], "--floor") == 0) return floor_front_end();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {150, 6000};
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::printf("%-10s %12s %12s %8s\n", "processes", "front end", "floor", "ratio");
  for (const int target : counts) {
    bench::IdleProcesses idle("front_end_stop_bench", target - bench::processes_on_the_machine());
    const int running = bench::processes_on_the_machine();
    std::vector<double> engine;
    std::vector<double> floor;
    for (int r = 0; r < rounds; ++r) {
      engine.push_back(stop_once(self.c_str(), "--front-end"));
      floor.push_back(stop_once(self.c_str(), "--floor"));
    }
    std::printf("%-10d %10.1f ms %10.1f ms %7.2fx\n", running, bench::median(engine) * 1000, bench::median(floor) * 1000,
                bench::median(engine) / bench::median(floor));
    // A figure is for the count it names only if the idle processes lasted.
    if (bench::processes_on_the_machine() < running * 9 / 10) fail("the idle processes did not last the rounds");
  }
  return 0;
}
