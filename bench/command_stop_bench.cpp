// What stopping a tool's command costs with many processes on the machine:
// a command started as the bash tool starts it (under its watcher), whose
// shell waits on a member that ignores TERM, is stopped
//   1. as a front end's termination signal stops it (every running group),
//   2. by a cancel of the call (run_process with its cancel check);
// with idle processes added until the machine runs N, for each N given.
// Printed per case and N: the median time from the stop to the command's
// end, as a ratio to the grace the command is given (the floor: the member
// is killed when it ends; at most 1.2 meets the goal), and the same for a
// command that ends on the TERM at once, as a ratio to the grace too (it
// should be a small fraction: a stop does not wait the grace out). Then,
// per N, a command that stops its watcher as its first act
// (`kill -STOP $PPID`) under a 2 s time limit: the median time to its
// end, as a ratio to the limit, the grace and a second (the goal: at
// most 1).
//
//   command_stop_bench [ROUNDS] [N...]     (default 5 rounds, N 150 6000)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "idle_processes.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "command_stop_bench: %s\n", what.c_str());
  std::exit(1);
}

support::Command member_command(bool ignores_term) {
  // The member says it started only once its TERM is ignored: a stop that
  // came before would find nothing to wait for.
  return support::shell_command(ignores_term ? "(trap '' TERM; echo started; exec sleep 100000) & wait"
                                             : "sleep 100000 & echo started; wait");
}

support::Child start_command(bool ignores_term) {
  auto child = support::Child::spawn(member_command(ignores_term), support::ChildInput::null,
                                     support::ChildErrors::null, support::ChildStdout::pipe, nullptr, true);
  if (!child) fail(child.error().message);
  std::string out;
  while (out.find("started") == std::string::npos) {
    auto got = child->read_some(100ms);
    if (!got) fail(got.error().message);
    out += got->out;
  }
  return std::move(*child);
}

// Seconds from a stop of every running group to its return.
double signal_stop(bool ignores_term) {
  auto child = start_command(ignores_term);
  const auto start = Clock::now();
  support::stop_running_groups(support::kCommandStopGrace);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  child.wait();
  return took;
}

// Seconds from a cancel to run_process's return.
double cancel_stop(bool ignores_term) {
  std::atomic<bool> started{false};
  std::atomic<bool> cancel{false};
  std::atomic<Clock::rep> cancelled_at{0};
  support::RunOptions options;
  options.end_with_engine = true;
  options.grace = support::kCommandStopGrace;
  options.read_until_output_closes = true;
  options.on_output = [&](std::string_view piece) {
    if (piece.find("started") != std::string_view::npos) started = true;
  };
  options.cancel = [&] {
    if (started && !cancel) {
      cancel = true;
      cancelled_at = Clock::now().time_since_epoch().count();
    }
    return cancel.load();
  };
  auto ran = support::run_process(member_command(ignores_term), options);
  if (!ran) fail(ran.error().message);
  if (!ran->cancelled) fail("the command ended before its cancel: " + support::exit_status_text(*ran) + " " + ran->err);
  return std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(cancelled_at.load())).count();
}

// Seconds from the start of a call whose command stops its watcher at once
// to its end at its time limit.
constexpr auto kStopsItsWatcherLimit = 2s;
double stops_its_watcher() {
  support::RunOptions options;
  options.end_with_engine = true;
  options.grace = support::kCommandStopGrace;
  options.deadline = kStopsItsWatcherLimit;
  const auto start = Clock::now();
  auto ran = support::run_process(support::shell_command("kill -STOP $PPID; sleep 100000"), options);
  if (!ran) fail(ran.error().message);
  if (!ran->timed_out) fail("the command that stops its watcher did not end at its time limit");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {150, 6000};
  const double grace = std::chrono::duration<double>(support::kCommandStopGrace).count();
  std::printf("%-8s %-10s %14s %14s\n", "stop", "processes", "ignores TERM", "ends on TERM");
  for (const int target : counts) {
    bench::IdleProcesses idle("command_stop_bench", target - bench::processes_on_the_machine());
    const int running = bench::processes_on_the_machine();
    for (const auto& [name, stop] : {std::pair{"signal", &signal_stop}, std::pair{"cancel", &cancel_stop}}) {
      std::vector<double> slow;
      std::vector<double> quick;
      for (int r = 0; r < rounds; ++r) {
        slow.push_back(stop(true));
        quick.push_back(stop(false));
      }
      std::printf("%-8s %-10d %13.2fx %13.2fx   (grace %.0f ms; goal: at most 1.2x with a member that ignores TERM)\n",
                  name, running, bench::median(slow) / grace, bench::median(quick) / grace, grace * 1000);
    }
    std::vector<double> stopped;
    for (int r = 0; r < rounds; ++r) stopped.push_back(stops_its_watcher());
    const double allowed = std::chrono::duration<double>(kStopsItsWatcherLimit).count() + grace + 1;
    std::printf("%-8s %-10d %13.2fx   (%.2f s against the limit, the grace and a second: %.1f s)\n", "watcher", running,
                bench::median(stopped) / allowed, bench::median(stopped), allowed);
    // A figure is for the count it names only if the idle processes lasted.
    if (bench::processes_on_the_machine() < running * 9 / 10) fail("the idle processes did not last the rounds");
  }
  return 0;
}
