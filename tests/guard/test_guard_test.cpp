// A test program run under the guard, as ctest runs every test binary,
// leaves nothing it started running however it ends: killed by a time
// limit, crashed, or ended with its processes still there. What it starts
// detaches every way a test's front ends, watchers, sandboxes and git do:
// a session of its own, an orphan by a double fork, a member that ignores
// TERM, and one held stopped.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "poll.hpp"
#include "process_table.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program: four processes that wait until they are killed, each
// following the file $W (which no other process names), and then the
// program's own pid in $M; it ends with status 3 once its input closes.
constexpr const char* kProgram =
    "setsid tail -f \"$W\" > /dev/null 2>&1 &\n"
    "( tail -f \"$W\" > /dev/null 2>&1 & )\n"
    "( trap '' TERM; exec tail -f \"$W\" > /dev/null 2>&1 ) &\n"
    "tail -f \"$W\" > /dev/null 2>&1 &\n"
    "echo $$ > \"$M\"\n"
    "read x\n"
    "exit 3\n";

bool ended(pid_t pid) {
  const auto stat = testing_support::process_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
}

bool is_tail(pid_t pid) {
  return testing_support::process_file(fs::path("/proc") / std::to_string(pid) / "comm").value_or("") == "tail\n";
}

TEST(TestGuard, AProgramLeavesNothingItStartedRunningHoweverItEnds) {
  const struct {
    const char* name;
    int launcher_signal;  // sent to the process ctest started; 0: none
    int program_signal;   // sent to the program itself; 0: none
    std::optional<int> code;    // how the launcher ends
    std::optional<int> signal;
  } cases[] = {
      {"a time limit kills the launcher", SIGKILL, 0, std::nullopt, SIGKILL},
      {"the program crashes", 0, SIGSEGV, std::nullopt, SIGSEGV},
      {"the program is killed", 0, SIGKILL, std::nullopt, SIGKILL},
      {"the program ends with its processes running", 0, 0, 3, std::nullopt},
  };
  auto dir = support::TempDir::create("tarvik-guard-test");
  ASSERT_TRUE(dir) << dir.error().message;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path wait = dir->path() / fmt::format("waits-{}-{}", ::getpid(), round++);
    const fs::path pid_file = wait.string() + ".pid";
    ASSERT_TRUE(support::write_file_atomic(wait, "", {}));
    support::Command command{{TARVIK_TEST_GUARD, "sh", "-c", kProgram}};
    command.env.set = {{"W", wait.string()}, {"M", pid_file.string()}};
    auto launcher = support::Child::spawn(command, support::ChildInput::pipe, support::ChildErrors::null,
                                          support::ChildStdout::null);
    ASSERT_TRUE(launcher) << launcher.error().message;
    std::vector<pid_t> started;
    ASSERT_TRUE(testing_support::poll_until([&] {
      started = testing_support::live_processes_with(wait.string());
      return started.size() == 4 && std::all_of(started.begin(), started.end(), is_tail);
    })) << started.size() << " of its 4 processes started";
    const auto program = testing_support::pids_written_to(pid_file, 1);
    ASSERT_EQ(program.size(), 1u);
    // Held stopped, as a test may hold a process it watches.
    ASSERT_EQ(::kill(started.back(), SIGSTOP), 0);

    if (c.launcher_signal != 0) {
      ASSERT_EQ(::kill(launcher->pid(), c.launcher_signal), 0);
    }
    if (c.program_signal != 0) {
      ASSERT_EQ(::kill(program[0], c.program_signal), 0);
    }
    launcher->close_stdin();

    EXPECT_TRUE(testing_support::poll_until([&] { return std::all_of(started.begin(), started.end(), ended); }))
        << "what the program started outlived it";
    // The program goes in the same stop, but not before the last of its
    // processes on a starved machine: waited for, not looked at once.
    EXPECT_TRUE(testing_support::poll_until([&] { return ended(program[0]); })) << "the program outlived the stop";
    const auto status = launcher->wait_for(60s);
    ASSERT_TRUE(status) << "the launcher did not end";
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    for (const pid_t pid : started) ::kill(pid, SIGKILL);
  }
}

}  // namespace
