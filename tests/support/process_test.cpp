#include "support/process.hpp"
#include "support/beneath.hpp"
#include "support/interrupt.hpp"
#include "poll.hpp"
#include "process_table.hpp"
#include "start_allowance.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using support::Child;
using support::Command;
using support::RunOptions;
using support::run_process;
using support::shell_command;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarvik-process-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Pid a child script wrote to `name`, or 0.
  pid_t read_pid(const std::string& name) const {
    std::ifstream in(dir_ / name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  fs::path dir_;
};

Command argv(std::vector<std::string> args) {
  Command c;
  c.argv = std::move(args);
  return c;
}

// A shell that reads no profile: the tests below time the run, and a login
// shell's start-up depends on the host's profile scripts.
Command sh(std::string script) { return argv({"sh", "-c", std::move(script)}); }

// A killed grandchild is reparented and may linger as a zombie until its new
// parent reaps it; that counts as gone.
bool gone_within(pid_t pid, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(milliseconds{10});
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::uint64_t status_mask(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " in status";
  return 0;
}

TEST_F(ProcessTest, RunsArgvAndReportsExitStatus) {
  auto r = run_process(argv({"echo", "hello", "two words"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "hello two words\n");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->signal);
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->cancelled);

  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    int shell_code;
    const char* text;
  };
  const Case cases[] = {
      {"exit 3", 3, std::nullopt, 3, "exit status: 3"},
      {"echo oops >&2; exit 1", 1, std::nullopt, 1, "exit status: 1"},
      {"kill -9 $$", std::nullopt, SIGKILL, 137, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", std::nullopt, SIGTERM, 143, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = run_process(shell_command(c.script));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->exit_code, c.code);
    EXPECT_EQ(s->signal, c.signal);
    EXPECT_EQ(support::exit_status_code(*s), c.shell_code);
    EXPECT_EQ(support::exit_status_text(*s), c.text);
  }
  EXPECT_EQ(support::exit_status_code(support::ExitStatus{}), -1);
  EXPECT_EQ(support::exit_status_text(support::ExitStatus{}), "exit status: unknown");
}

// A command started to end with the engine runs under a watcher that
// leads its group and passes its end on: to the caller it is the same
// command, with the same status, streams, failures and signal state.
TEST_F(ProcessTest, ACommandTiedToTheEngineBehavesAsAnyOther) {
  RunOptions tied;
  tied.end_with_engine = true;

  struct Status {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Status statuses[] = {
      {"exit 0", 0, std::nullopt},
      {"echo oops >&2; exit 3", 3, std::nullopt},
      {"kill -9 $$", std::nullopt, SIGKILL},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -USR2 $$", std::nullopt, SIGUSR2},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.script);
    auto r = run_process(sh(c.script), tied);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, c.code);
    EXPECT_EQ(r->signal, c.signal);
    // A command killed by a signal ended on its own terms: the watcher
    // passed that on.
    EXPECT_FALSE(r->watcher_lost);
  }

  RunOptions with_input = tied;
  with_input.input = std::string(200'000, 'i');
  auto echoed = run_process(sh("cat; echo err >&2"), with_input);
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->out, *with_input.input);
  EXPECT_EQ(echoed->err, "err\n");

  const fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "echo hi\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  auto refused = run_process(argv({plain.string()}), tied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "spawn " + plain.string() + ": Permission denied");
  EXPECT_EQ(refused.error().code, EACCES);

  Command in_dir = argv({"pwd"});
  in_dir.cwd = dir_;
  auto where = run_process(in_dir, tied);
  ASSERT_TRUE(where) << where.error().message;
  EXPECT_EQ(where->out, fs::canonical(dir_).string() + "\n");

  // Opened without close-on-exec, as a careless library would.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
  auto fds = run_process(argv({"ls", "/proc/self/fd"}), tied);
  auto status = run_process(argv({"cat", "/proc/self/status"}), tied);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::close(stray);
  ASSERT_TRUE(fds && status);
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");
  EXPECT_EQ(status_mask(status->out, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(status_mask(status->out, "SigBlk"), 0u);

  // The deadline still reaches the whole group, a job of the command too.
  RunOptions limited = tied;
  // Time for the shell to start the job and write its pid first.
  limited.deadline = milliseconds{testing_support::limit_with_room_to_start(
      [] { (void)run_process(sh("sleep 0 & echo $! > /dev/null")); })};
  Command c = sh("sleep 100 & echo $! > grandchild; sleep 100");
  c.cwd = dir_;
  auto stopped = run_process(c, limited);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(stopped->timed_out);
  const pid_t grandchild = read_pid("grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, testing_support::kPollLimit));
}

// The watcher is the command's parent: killed alone (the OOM killer, a
// stray kill of the group leader), it takes the command with it, as the
// engine's death takes the watcher.
TEST_F(ProcessTest, ACommandDiesWithItsWatcher) {
  auto child = Child::spawn(sh("echo $$; exec sleep 100"), support::ChildInput::null, support::ChildErrors::pipe,
                            support::ChildStdout::pipe, nullptr, true);
  ASSERT_TRUE(child) << child.error().message;
  std::string line;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{60};
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    auto got = child->read_some(milliseconds{100});
    ASSERT_TRUE(got) << got.error().message;
    line += got->out;
    if (got->out_closed) break;
  }
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  const pid_t command = std::stoi(line);
  ASSERT_NE(command, child->pid());  // the watcher is a process of its own

  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  EXPECT_TRUE(gone_within(command, testing_support::kPollLimit));
  const auto status = child->wait();
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_TRUE(status.watcher_lost);
}

// Killed alone, the watcher also takes what the command started: the
// engine sees it end without passing on the command's end and kills the
// group. The job would otherwise hold the output open, and with it the
// call, and run on under init once the engine is gone.
TEST_F(ProcessTest, AKilledWatcherTakesTheCommandsWholeGroup) {
  RunOptions tied;
  tied.end_with_engine = true;
  tied.read_until_output_closes = true;
  Command c = sh("sleep 100 & echo $PPID $$ $! > pids; sleep 100; true");
  c.cwd = dir_;
  auto run = std::async(std::launch::async, [&] { return run_process(c, tied); });

  const auto written = testing_support::pids_written_to(dir_ / "pids", 3);
  ASSERT_EQ(written.size(), 3u);
  const pid_t watcher = written[0];
  const pid_t command = written[1];
  const pid_t job = written[2];
  ASSERT_EQ(::kill(watcher, SIGKILL), 0);

  ASSERT_EQ(run.wait_for(std::chrono::seconds{60}), std::future_status::ready);
  const auto r = run.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->watcher_lost);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_FALSE(r->exit_code);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(support::watcher_lost_text(*r),
            "The command was stopped with its process group and session: its watcher ended unexpectedly "
            "(signal: 9 (SIGKILL))");
  EXPECT_TRUE(gone_within(command, testing_support::kPollLimit));
  EXPECT_TRUE(gone_within(job, testing_support::kPollLimit));
}

// Limits given for a command are in place when it starts, and one that
// cannot be set keeps the command from running at all.
TEST_F(ProcessTest, LimitsAreSetBeforeTheCommandRuns) {
  RunOptions limited;
  limited.limits.address_space = std::uint64_t{3} << 30;
  limited.limits.file_size = std::uint64_t{5} << 20;
  limited.limits.core_size = 0;
  auto r = run_process(sh("ulimit -v; ulimit -f; ulimit -c"), limited);
  ASSERT_TRUE(r) << r.error().message;
  // In KiB and 512-byte blocks, as the shell counts them.
  EXPECT_EQ(r->out, "3145728\n10240\n0\n");

  RunOptions unreachable;
  unreachable.limits.cgroup_procs = {dir_ / "no-such-group" / "cgroup.procs"};
  Command c = sh("echo ran > ran");
  c.cwd = dir_;
  auto refused = run_process(c, unreachable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "spawn sh: No such file or directory");
  EXPECT_EQ(refused.error().code, ENOENT);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

// What a signal handler of the engine calls: every group started and not
// yet reaped is ended, a member that ignores TERM by the KILL after it.
TEST_F(ProcessTest, StoppingTheRunningGroupsEndsEveryMember) {
  Command c = sh("(trap '' TERM; exec sleep 100) & echo $! > grandchild; sleep 100");
  c.cwd = dir_;
  auto child = Child::spawn(c, support::ChildInput::null);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(testing_support::poll_until([this] { return read_pid("grandchild") != 0; }));
  const pid_t grandchild = read_pid("grandchild");
  ASSERT_GT(grandchild, 0);

  support::stop_running_groups(milliseconds{200});
  const auto status = child->wait_for(milliseconds{5000});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(gone_within(grandchild, testing_support::kPollLimit));
}

// A stop that comes while a start is under way waits for it and stops what
// it starts: a command started just as the engine is told to end would
// otherwise be missed, and outlive it. The start is held in its watcher,
// which enters a "cgroup" that is a FIFO nobody reads, until the stop is
// known to be under way and would have ended without it.
TEST_F(ProcessTest, AStopWaitsForAStartUnderWay) {
  const fs::path fifo = dir_ / "cgroup.procs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Command late_command = sh("exec sleep 100");
  late_command.cwd = dir_;
  support::CommandLimits limits;
  limits.cgroup_procs = {fifo};
  std::promise<std::optional<Child>> late_started;
  std::thread starter([&] {
    auto child = Child::spawn(late_command, support::ChildInput::null, support::ChildErrors::null,
                              support::ChildStdout::null, nullptr, true, &limits);
    EXPECT_TRUE(child) << child.error().message;
    late_started.set_value(child ? std::optional<Child>(std::move(*child)) : std::nullopt);
  });
  ASSERT_TRUE(testing_support::poll_until([&] { return !testing_support::live_processes_with(fifo.string()).empty(); }));

  // A group the stop finds at once, and which says so as it ends. It says
  // it waits only once its `sleep` runs: a TERM sent while the shell was
  // still to start it, or while its copy was still to exec it, would miss
  // the sleep, and the stop would wait for it until the grace's end.
  Command first = sh(
      "trap 'echo > stopped; exit 0' TERM; sleep 100 & "
      "while ! { read -r name < /proc/$!/comm && [ \"$name\" = sleep ]; }; do :; done; echo > waits; wait");
  first.cwd = dir_;
  auto sentinel = Child::spawn(first, support::ChildInput::null);
  ASSERT_TRUE(sentinel) << sentinel.error().message;
  ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(dir_ / "waits"); }));
  std::atomic<bool> stop_returned{false};
  // The grace only bounds how long the stop waits: it ends as soon as what
  // it stopped has. It is far longer than a busy machine takes to go from
  // here to the start's end, which a shorter one could see out, and then
  // return as if it had missed the start.
  std::thread stopper([&] {
    support::stop_running_groups(testing_support::kPollLimit);
    stop_returned = true;
  });
  ASSERT_TRUE(testing_support::poll_until([&] { return fs::exists(dir_ / "stopped"); }));
  sentinel->wait();
  // Nothing registered runs now: a stop that missed the start would return.
  EXPECT_FALSE(testing_support::poll_until([&] { return stop_returned.load(); }, milliseconds{300}))
      << "the stop ended with a start under way";

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char pid[32];
  EXPECT_GT(::read(reader, pid, sizeof pid), 0);
  ::close(reader);
  auto late = late_started.get_future().get();
  starter.join();
  ASSERT_TRUE(late);
  const auto status = late->wait_for(testing_support::kPollLimit);
  EXPECT_TRUE(status) << "the command started during the stop runs on";
  if (status) {
    EXPECT_EQ(status->signal, SIGTERM);
  } else {
    late->kill_group(SIGKILL);
  }
  stopper.join();
}

TEST_F(ProcessTest, AppliesEnvironmentChanges) {
  ::setenv("TARVIK_PROCESS_INHERITED", "from-engine", 1);
  Command set = shell_command("printf '%s|%s' \"$TARVIK_A\" \"${TARVIK_PROCESS_INHERITED-unset}\"");
  set.env.set = {{"TARVIK_A", "one two"}};
  Command unset = set;
  unset.env.unset = {"TARVIK_PROCESS_INHERITED"};
  Command replaced = argv({"/usr/bin/env"});
  replaced.env.replace = true;
  replaced.env.set = {{"ONLY", "this"}};

  struct Case {
    const char* name;
    Command command;
    std::string want;
  };
  const Case cases[] = {
      {"set on top of the engine's", set, "one two|from-engine"},
      {"unset", unset, "one two|unset"},
      {"full replacement", replaced, "ONLY=this\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process(c.command);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->out, c.want);
  }
  ::unsetenv("TARVIK_PROCESS_INHERITED");
}

TEST_F(ProcessTest, LooksUpProgramOnTheChildsPath) {
  fs::create_directories(dir_ / "bin");
  const fs::path tool = dir_ / "bin" / "tarvik-probe-tool";
  std::ofstream(tool) << "#!/bin/sh\necho probed\n";
  fs::permissions(tool, fs::perms::owner_all);

  Command c = argv({"tarvik-probe-tool"});
  c.env.set = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}};
  auto r = run_process(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "probed\n");
}

TEST_F(ProcessTest, RunsInWorkingDirectory) {
  Command c = argv({"pwd"});
  c.cwd = dir_;
  auto r = run_process(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, fs::canonical(dir_).string() + "\n");
}

TEST_F(ProcessTest, SpawnFailuresAreErrors) {
  const fs::path plain = dir_ / "not-executable";
  std::ofstream(plain) << "echo hi\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  Command in_missing_dir = argv({"true"});
  in_missing_dir.cwd = dir_ / "absent";

  struct Case {
    const char* name;
    Command command;
    std::string want;
    int code;
  };
  const Case cases[] = {
      {"not on PATH", argv({"tarvik-no-such-program"}),
       "spawn tarvik-no-such-program: No such file or directory", ENOENT},
      {"missing path", argv({(dir_ / "nope").string()}),
       "spawn " + (dir_ / "nope").string() + ": No such file or directory", ENOENT},
      {"not executable", argv({plain.string()}), "spawn " + plain.string() + ": Permission denied", EACCES},
      {"missing directory", in_missing_dir,
       "spawn true: directory " + (dir_ / "absent").string() + ": No such file or directory", ENOENT},
      {"empty argv", Command{}, "spawn: empty command", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_process(c.command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().code, c.code);
    auto child = Child::spawn(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message, c.want);
  }
}

// A turn's folder held on this thread, `ws` with a file `mark` saying
// "own", beside another folder whose `mark` says "other"; let go at the end.
class HeldFolderStart : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    fs::create_directories(ws() / "sub");
    fs::create_directories(dir_ / "other");
    std::ofstream(ws() / "mark") << "own\n";
    std::ofstream(ws() / "sub" / "mark") << "own sub\n";
    std::ofstream(dir_ / "other" / "mark") << "other\n";
    auto held = support::Beneath::open(ws());
    ASSERT_TRUE(held) << held.error().message;
    support::hold_folder_on_thread(std::make_shared<const support::Beneath>(std::move(*held)));
  }
  void TearDown() override {
    support::hold_folder_on_thread(nullptr);
    ProcessTest::TearDown();
  }
  fs::path ws() const { return dir_ / "ws"; }
  // The folder's name made a link to the other folder.
  void swap_for_link() const {
    fs::rename(ws(), dir_ / "ws.moved");
    fs::create_directory_symlink(dir_ / "other", ws());
  }
};

// A caller that names a folder inside the held one, rather than starting
// the program from it, is refused by every way a program starts, before
// anything runs; a folder outside is still started by its name.
TEST_F(HeldFolderStart, AWorkingDirectoryNamedInsideTheHeldFolderIsRefused) {
  const fs::path outside = dir_ / "other";
  const struct {
    const char* name;
    fs::path cwd;
    bool refused;
  } cases[] = {
      {"the held folder", ws(), true},
      {"a folder in it", ws() / "sub", true},
      {"by a path with ..", ws() / "sub" / "..", true},
      {"a folder beside it", outside, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = argv({"cat", "mark"});
    command.cwd = c.cwd;
    // Silent, as it shares the test's own terminal.
    Command quiet = argv({"test", "-f", "mark"});
    quiet.cwd = c.cwd;
    const auto refusal = [&](const char* program) {
      return "spawn " + std::string(program) + ": " + c.cwd.string() + " lies in the held folder " + ws().string() +
             " and was named rather than opened from it";
    };
    auto ran = run_process(command);
    auto on_terminal = support::run_on_terminal(quiet);
    if (c.refused) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message, refusal("cat"));
      ASSERT_FALSE(on_terminal);
      EXPECT_EQ(on_terminal.error().message, refusal("test"));
    } else {
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ(ran->out, "other\n");
      ASSERT_TRUE(on_terminal) << on_terminal.error().message;
      EXPECT_EQ(on_terminal->code, std::optional<int>(0));
    }
  }
}

// Started from the held folder, a program runs in the folder that was held,
// whatever its name (or a folder's in it) leads to by now.
TEST_F(HeldFolderStart, AProgramStartsInTheFolderHeldWhateverItsNameLeadsTo) {
  const struct {
    const char* name;
    fs::path folder;
    std::string mark;
  } cases[] = {
      {"the held folder", ws(), "own\n"},
      {"a folder in it", ws() / "sub", "own sub\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = argv({"cat", "mark"});
    auto in = support::start_in(command, c.folder);
    ASSERT_TRUE(in) << in.error().message;
    EXPECT_EQ(command.cwd, c.folder);
    if (c.folder == ws()) swap_for_link();
    auto ran = run_process(command);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, c.mark);
    auto started = support::start_in(command, c.folder);
    ASSERT_TRUE(started) << started.error().message;
    ran = run_process(command);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, c.mark);
  }
}

// A folder in the held one that is a link out of it is not started in.
TEST_F(HeldFolderStart, AFolderInItThatLinksOutIsNotStartedIn) {
  fs::create_directory_symlink(dir_ / "other", ws() / "out");
  Command command = argv({"cat", "mark"});
  auto in = support::start_in(command, ws() / "out");
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().code, support::kLeavesFolder);
}

// A program of a turn whose folder was deleted is not started, with an
// error that says the folder is gone rather than what the child would say.
TEST_F(HeldFolderStart, AProgramOfADeletedFolderSaysTheFolderIsGone) {
  Command command = argv({"cat", "mark"});
  auto in = support::start_in(command, ws());
  ASSERT_TRUE(in) << in.error().message;
  fs::remove_all(ws());
  auto ran = run_process(command);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "spawn cat: the workspace folder " + ws().string() + " is gone: it was deleted");
}

TEST_F(ProcessTest, StdinIsDevNullWithoutInput) {
  RunOptions opts;
  // Only a fault runs into it.
  opts.deadline = testing_support::kPollLimit;
  auto r = run_process(argv({"cat"}), opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
}

TEST_F(ProcessTest, InputUnreadByChildIsNotAnError) {
  RunOptions opts;
  opts.input = std::string(1 << 20, 'x');
  // Only a fault runs into it.
  opts.deadline = testing_support::kPollLimit;
  auto r = run_process(argv({"head", "-c", "1"}), opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "x");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(r->timed_out);
  // The caller still learns that the input was not all taken.
  ASSERT_TRUE(r->input_error);
  EXPECT_EQ(*r->input_error, "write to head: Broken pipe");
}

TEST_F(ProcessTest, LargeInputAndBothOutputsDoNotStall) {
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += std::to_string(i) + "\n";
  RunOptions opts;
  opts.input = input;
  // Only a fault runs into it.
  opts.deadline = testing_support::kPollLimit;
  auto r = run_process(sh("tee /dev/fd/2"), opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_TRUE(r->err == input);
  EXPECT_FALSE(r->input_error);
}

TEST_F(ProcessTest, CapsKeepTheStartAndDrainTheRest) {
  RunOptions opts;
  opts.out_limit = 10;
  opts.err_limit = 100;
  // Only a fault runs into it.
  opts.deadline = testing_support::kPollLimit;
  auto r = run_process(sh("seq 1 200000; echo short >&2"), opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "1\n2\n3\n4\n5\n");
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "short\n");
  EXPECT_FALSE(r->err_truncated);
  EXPECT_EQ(r->exit_code, 0);
}

TEST_F(ProcessTest, DeadlineStopsTheChild) {
  RunOptions opts;
  opts.deadline = milliseconds{200};
  auto r = run_process(argv({"sleep", "1000"}), opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(support::exit_status_code(*r), 143);
  EXPECT_GE(r->duration_ms, 190);
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(r->duration_ms, std::chrono::duration_cast<milliseconds>(testing_support::kPollLimit).count());
}

TEST_F(ProcessTest, KillFollowsTermAfterGrace) {
  RunOptions opts;
  // Long enough for a loaded machine to set the trap before the deadline.
  opts.deadline = milliseconds{testing_support::limit_with_room_to_start(
      [] { (void)run_process(sh("trap '' TERM; echo started")); }, 1000)};
  opts.grace = milliseconds{200};
  // The shell and its sleep ignore TERM.
  auto r = run_process(sh("trap '' TERM; echo started; sleep 1000"), opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_GE(r->duration_ms, (opts.deadline->count() + opts.grace.count()) - 10);
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(r->duration_ms, std::chrono::duration_cast<milliseconds>(testing_support::kPollLimit).count());
}

TEST_F(ProcessTest, DeadlineStopsTheWholeGroup) {
  RunOptions opts;
  // Long enough for a loaded machine to start the shell and write the pid
  // file before the deadline hits.
  opts.deadline = milliseconds{testing_support::limit_with_room_to_start(
      [] { (void)run_process(sh("sleep 0 & echo $! > /dev/null")); }, 1000)};
  Command c = sh("sleep 1000 & echo $! > grandchild; sleep 1000");
  c.cwd = dir_;
  auto r = run_process(c, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(r->duration_ms, std::chrono::duration_cast<milliseconds>(testing_support::kPollLimit).count());
  const pid_t grandchild = read_pid("grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, testing_support::kPollLimit));
}

TEST_F(ProcessTest, GrandchildThatIgnoresTermIsKilledWithTheChild) {
  RunOptions opts;
  // Long enough for a loaded machine to start the shell and write the pid
  // file before the deadline hits.
  opts.deadline = milliseconds{testing_support::limit_with_room_to_start(
      [] { (void)run_process(sh("sleep 0 & echo $! > /dev/null")); }, 1000)};
  Command c = sh("(trap '' TERM; exec sleep 1000) & echo $! > grandchild; sleep 1000");
  c.cwd = dir_;
  auto r = run_process(c, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(r->duration_ms, std::chrono::duration_cast<milliseconds>(testing_support::kPollLimit).count());
  const pid_t grandchild = read_pid("grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, testing_support::kPollLimit));
}

TEST_F(ProcessTest, BackgroundedGrandchildDoesNotHoldTheCall) {
  Command c = sh("sleep 999 & echo $! > grandchild; echo done");
  c.cwd = dir_;
  auto r = run_process(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->exit_code, 0);
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(r->duration_ms, std::chrono::duration_cast<milliseconds>(testing_support::kPollLimit).count());
  if (pid_t grandchild = read_pid("grandchild"); grandchild > 0) ::kill(grandchild, SIGKILL);
}

// With read_until_output_closes a background job's output belongs to the
// run until the job closes it, and the deadline stops the job's group.
TEST_F(ProcessTest, ReadingUntilTheOutputClosesWaitsForBackgroundJobs) {
  RunOptions opts;
  opts.read_until_output_closes = true;
  Command late = shell_command("(sleep 1; echo late) & echo early");
  auto r = run_process(late, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "early\nlate\n");
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_GE(r->duration_ms, 900);

  // A job that shrugs off TERM still holds the output after the command
  // has ended; the stop (here once the job has shown itself) ends it.
  opts.grace = milliseconds{200};
  std::atomic<bool> held_seen{false};
  opts.on_output = [&held_seen](std::string_view piece) {
    if (piece.find("held") != std::string_view::npos) held_seen = true;
  };
  opts.cancel = [&] { return held_seen && read_pid("job") > 0; };
  Command held = shell_command("(trap '' TERM; echo held; exec sleep 100) & echo $! > job; exit 4");
  held.cwd = dir_;
  r = run_process(held, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->out, "held\n");
  const pid_t job = read_pid("job");
  ASSERT_GT(job, 0);
  EXPECT_TRUE(gone_within(job, testing_support::kPollLimit));

  // The deadline does the same, whenever it finds the job started (the
  // sleep it ends is far longer than any loaded machine's start).
  RunOptions limited;
  limited.read_until_output_closes = true;
  limited.deadline = milliseconds{1500};
  limited.grace = milliseconds{200};
  r = run_process(shell_command("(trap '' TERM; exec sleep 100) & exit 4"), limited);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(r->duration_ms, 60000);
}

TEST_F(ProcessTest, OutputThatFollowsTheExitIsKept) {
  // The background echo usually runs after the shell has exited.
  Command c = sh("echo early; (echo late) &");
  auto r = run_process(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "early\nlate\n");
}

TEST_F(ProcessTest, CancelStopsTheChild) {
  std::atomic<bool> stop{false};
  RunOptions opts;
  opts.cancel = [&stop] { return stop.load(); };
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(milliseconds{100});
    stop = true;
  });
  auto r = run_process(argv({"sleep", "1000"}), opts);
  canceller.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGTERM);
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(r->duration_ms, std::chrono::duration_cast<milliseconds>(testing_support::kPollLimit).count());
}

// The REPL's Ctrl-C raises the process-wide interrupt: a child that no
// caller gave a cancel of its own is stopped too, with its whole group, even
// one that shrugs off TERM.
TEST_F(ProcessTest, TheProcessWideInterruptStopsTheWholeGroup) {
  RunOptions opts;
  opts.grace = milliseconds{300};
  Command c = shell_command("(trap '' TERM; exec sleep 100) & echo $! > job; wait");
  c.cwd = dir_;
  // Ctrl-C once the job runs, however slowly the shell starts.
  std::thread ctrl_c([this] {
    testing_support::poll_until([this] { return read_pid("job") != 0; });
    support::raise_interrupt();
  });
  auto r = run_process(c, opts);
  ctrl_c.join();
  support::clear_interrupt();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->cancelled);
  EXPECT_LT(r->duration_ms, 60000);  // not the job's 100 s
  const pid_t job = read_pid("job");
  ASSERT_GT(job, 0);
  EXPECT_TRUE(gone_within(job, testing_support::kPollLimit));

  // Cleared, it stops nothing.
  auto next = run_process(argv({"true"}));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->cancelled);
  EXPECT_EQ(next->exit_code, 0);
}

TEST_F(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  // Opened without close-on-exec, as a careless library would.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto r = run_process(argv({"ls", "/proc/self/fd"}));
  ::close(stray);
  ASSERT_TRUE(r) << r.error().message;
  // 3 is the directory ls itself opened to list.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

// What the engine ignores or blocks is its own business: an engine started
// in the background by a script ignores SIGINT and SIGQUIT, and its
// commands must not.
TEST_F(ProcessTest, ChildStartsWithDefaultSignalState) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_quit {};
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(::sigaction(SIGQUIT, &ignore, &old_quit), 0);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
  RunOptions tied;
  tied.end_with_engine = true;
  auto plain = run_process(argv({"cat", "/proc/self/status"}));
  auto watched = run_process(argv({"cat", "/proc/self/status"}), tied);
  ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);

  // The C library's posix_spawn leaves the signals it keeps for its own
  // threads (those below SIGRTMIN) ignored and will not let a program say
  // otherwise; the watcher sets them too, so a tool's command has none.
  std::uint64_t reserved = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ull << (sig - 1);
  for (const auto* r : {&plain, &watched}) {
    SCOPED_TRACE(r == &plain ? "plain" : "under the watcher");
    ASSERT_TRUE(*r) << (*r).error().message;
    const std::uint64_t ignored = status_mask((*r)->out, "SigIgn");
    EXPECT_EQ(r == &plain ? ignored & ~reserved : ignored, 0u);
    EXPECT_EQ(status_mask((*r)->out, "SigBlk"), 0u);
  }
  struct sigaction engine {};
  ::sigaction(SIGPIPE, nullptr, &engine);
  EXPECT_EQ(engine.sa_handler, SIG_IGN);
}

// The engine ignores SIGXFSZ so that its own write past the file-size
// limit is an error; a program it starts, however, gets the signal's
// default back, so one that writes past the limit ends as it would from a
// shell (status 153 there), not on an error it may not check.
TEST_F(ProcessTest, AProgramItStartsWritingPastTheFileSizeLimitEndsOnTheSignal) {
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  const std::string script = "ulimit -f 1; exec head -c 100000 /dev/zero > '" + (dir_ / "big").string() + "'";
  RunOptions tied;
  tied.end_with_engine = true;
  auto plain = run_process(sh(script));
  auto watched = run_process(sh(script), tied);
  auto on_terminal = support::run_on_terminal(sh(script));
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->signal, std::optional<int>(SIGXFSZ)) << plain->err;
  ASSERT_TRUE(watched) << watched.error().message;
  EXPECT_EQ(watched->signal, std::optional<int>(SIGXFSZ)) << watched->err;
  ASSERT_TRUE(on_terminal) << on_terminal.error().message;
  EXPECT_EQ(on_terminal->signal, std::optional<int>(SIGXFSZ));
}

// The input is in the pipe before the child runs: whether a child that
// exits at once without reading "took" a small input cannot depend on
// which process the machine happened to run first.
TEST_F(ProcessTest, InputIsInThePipeBeforeTheChildStarts) {
  for (int round = 0; round < 50; ++round) {
    RunOptions opts;
    opts.input = "{\"hook_event_name\":\"PreToolUse\"}";
    auto r = run_process(argv({"true"}), opts);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->input_error) << "round " << round << ": " << *r->input_error;
  }

  std::string_view small = "hello\n";
  auto spawned = Child::spawn(argv({"cat"}), support::ChildInput::pipe, support::ChildErrors::pipe,
                              support::ChildStdout::pipe, &small);
  ASSERT_TRUE(spawned) << spawned.error().message;
  EXPECT_TRUE(small.empty());
  spawned->close_stdin();  // nothing written after the start
  std::string out;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + testing_support::kPollLimit;
  while (!closed && std::chrono::steady_clock::now() < end) {
    auto chunk = spawned->read_some(milliseconds{100});
    ASSERT_TRUE(chunk) << chunk.error().message;
    out += chunk->out;
    closed = chunk->out_closed;
  }
  EXPECT_EQ(out, "hello\n");

  // More than a pipe holds: the rest is left for the caller to write.
  const std::string big(1 << 20, 'x');
  std::string_view rest = big;
  auto second = Child::spawn(argv({"cat"}), support::ChildInput::pipe, support::ChildErrors::pipe,
                             support::ChildStdout::null, &rest);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_GT(rest.size(), 0u);
  EXPECT_LT(rest.size(), big.size());
  EXPECT_EQ(rest.data() + rest.size(), big.data() + big.size());
}

TEST_F(ProcessTest, ChildRoundTripWithCat) {
  auto spawned = Child::spawn(argv({"cat"}));
  ASSERT_TRUE(spawned) << spawned.error().message;
  Child child = std::move(*spawned);
  ASSERT_TRUE(child.write_all("hello\n", testing_support::kPollLimit));

  std::string out;
  const auto end = std::chrono::steady_clock::now() + testing_support::kPollLimit;
  while (out != "hello\n" && std::chrono::steady_clock::now() < end) {
    auto chunk = child.read_some(milliseconds{100});
    ASSERT_TRUE(chunk) << chunk.error().message;
    out += chunk->out;
  }
  EXPECT_EQ(out, "hello\n");

  child.close_stdin();
  EXPECT_FALSE(child.write_all("more"));
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < end) {
    auto chunk = child.read_some(milliseconds{100});
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_EQ(chunk->out, "");
    closed = chunk->out_closed;
  }
  EXPECT_TRUE(closed);
  const auto status = child.wait();
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(child.wait().code, 0);
}

TEST_F(ProcessTest, ChildReadsStderrAndTimesOutQuietly) {
  auto spawned = Child::spawn(sh("echo warn >&2; exec sleep 100"), support::ChildInput::null);
  ASSERT_TRUE(spawned) << spawned.error().message;
  Child& child = *spawned;
  EXPECT_EQ(child.stdin_fd(), -1);
  std::string err;
  for (int i = 0; i < 50 && err != "warn\n"; ++i) {
    auto chunk = child.read_some(milliseconds{100});
    ASSERT_TRUE(chunk) << chunk.error().message;
    err += chunk->err;
  }
  EXPECT_EQ(err, "warn\n");

  auto idle = child.read_some(milliseconds{50});
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->out, "");
  EXPECT_FALSE(idle->out_closed);
  EXPECT_FALSE(child.wait_for(milliseconds{50}));

  const auto status = child.terminate(milliseconds{1000});
  EXPECT_EQ(status.signal, SIGTERM);
}

TEST_F(ProcessTest, ChildWriteFailures) {
  auto reader_gone = Child::spawn(argv({"true"}));
  ASSERT_TRUE(reader_gone) << reader_gone.error().message;
  reader_gone->wait();
  auto broken = reader_gone->write_all("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "write to child: Broken pipe");

  auto not_reading = Child::spawn(argv({"sleep", "100"}));
  ASSERT_TRUE(not_reading) << not_reading.error().message;
  auto stuck = not_reading->write_all(std::string(4 << 20, 'x'), milliseconds{100});
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "write to child: timed out");
}

TEST_F(ProcessTest, ChildTerminateEscalatesAndDestructorReaps) {
  pid_t stubborn_pid = 0;
  {
    auto spawned = Child::spawn(sh("trap '' TERM; echo ready; sleep 100"));
    ASSERT_TRUE(spawned) << spawned.error().message;
    auto ready = spawned->read_some(milliseconds{5000});
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->out, "ready\n");
    stubborn_pid = spawned->pid();
    EXPECT_EQ(spawned->terminate(milliseconds{100}).signal, SIGKILL);
  }
  EXPECT_TRUE(gone_within(stubborn_pid, testing_support::kPollLimit));

  pid_t pid = 0;
  {
    auto spawned = Child::spawn(argv({"sleep", "100"}));
    ASSERT_TRUE(spawned) << spawned.error().message;
    pid = spawned->pid();
  }
  // Reaped, not a zombie: the pid no longer exists at all.
  EXPECT_NE(::kill(pid, 0), 0);
}

// Makes `text` the process's standard input until the scope ends, as the
// terminal a child shares.
class StdinScope {
 public:
  explicit StdinScope(const std::string& text) : saved_(::dup(0)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~StdinScope() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  StdinScope(const StdinScope&) = delete;
  StdinScope& operator=(const StdinScope&) = delete;

 private:
  int saved_;
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ProcessTest, TerminalChildrenShareOurInputAndReportTheirStatus) {
  StdinScope typed("typed line\nmore\n");
  auto status = support::run_on_terminal(sh("read line; printf '%s' \"$line\" > '" + (dir_ / "got").string() + "'; exit 3"));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(read_text(dir_ / "got"), "typed line");

  auto missing = support::run_on_terminal(argv({"tarvik-no-such-program"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "spawn tarvik-no-such-program: No such file or directory");
}

TEST_F(ProcessTest, StartedTerminalChildrenRunOnWithOurInput) {
  StdinScope typed("for the background\n");
  // Back at once, while the program still waits for a gate that opens only
  // after the call has returned (or after the gate's own time limit, when
  // the call waited for the program).
  const fs::path gate = dir_ / "go";
  std::atomic<bool> returned{false};
  std::thread gatekeeper([&] {
    testing_support::poll_until([&] { return returned.load(); });
    std::ofstream{gate};
  });
  auto started = support::start_on_terminal(sh("while [ ! -e '" + gate.string() +
                                               "' ]; do sleep 0.02; done; read line; printf '%s' \"$line\" > '" +
                                               (dir_ / "late").string() + "'"));
  EXPECT_FALSE(fs::exists(dir_ / "late")) << "the call waited for the program";
  returned.store(true);
  gatekeeper.join();
  ASSERT_TRUE(started) << started.error().message;
  testing_support::poll_until([&] { return !read_text(dir_ / "late").empty(); });
  EXPECT_EQ(read_text(dir_ / "late"), "for the background");

  auto missing = support::start_on_terminal(argv({"tarvik-no-such-program", "x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "spawn tarvik-no-such-program: No such file or directory");
}

// A program started on its own writes nothing to our streams (a protocol on
// standard output stays clean) and runs on after the call returns.
TEST_F(ProcessTest, UnattendedChildrenKeepOffOurStreams) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const fs::path captured = dir_ / "our-stdout";
  const fs::path gate = dir_ / "go";
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  ::close(fd);
  // The program waits for the gate, which opens only after the call has
  // returned: a call that waited for it would hold until the gate's own
  // time limit and find the program finished.
  std::atomic<bool> returned{false};
  std::thread gatekeeper([&] {
    testing_support::poll_until([&] { return returned.load(); });
    std::ofstream{gate};
  });
  auto started = support::start_unattended(sh("echo leaked; echo leaked >&2; while [ ! -e '" + gate.string() +
                                              "' ]; do sleep 0.02; done; echo done > '" + (dir_ / "late").string() +
                                              "'"));
  const bool finished_before_return = fs::exists(dir_ / "late");
  returned.store(true);
  gatekeeper.join();
  testing_support::poll_until([&] { return !read_text(dir_ / "late").empty(); });
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_FALSE(finished_before_return) << "the call waited for the program";
  EXPECT_EQ(read_text(dir_ / "late"), "done\n");
  EXPECT_EQ(read_text(captured), "");

  auto missing = support::start_unattended(argv({"tarvik-no-such-program", "x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "spawn tarvik-no-such-program: No such file or directory");
}

}  // namespace
