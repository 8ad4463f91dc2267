// A stopped command ends whatever it did to its watcher: a time limit, a
// cancel and a stop of every running group end the command's group, its
// session and its descendants even when the command stopped the watcher
// that was to kill them, and leave nothing stopped. The watcher ends the
// grace itself when told (the engine's own kill is for a watcher that
// cannot), and a stop's reap lets go of no group while a member runs.
#include "support/process.hpp"
#include "support/process_table_reads.hpp"
#include "support/watcher_start_hold.hpp"
#include "poll.hpp"
#include "process_table.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using support::Child;
using support::Command;
using support::RunOptions;

class CommandStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarvik-stop-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Whatever a failed row left, stopped or not, goes with the test.
    for (const pid_t pid : testing_support::live_processes_with(dir_.string())) {
      ::kill(pid, SIGKILL);
      ::kill(pid, SIGCONT);
    }
    support::set_watcher_end_bound(500ms);
    support::hold_watcher_starts(support::WatcherStartHold::none);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A file of this test's own that the command's waiting members follow:
  // they are found by it wherever they went, and no other process names it.
  std::string wait_file(int round) const {
    const fs::path file = dir_ / fmt::format("waits-{}", round);
    std::ofstream{file};
    return file.string();
  }

  fs::path dir_;
};

// `script` under `sh -c` with the wait file as $W and the pid file as $P:
// only the members that follow it name it on their command line.
Command shell(const std::string& script, const std::string& wait, const fs::path& pids = {}) {
  Command command = support::shell_command(script);
  command.env.set["W"] = wait;
  command.env.set["P"] = pids.string();
  return command;
}

// Cancels a call when a row gives up early, so that the test still ends.
struct EndsTheCall {
  std::atomic<bool>& cancelled;
  ~EndsTheCall() { cancelled = true; }
};

char state_of(pid_t pid) {
  const auto stat = testing_support::process_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return 0;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

bool running(pid_t pid) {
  const char state = state_of(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// What a call that did not end waits in, for the failure's message: each
// thread of this test with the system call it is in (its number and first
// argument: 0 is read, 7 poll, 61 wait4 on x86-64) and where the kernel
// holds it, and the state of each process of `pids` (the watcher).
std::string what_the_call_waits_in(std::initializer_list<pid_t> pids = {}) {
  std::string text = "\n";
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const fs::path task = fs::path("/proc/self/task") / entry->d_name;
      const auto field = [&](const char* name) {
        auto value = testing_support::process_file(task / name).value_or("?");
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
      };
      text += fmt::format("  thread {}: syscall {} in {}\n", entry->d_name,
                          field("syscall").substr(0, field("syscall").find(' ', field("syscall").find(' ') + 1)),
                          field("wchan"));
    }
    ::closedir(tasks);
  }
  for (const pid_t pid : pids) text += fmt::format("  process {}: state {}\n", pid, state_of(pid) ? state_of(pid) : '-');
  return text;
}

// Nothing that follows `wait` is left, stopped or not. Killed processes
// take a moment each to be gone, and thousands of them on a core shared
// with busy loops, each look reading every process of a crowded machine,
// took more than ten seconds: the wait is the usual one, which a process
// that was never killed still outlasts.
bool none_left(const std::string& wait) {
  return testing_support::poll_until([&] { return testing_support::live_processes_with(wait).empty(); });
}

// A command under the watcher that stops it (`kill -STOP $PPID` stops the
// watcher alone, `kill -STOP 0` the whole group, the shell too), before the
// stop comes or as the stop's TERM reaches it, with members that ignore
// TERM in its group and in a session of their own: the call still ends
// within its limit, the grace and the bound the watcher has to end, and
// nothing of the command is left. Before, the call waited for the stopped
// watcher forever.
TEST_F(CommandStopTest, ATimeLimitOrACancelEndsACommandThatStoppedItsWatcher) {
  const struct {
    const char* name;
    const char* script;  // writes "$PPID" to $P once it has started its members
    bool stops_before;   // the watcher is stopped before the stop comes
  } rows[] = {
      {"stops the watcher", R"((trap '' TERM; exec tail -f "$W" >/dev/null) & echo $PPID > "$P"; kill -STOP $PPID; wait)",
       true},
      {"stops its group", R"((trap '' TERM; exec tail -f "$W" >/dev/null) & echo $PPID > "$P"; kill -STOP 0)", true},
      {"stops the watcher at the TERM",
       R"(trap 'kill -STOP $PPID' TERM; (trap '' TERM; exec tail -f "$W" >/dev/null) & echo $PPID > "$P"; wait; wait)",
       false},
      {"has a member in a session of its own",
       R"(setsid sh -c 'trap "" TERM; exec tail -f "$W"' >/dev/null 2>&1 & echo $PPID > "$P"; kill -STOP $PPID; wait)",
       true},
  };
  int round = 0;
  for (const auto& row : rows) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.name, cancel ? "cancel" : "time limit"));
      // A machine that starves the command may reach a short time limit
      // before the command has said that it runs: the row is run again
      // with the limit doubled.
      for (milliseconds limit{1500};; limit *= 2) {
        const std::string wait = wait_file(round);
        const fs::path pids = dir_ / fmt::format("pids-{}", round++);
        RunOptions options;
        options.end_with_engine = true;
        options.grace = 300ms;
        std::atomic<bool> cancelled{false};
        if (cancel) {
          options.cancel = [&] { return cancelled.load(); };
        } else {
          options.deadline = limit;
        }
        const auto started = std::chrono::steady_clock::now();
        auto run = std::async(std::launch::async,
                              [&] { return support::run_process(shell(row.script, wait, pids), options); });
        const EndsTheCall ends{cancelled};
        if (!cancel) {
          const auto said = [&] {
            std::ifstream in(pids);
            std::string line;
            return std::getline(in, line) && !in.eof();
          };
          ASSERT_TRUE(testing_support::poll_until(
              [&] { return said() || run.wait_for(0s) == std::future_status::ready; }));
          if (!said() && limit < 48s) {
            (void)run.get();
            continue;
          }
        }
        const auto written = testing_support::pids_written_to(pids, 1);
        ASSERT_EQ(written.size(), 1u);
        const pid_t watcher = written[0];
        if (row.stops_before) {
          EXPECT_TRUE(testing_support::poll_until([&] { return state_of(watcher) == 'T' || !running(watcher); }));
        }
        const auto stopped_at = std::chrono::steady_clock::now();
        cancelled = true;
        const bool ended = run.wait_for(60s) == std::future_status::ready;
        const std::string waits_in = ended ? "" : what_the_call_waits_in({watcher});
        if (!ended) {
          ::kill(-watcher, SIGKILL);
          ::kill(-watcher, SIGCONT);
        }
        const auto r = run.get();
        ASSERT_TRUE(ended) << "the call waited for its stopped watcher in:" << waits_in;
        ASSERT_TRUE(r) << r.error().message;
        const auto took = std::chrono::steady_clock::now() - (cancel ? stopped_at : started);
        EXPECT_EQ(r->timed_out, !cancel);
        EXPECT_EQ(r->cancelled, cancel);
        // Before, it never ended; the bound leaves a machine whose core is
        // shared with a dozen busy loops its seconds.
        const auto allowed = (cancel ? milliseconds(0) : limit) + options.grace + 500ms + 20s;
        EXPECT_LT(took, allowed) << std::chrono::duration<double>(took).count() << " s";
        EXPECT_FALSE(running(watcher));
        EXPECT_TRUE(none_left(wait)) << "a member of the command outlived its stop";
        break;
      }
    }
  }
}

// A watcher that cannot say its start words (its command stopped it as
// its first act, the machine starves it; here it stops itself where they
// would) does not hold the start: the call's time limit and cancel still
// end it, within the limit, the grace and the watcher's bound, with
// nothing of the command left. Before, the start read the words with no
// bound and the call never ended.
TEST_F(CommandStopTest, AWatcherHeldBeforeItsStartWordsDoesNotHoldTheCall) {
  const struct {
    const char* name;
    support::WatcherStartHold hold;
  } rows[] = {
      {"before it starts the command", support::WatcherStartHold::before_command},
      {"before it says the command runs", support::WatcherStartHold::before_its_word},
  };
  int round = 0;
  for (const auto& row : rows) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.name, cancel ? "cancel" : "time limit"));
      support::hold_watcher_starts(row.hold);
      const std::string wait = wait_file(round);
      const fs::path pids = dir_ / fmt::format("pids-{}", round++);
      RunOptions options;
      options.end_with_engine = true;
      options.grace = 300ms;
      std::atomic<bool> cancelled{cancel};
      constexpr milliseconds kLimit{1500};
      if (cancel) {
        options.cancel = [&] { return cancelled.load(); };
      } else {
        options.deadline = kLimit;
      }
      const auto started = std::chrono::steady_clock::now();
      auto run = std::async(std::launch::async, [&] {
        return support::run_process(shell(R"((trap '' TERM; exec tail -f "$W" >/dev/null) & echo $PPID > "$P"; wait)",
                                          wait, pids),
                                    options);
      });
      const EndsTheCall ends{cancelled};
      const bool ended = run.wait_for(30s) == std::future_status::ready;
      const std::string waits_in = ended ? "" : what_the_call_waits_in();
      if (!ended) {
        for (const pid_t pid : testing_support::live_processes_with(wait)) ::kill(pid, SIGKILL);
        for (const pid_t pid : testing_support::live_processes_with("tarvik-watcher")) {
          if (::getpgid(pid) == pid && testing_support::process_file(fs::path("/proc") / std::to_string(pid) / "stat")
                                           ->find(fmt::format(") T {} ", ::getpid())) != std::string::npos) {
            ::kill(-pid, SIGKILL);
          }
        }
      }
      const auto r = run.get();
      ASSERT_TRUE(ended) << "the call waited for its held watcher in:" << waits_in;
      ASSERT_TRUE(r) << r.error().message;
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(r->timed_out, !cancel);
      EXPECT_EQ(r->cancelled, cancel);
      // The watcher's own bound twice (once for its start words, once for
      // its end), and room for a loaded machine's seconds.
      const auto allowed = (cancel ? milliseconds(0) : kLimit) + options.grace + 2 * 500ms + 20s;
      EXPECT_LT(took, allowed) << std::chrono::duration<double>(took).count() << " s";
      EXPECT_TRUE(none_left(wait)) << "a member of the command outlived its stop";
    }
  }
}

// A member in a session of its own that ignores TERM and forks as fast as
// it can leaves nothing once the call is stopped, by its time limit, a
// cancel or a stop of every running group: each process is killed before
// its children are read, and what its end hands back to the watcher is
// found by the walk's next pass. Before, a read of the machine's process
// table missed what was forked while it read, which ran on.
TEST_F(CommandStopTest, AStopLeavesNothingOfAMemberThatForksAsFastAsItCan) {
  const char* script =
      R"(setsid sh -c 'trap "" TERM; n=0; while [ $n -lt 3000 ]; do tail -f "$1" >/dev/null & n=$((n+1)); done; wait' )"
      R"(member "$W" >/dev/null 2>&1 & echo $PPID > "$P"; wait)";
  const char* stops[] = {"time limit", "cancel", "stop of every group"};
  int round = 0;
  for (const char* stop : stops) {
    SCOPED_TRACE(stop);
    const std::string wait = wait_file(round);
    const fs::path pids = dir_ / fmt::format("pids-{}", round++);
    RunOptions options;
    options.end_with_engine = true;
    options.grace = 300ms;
    std::atomic<bool> cancelled{false};
    options.cancel = [&] { return cancelled.load(); };
    const bool time_limit = std::string_view(stop) == "time limit";
    if (time_limit) options.deadline = 2s;
    auto run = std::async(std::launch::async, [&] { return support::run_process(shell(script, wait, pids), options); });
    const EndsTheCall ends{cancelled};
    ASSERT_EQ(testing_support::pids_written_to(pids, 1).size(), 1u);
    // The member is forking by now (a time limit may come first).
    const bool forking =
        testing_support::poll_until([&] { return testing_support::live_processes_with(wait).size() > 20; });
    if (!time_limit) {
      ASSERT_TRUE(forking);
    }
    if (std::string_view(stop) == "cancel") cancelled = true;
    if (std::string_view(stop) == "stop of every group") support::stop_running_groups(options.grace);
    const bool ended = run.wait_for(60s) == std::future_status::ready;
    const std::string waits_in = ended ? "" : what_the_call_waits_in();
    if (!ended) {
      for (const pid_t pid : testing_support::live_processes_with(wait)) ::kill(pid, SIGKILL);
    }
    const auto r = run.get();
    ASSERT_TRUE(ended) << "the call did not end; it waits in:" << waits_in;
    ASSERT_TRUE(r) << r.error().message;
    // Killed ones take a moment to be gone; one that was never killed stays.
    EXPECT_TRUE(none_left(wait)) << testing_support::live_processes_with(wait).size()
                                 << " processes of the member ran on";
    const auto left = testing_support::live_processes_with(wait);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// The front end's signal stops every running group the same way: a
// watcher its command stopped does not keep the member in a session of its
// own running, nor leave anything stopped. Before, only the group was
// killed.
TEST_F(CommandStopTest, AStopOfEveryGroupEndsACommandThatStoppedItsWatcher) {
  const std::string wait = wait_file(0);
  const fs::path pids = dir_ / "pids";
  auto child = Child::spawn(
      shell(R"(setsid sh -c 'trap "" TERM; exec tail -f "$W"' >/dev/null 2>&1 & )"
            R"((trap '' TERM; exec tail -f "$W" >/dev/null) & echo $PPID > "$P"; kill -STOP $PPID; wait)",
            wait, pids),
      support::ChildInput::null, support::ChildErrors::null, support::ChildStdout::null, nullptr, true);
  ASSERT_TRUE(child) << child.error().message;
  const auto written = testing_support::pids_written_to(pids, 1);
  ASSERT_EQ(written.size(), 1u);
  ASSERT_TRUE(testing_support::poll_until([&] { return state_of(written[0]) == 'T'; }));
  ASSERT_TRUE(testing_support::poll_until([&] { return testing_support::live_processes_with(wait).size() == 2; }));

  auto stop = std::async(std::launch::async, [] { support::stop_running_groups(200ms); });
  const bool ended = stop.wait_for(60s) == std::future_status::ready;
  if (!ended) ::kill(-written[0], SIGCONT);
  stop.get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(none_left(wait)) << "a member of the command outlived the stop";
  const auto status = child->wait();
  EXPECT_EQ(status.signal, SIGKILL);
}

// A watcher killed during a stop (by the machine's OOM killer, or the
// command's own `kill -9 $PPID`) leaves no member that started a session of
// its own and ignores TERM: the stop had named it to the engine, which
// kills it with the rest. Before, it ran on under init.
TEST_F(CommandStopTest, AWatcherKilledDuringAStopLeavesNoMemberBeyondItsSession) {
  const std::string wait = wait_file(0);
  const fs::path pids = dir_ / "pids";
  RunOptions options;
  options.end_with_engine = true;
  // Long enough that the watcher is killed within it on any machine.
  options.grace = 60s;
  std::atomic<bool> cancelled{false};
  options.cancel = [&] { return cancelled.load(); };
  auto run = std::async(std::launch::async, [&] {
    return support::run_process(
        shell(R"(setsid sh -c 'trap "echo > \"$1.got\"" TERM; echo > "$1.ready"; while :; do sleep 1; done' member "$W" )"
              R"(>/dev/null 2>&1 & echo $PPID $$ > "$P"; wait)",
              wait, pids),
        options);
  });
  const EndsTheCall ends{cancelled};
  const auto written = testing_support::pids_written_to(pids, 2);
  ASSERT_EQ(written.size(), 2u);
  // The member says it is ready once it outlives a TERM.
  ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(wait + ".ready"); }));
  cancelled = true;
  // The stop's TERM has reached the member, which the watcher names to the
  // engine before it signals it; then the watcher is killed.
  ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(wait + ".got"); }));
  ASSERT_EQ(::kill(written[0], SIGKILL), 0);
  const bool ended = run.wait_for(30s) == std::future_status::ready;
  if (!ended) {
    for (const pid_t pid : testing_support::live_processes_with(wait)) ::kill(pid, SIGKILL);
  }
  const auto r = run.get();
  ASSERT_TRUE(ended);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->cancelled);
  EXPECT_TRUE(r->watcher_lost);
  EXPECT_TRUE(none_left(wait)) << "the member in a session of its own outlived its killed watcher";
}

// A command that writes a record of its own into its watcher's report (a
// process it names beyond its session) and then kills the watcher gets no
// process killed that it did not start: one named that started before the
// command is let be. (Outside a test run as root, the watcher being
// undumpable keeps the command from opening the pipe at all.) Before, the
// engine killed whatever process of the user's the record named.
TEST_F(CommandStopTest, ARecordTheCommandWritesIntoTheReportKillsNothingItDidNotStart) {
  const std::string wait = wait_file(0);
  auto victim = Child::spawn(shell(R"(exec tail -f "$W")", wait), support::ChildInput::null,
                             support::ChildErrors::null, support::ChildStdout::null);
  ASSERT_TRUE(victim) << victim.error().message;
  ASSERT_TRUE(testing_support::poll_until([&] { return testing_support::live_processes_with(wait).size() == 1; }));
  const auto stat = testing_support::process_file(fs::path("/proc") / std::to_string(victim->pid()) / "stat");
  ASSERT_TRUE(stat);
  std::istringstream fields(stat->substr(stat->rfind(')') + 2));
  std::string field;
  unsigned long long start = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start = std::stoull(field);
  }
  const int record[2] = {-victim->pid(), static_cast<int>(start & 0x7fffffff)};
  const fs::path record_file = dir_ / "record";
  std::ofstream(record_file, std::ios::binary).write(reinterpret_cast<const char*>(record), sizeof record);
  // The command starts in a later tick of the clock /proc counts starts in.
  ASSERT_TRUE(testing_support::poll_until([&] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * hz +
               static_cast<unsigned long long>(now.tv_nsec) * hz / 1'000'000'000ULL >
           start;
  }));

  // Written after the watcher's word, and before it (the watcher held, as
  // a starved one is): a record there is no start word, and the command,
  // which has run, is not said to have failed to start.
  for (const auto hold : {support::WatcherStartHold::none, support::WatcherStartHold::before_its_word}) {
    SCOPED_TRACE(hold == support::WatcherStartHold::none ? "after the watcher's word" : "before the watcher's word");
    support::hold_watcher_starts(hold);
    RunOptions options;
    options.end_with_engine = true;
    options.deadline = 60s;
    Command command = shell(R"(cat "$R" > /proc/$PPID/fd/3 && kill -KILL $PPID; sleep 1)", wait);
    command.env.set["R"] = record_file.string();
    const auto r = support::run_process(command, options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->watcher_lost) << r->err;
    EXPECT_TRUE(running(victim->pid())) << "a process the command named was killed";
  }
  victim->kill_group(SIGKILL);
}

// Told that the grace is over, the watcher kills what is left of its
// command itself, at once: with the engine's own kill put seconds away,
// the call still ends with the grace. A watcher deaf to the engine's word
// would leave the member to the engine's kill.
TEST_F(CommandStopTest, TheWatcherEndsTheGraceWhenTold) {
  support::set_watcher_end_bound(60s);
  const std::string wait = wait_file(0);
  for (const bool sandbox_like : {false, true}) {
    SCOPED_TRACE(sandbox_like ? "in a session of its own" : "in the group");
    const std::string member = sandbox_like ? R"(setsid sh -c 'trap "" TERM; exec tail -f "$W"' >/dev/null 2>&1 &)"
                                            : R"((trap '' TERM; exec tail -f "$W" >/dev/null) &)";
    RunOptions options;
    options.end_with_engine = true;
    options.grace = 200ms;
    options.deadline = 500ms;
    auto run = std::async(std::launch::async, [&] { return support::run_process(shell(member + " wait", wait), options); });
    const bool ended = run.wait_for(30s) == std::future_status::ready;
    // A watcher deaf to the word still ends once its member has.
    if (!ended) {
      for (const pid_t pid : testing_support::live_processes_with(wait)) ::kill(pid, SIGKILL);
    }
    const auto r = run.get();
    ASSERT_TRUE(ended) << "the watcher did not end the grace when told";
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->timed_out);
    EXPECT_TRUE(none_left(wait));
  }
}

// While every group is being stopped, a group whose leader has ended is
// not let go (unregistered and reaped) while a member of it runs: it gets
// what is left of the grace, then the KILL. A reap that let it go would
// leave the member to run on, out of the stop's sight.
TEST_F(CommandStopTest, AStopsReapHoldsAGroupWhileAMemberRuns) {
  const std::string wait = wait_file(0);
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "under the watcher" : "plain");
    // The leader ends at the stop's TERM; the member ignores it.
    auto child = Child::spawn(
        shell(R"(trap 'exit 0' TERM; (trap '' TERM; exec tail -f "$W" >/dev/null) & echo ready; )"
              R"(while :; do sleep 0.05; done)",
              wait),
        support::ChildInput::null, support::ChildErrors::null, support::ChildStdout::pipe, nullptr, watched);
    ASSERT_TRUE(child) << child.error().message;
    std::string out;
    ASSERT_TRUE(testing_support::poll_until([&] {
      if (auto got = child->read_some(10ms)) out += got->out;
      return out.find("ready") != std::string::npos && testing_support::live_processes_with(wait).size() == 1;
    }));
    const pid_t member = testing_support::live_processes_with(wait)[0];
    auto stop = std::async(std::launch::async, [] { support::stop_running_groups(1s); });
    (void)child->wait();
    stop.get();
    EXPECT_TRUE(testing_support::poll_until([&] { return !running(member); }, 5s))
        << "the member ran on after its group was let go";
    ::kill(member, SIGKILL);
  }
}

// A call stopped by its time limit or a cancel, or a child stopped and
// waited for, reads no process table, whatever its member does with the
// TERM. Under a watcher, the watcher says nothing of its command is left,
// whether the command ended on the TERM or the watcher killed a member
// that ignored it when the grace was over, and the reap then lets the
// group go at once. A plain child (no watcher) leads a group and no
// session: it is ended by its group's id and its end known by the same id
// once its leader is reaped. A stop that looked for members anyway would
// read every process of the machine, once per look.
TEST_F(CommandStopTest, AStopWhoseWatcherSaysNothingIsLeftReadsNoProcessTable) {
  // The watcher says its word however slowly a loaded machine runs it: the
  // engine's own kill of a watcher late to end, which leaves no word, is
  // put far away.
  support::set_watcher_end_bound(60s);
  const struct {
    const char* name;
    const char* member;
  } members[] = {
      {"ends on the TERM", R"(tail -f "$W" >/dev/null & echo started; wait)"},
      {"ignores the TERM", R"((trap '' TERM; echo started; exec tail -f "$W" >/dev/null) & wait)"},
  };
  int round = 0;
  for (const bool watched : {true, false}) {
    for (const auto& member : members) {
      for (const char* stop : {"time limit", "cancel", "child"}) {
        SCOPED_TRACE(fmt::format("{}, a member that {}, {}", watched ? "watched" : "a plain child", member.name, stop));
        const std::string wait = wait_file(round++);
        const auto reads = support::process_table_reads();
        if (std::string_view(stop) == "child") {
          auto child = Child::spawn(shell(member.member, wait), support::ChildInput::null, support::ChildErrors::null,
                                    support::ChildStdout::pipe, nullptr, watched);
          ASSERT_TRUE(child) << child.error().message;
          std::string out;
          ASSERT_TRUE(testing_support::poll_until([&] {
            if (auto got = child->read_some(10ms)) out += got->out;
            return out.find("started") != std::string::npos;
          }));
          const auto status = child->terminate(200ms);
          if (watched) {
            EXPECT_TRUE(status.signal || status.code);
          } else {
            EXPECT_EQ(status.signal, SIGTERM);
          }
        } else {
          RunOptions options;
          options.end_with_engine = watched;
          options.grace = 200ms;
          std::atomic<bool> started{false};
          options.on_output = [&](std::string_view piece) {
            if (piece.find("started") != std::string_view::npos) started = true;
          };
          if (std::string_view(stop) == "cancel") {
            options.cancel = [&] { return started.load(); };
          } else {
            options.deadline = 1s;
          }
          const auto r = support::run_process(shell(member.member, wait), options);
          ASSERT_TRUE(r) << r.error().message;
          EXPECT_TRUE(r->cancelled || r->timed_out);
          EXPECT_FALSE(r->watcher_lost);
        }
        EXPECT_EQ(support::process_table_reads(), reads) << "the stop read every process of the machine";
        EXPECT_TRUE(none_left(wait));
      }
    }
  }
}

// A stop of every group reads /proc for a group whose watcher has ended
// only when the watcher did not say that nothing of its command is left:
// on a machine with thousands of processes each read costs a front end's
// quick stop much. The stop runs on the thread that owns the command, as a
// signal handler may, so the owner cannot reap the group meanwhile. A
// watcher killed before its last word says nothing, and the stop still
// looks for what is left (the member the command's shell left). A plain
// group whose leader has ended needs no look: the stop reaps the leader
// and the group's id says whether a member runs.
TEST_F(CommandStopTest, AStopReadsProcOnlyForAGroupWhoseWatcherDidNotSayNothingIsLeft) {
  const struct {
    const char* name;
    const char* script;  // writes the member's pid to $P once it runs
    bool watched;
    bool watcher_killed;
    bool looks;
    milliseconds grace;  // what a member that ignores the TERM waits out
  } rows[] = {
      {"the command ends on the TERM", R"(tail -f "$W" >/dev/null & echo $! > "$P"; wait)", true, false, false, 10s},
      {"its watcher was killed", R"(tail -f "$W" >/dev/null & echo $! > "$P"; kill -KILL $PPID; wait)", true, true,
       true, 10s},
      {"a plain child ends on the TERM", R"(tail -f "$W" >/dev/null & echo $! > "$P"; wait)", false, false, false,
       10s},
      {"a plain child ends on the TERM, its member not",
       R"((trap '' TERM; exec tail -f "$W" >/dev/null) & echo $! > "$P"; trap 'exit 0' TERM; wait)", false, false,
       false, 1s},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string wait = wait_file(round);
    const fs::path pids = dir_ / fmt::format("pids-{}", round++);
    auto child = Child::spawn(shell(row.script, wait, pids), support::ChildInput::null, support::ChildErrors::null,
                              support::ChildStdout::null, nullptr, row.watched);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_EQ(testing_support::pids_written_to(pids, 1).size(), 1u);
    if (row.watcher_killed) {
      ASSERT_TRUE(testing_support::poll_until([&] { return state_of(child->pid()) == 'Z'; }));
    }
    const auto reads = support::process_table_reads();
    support::stop_running_groups(row.grace);
    EXPECT_EQ(support::process_table_reads() > reads, row.looks);
    EXPECT_TRUE(none_left(wait)) << "a member of the command outlived the stop";
    const auto status = child->wait();
    // The stop reaped a plain leader itself; its owner still learns how it ended.
    EXPECT_TRUE(status.code || status.signal) << "the leader's end was lost";
  }
}

}  // namespace
