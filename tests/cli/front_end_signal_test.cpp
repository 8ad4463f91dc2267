// A front end (the REPL, `prompt`, `agent run`, headless and ACP mode)
// ended by a termination signal first ends the programs it runs: the
// engine's hooks, git and git's own hooks, and every process a tool's
// command started, whether or not it heeds the TERM. Through the built
// executable, with the stand-in gateway as the model; each program waits
// until it is stopped, found by a file of its own that no other process names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "idle_group.hpp"
#include "poll.hpp"
#include "process_table.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/search_path.hpp"
#include "test_git.hpp"

namespace {

namespace fs = std::filesystem;
using agent_test::IsolatedGateway;
using nlohmann::json;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& text) {
  ASSERT_TRUE(support::write_file_atomic(path, text, {.mode = std::nullopt, .create_parents = true}));
}

void trust(const IsolatedGateway& gateway, const fs::path& dir) {
  write(gateway.home() / ".tarvik" / "trusted_folders.json", json::array({dir.string()}).dump());
}

// The grace a stopped command gets, set for the front end: a test of a
// stop lengthens it to far more than a loaded machine adds to the stop.
std::vector<std::pair<std::string, std::string>> with_grace(std::chrono::milliseconds grace) {
  return {{"TARVIK_COMMAND_STOP_GRACE_MS", std::to_string(grace.count())}};
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What git is given to take its lock away once TERM reaches it.
constexpr std::chrono::seconds kGitGrace{20};

// A file of this test's own, which the waiting program names: no other
// process has it on its command line.
std::string own_wait(const fs::path& root, int round) {
  const fs::path file = root / fmt::format("waits-{}-{}", ::getpid(), round);
  write(file, "");
  return file.string();
}

// A script that says it started and then waits until it is ended (it
// follows a file nothing writes), as a program does that the front end is
// still waiting on when the signal comes. Its output goes nowhere: tail
// ends by itself once the reader of its output has gone, and so would
// end with the front end whether or not anything stopped it.
std::string waiting_script(const fs::path& mark, const std::string& wait) {
  return fmt::format("echo $$ > '{}'; exec tail -f '{}' > /dev/null", mark.string(), wait);
}

// Starts the front end and reads what it writes until `ready` holds.
struct Started {
  std::optional<support::Child> engine;
  bool ready = false;
};

Started start_until(const support::Command& command, const std::optional<std::string>& typed,
                    const std::function<bool()>& ready) {
  Started started;
  auto spawned = support::Child::spawn(command, typed ? support::ChildInput::pipe : support::ChildInput::null);
  EXPECT_TRUE(spawned) << spawned.error().message;
  if (!spawned) return started;
  started.engine.emplace(std::move(*spawned));
  if (typed && !started.engine->write_all(*typed, 5s)) return started;
  started.ready = testing_support::poll_until([&] {
    (void)started.engine->read_some(std::chrono::milliseconds(1));
    return ready();
  });
  return started;
}

// Signals `engine` alone, as `kill` or a supervisor does, and checks that it
// ended by that signal and that no process of its waiting program is left.
// Returns how long the front end took to end.
// `after_signal` runs once the signal is sent.
std::chrono::steady_clock::duration signal_and_check(support::Child& engine, int sig, const std::string& waiting,
                                                     const std::function<void()>& after_signal = {}) {
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(::kill(engine.pid(), sig), 0);
  if (after_signal) after_signal();
  const auto status = engine.wait_for(std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(status) << "the front end did not end";
  if (!status) return took;
  EXPECT_EQ(status->signal, std::optional<int>(sig));
  EXPECT_TRUE(testing_support::poll_until([&] { return testing_support::live_processes_with(waiting).empty(); }))
      << "a program outlived the front end";
  for (const pid_t pid : testing_support::live_processes_with(waiting)) ::kill(pid, SIGKILL);
  return took;
}

TEST(FrontEndSignal, TheEnginesHookIsStoppedWithTheFrontEnd) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> typed;
    std::vector<int> signals;
  } front_ends[] = {
      // Ctrl-C in the REPL cancels what runs; it does not end the REPL.
      {"the REPL", {"--notui"}, "look\n", {SIGTERM, SIGHUP}},
      {"prompt", {"prompt", "look"}, std::nullopt, {SIGTERM, SIGHUP, SIGINT}},
      {"agent run", {"agent", "run", "look"}, std::nullopt, {SIGTERM, SIGHUP, SIGINT}},
  };
  int round = 0;
  for (const auto& front_end : front_ends) {
    for (const int sig : front_end.signals) {
      SCOPED_TRACE(fmt::format("{} {}", front_end.name, ::sigabbrev_np(sig)));
      IsolatedGateway gateway;
      const fs::path ws = gateway.root() / "ws";
      const fs::path mark = gateway.root() / "hook-started";
      const std::string waiting = own_wait(gateway.root(), round++);
      write(ws / "notes.txt", "notes\n");
      trust(gateway, ws);
      write(gateway.home() / ".tarvik" / "settings.json",
            json{{"hooks", {{"PreToolUse", {waiting_script(mark, waiting)}}}}}.dump());
      const json read = {{"kind", "turn"},
                         {"content",
                          {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_file"},
                            {"input", json{{"path", "notes.txt"}}.dump()}}}}};
      gateway.start(agent_test::replies_script({read.dump(), agent_test::text_reply("Done.")}));
      ASSERT_FALSE(::testing::Test::HasFatalFailure());

      auto started = start_until(gateway.tarvik_command(TARVIK_EXE, front_end.args, ws), front_end.typed, [&] {
        return fs::exists(mark) && !testing_support::live_processes_with(waiting).empty();
      });
      ASSERT_TRUE(started.engine);
      ASSERT_TRUE(started.ready) << "the hook did not start";
      signal_and_check(*started.engine, sig, waiting);
    }
  }
}

// `/commit` in a trusted repository, stopped while its `git add -A` holds
// the index lock (a large add, a slow filter) and the REPL is told to end
// (a logout, a service stop): git and what it runs are ended first, git
// takes its lock away, and the repository is left as usable as before.
TEST(FrontEndSignal, ACommitStoppedWithTheReplLeavesNoIndexLock) {
  int round = 50;
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "repo";
    const fs::path mark = gateway.root() / "filter-waits";
    const std::string waiting = own_wait(gateway.root(), round++);
    fs::create_directories(ws);
    // The repository's clean filter passes the file through, but waits when
    // `git add` runs it: git then holds `.git/index.lock`.
    const fs::path filter = gateway.root() / "wait-filter";
    write(filter, "#!/bin/sh\nif tr '\\0' ' ' < /proc/$PPID/cmdline | grep -q ' add '; then " +
                      waiting_script(mark, waiting) + "; fi\nexec cat\n");
    fs::permissions(filter, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    test_git::run(ws, {"init", "-q", "-b", "main"});
    write(ws / ".gitattributes", "notes.txt filter=wait\n");
    write(ws / "notes.txt", "first\n");
    test_git::run(ws, {"add", "."});
    test_git::run(ws, {"commit", "-q", "-m", "start"});
    test_git::run(ws, {"config", "filter.wait.clean", filter.string()});
    write(ws / "notes.txt", "second change\n");
    trust(gateway, ws);
    gateway.start(agent_test::replies_script({agent_test::text_reply("Update the notes")}));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // git has a grace far longer than a busy machine takes to let it run
    // its handler; it ends the stop as soon as it has.
    auto env = with_grace(kGitGrace);
    env.insert(env.end(), {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "Test"}, {"GIT_AUTHOR_EMAIL", "test@example.com"},
                           {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.com"}});
    const auto command = gateway.tarvik_command(TARVIK_EXE, {"--notui"}, ws, env);
    auto started = start_until(command, std::string("/commit\n"), [&] {
      return fs::exists(mark) && !testing_support::live_processes_with(waiting).empty();
    });
    ASSERT_TRUE(started.engine);
    ASSERT_TRUE(started.ready) << "git add did not reach the filter";
    ASSERT_TRUE(fs::exists(ws / ".git" / "index.lock")) << "git add holds no lock while its filter runs";
    signal_and_check(*started.engine, sig, waiting);

    EXPECT_FALSE(fs::exists(ws / ".git" / "index.lock"));
    // The user's own git goes on where the REPL stopped.
    test_git::run(ws, {"-c", "filter.wait.clean=cat", "add", "-A"});
    test_git::run(ws, {"commit", "-q", "-m", "by hand"});
  }
}

// The command-line front ends, driven as a user or a script drives them.
struct FrontEnd {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> typed;
};

const FrontEnd kFrontEnds[] = {
    {"the REPL", {"--notui"}, "go\n"},
    {"prompt", {"prompt", "go"}, std::nullopt},
    {"agent run", {"agent", "run", "go"}, std::nullopt},
};

std::string bash_call(const std::string& command, bool sandbox) {
  json input = {{"command", command}};
  if (!sandbox) input["dangerouslyDisableSandbox"] = true;
  return json{{"kind", "turn"},
              {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "bash"}, {"input", input.dump()}}}}}
      .dump();
}

bool bwrap_installed() { return static_cast<bool>(support::find_in_search_path("bwrap", "/usr/local/bin:/usr/bin:/bin")); }

// What /proc says of a process: its state letter and its parent; none once
// it is gone.
struct ProcessState {
  char state = 0;
  pid_t parent = 0;
};

std::optional<ProcessState> process_state(pid_t pid) {
  const auto stat = testing_support::process_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  ProcessState out;
  out.state = (*stat)[close + 2];
  out.parent = static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
  return out;
}

bool ended(pid_t pid) {
  const auto state = process_state(pid);
  return !state || state->state == 'Z' || state->state == 'X';
}

pid_t parent_of(pid_t pid) {
  const auto state = process_state(pid);
  return state ? state->parent : 0;
}

std::string command_line(pid_t pid) {
  return testing_support::process_file(fs::path("/proc") / std::to_string(pid) / "cmdline").value_or("");
}

// The two ways a tool's shell runs.
const struct {
  const char* name;
  bool sandbox;
} kShells[] = {{"in the sandbox", true}, {"without a sandbox", false}};

// The model's `git add -A` is stopped with the front end while it holds the
// index lock (its clean filter waits): git gets the TERM and takes its lock
// away before anything is killed, in the shell's sandbox as without one, as
// it does when the user's own shell is stopped. A sandbox ends as soon as
// the program it started has, and kills the rest of it then: the shell,
// ended by the same TERM, must not take git with it. git is held stopped
// from before the signal, as a busy machine may leave it unscheduled, and
// goes on only once whatever would kill it first has had its chance: the
// shell has ended, and with a sandbox, its bwrap is held or its sandbox
// gone.
TEST(FrontEndSignal, AToolsGitStoppedWithTheFrontEndLeavesNoIndexLock) {
  int round = 100;
  for (const auto& front_end : kFrontEnds) {
    for (const int sig : {SIGTERM, SIGHUP}) {
      for (const auto& shell : kShells) {
        SCOPED_TRACE(fmt::format("{} {} {}", front_end.name, ::sigabbrev_np(sig), shell.name));
        IsolatedGateway gateway;
        const fs::path ws = gateway.root() / "repo";
        // What the filter names lies in the repository's own folder, the
        // part of /tmp a sandbox shows.
        const fs::path git_dir = ws / ".git";
        const fs::path mark = git_dir / "filter-waits";
        fs::create_directories(ws);
        test_git::run(ws, {"init", "-q", "-b", "main"});
        const std::string waiting = own_wait(git_dir, round++);
        const fs::path filter = git_dir / "wait-filter";
        write(filter, "#!/bin/sh\n" + waiting_script(mark, waiting) + "\n");
        fs::permissions(filter, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        test_git::run(ws, {"config", "filter.wait.clean", filter.string()});
        write(ws / ".gitattributes", "* filter=wait\n");
        write(ws / "notes.txt", "notes\n");
        trust(gateway, ws);
        gateway.start(agent_test::replies_script({bash_call("git add -A", shell.sandbox), agent_test::text_reply("Done.")}));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        // git, held stopped until the shell has ended, then has a grace far
        // longer than a busy machine takes to let it run its handler.
        auto env = with_grace(kGitGrace);
        env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
        auto started = start_until(gateway.tarvik_command(TARVIK_EXE, front_end.args, ws, env),
                                   front_end.typed, [&] {
                                     return fs::exists(mark) && !testing_support::live_processes_with(waiting).empty();
                                   });
        ASSERT_TRUE(started.engine);
        ASSERT_TRUE(started.ready) << "git add did not reach the filter";
        ASSERT_TRUE(fs::exists(git_dir / "index.lock")) << "git add holds no lock while its filter runs";
        // The filter's parent is git, git's the shell; in a sandbox, the
        // shell's is the sandbox's first process and that one's bwrap.
        const auto filters = testing_support::live_processes_with(waiting);
        ASSERT_EQ(filters.size(), 1u);
        const pid_t git = parent_of(filters[0]);
        ASSERT_TRUE(command_line(git).starts_with(std::string("git\0add", 7))) << command_line(git);
        const pid_t sh = parent_of(git);
        const pid_t first = parent_of(sh);
        const pid_t bwrap = parent_of(first);
        // Where bwrap is missing the shell's sandbox is another one.
        const bool in_bwrap = command_line(bwrap).starts_with("bwrap");
        EXPECT_EQ(in_bwrap, shell.sandbox && bwrap_installed());

        ASSERT_EQ(::kill(git, SIGSTOP), 0);
        ASSERT_TRUE(testing_support::poll_until([&] { return process_state(git).value_or(ProcessState{}).state == 'T'; }));
        signal_and_check(*started.engine, sig, waiting, [&] {
          EXPECT_TRUE(testing_support::poll_until([&] {
            if (!ended(sh)) return false;
            return !in_bwrap || ended(first) || process_state(bwrap).value_or(ProcessState{}).state == 'T';
          }));
          ::kill(git, SIGCONT);
        });

        const bool lock_left = fs::exists(git_dir / "index.lock");
        EXPECT_FALSE(lock_left);
        // The user's own git goes on where the front end stopped.
        if (!lock_left) test_git::run(ws, {"-c", "filter.wait.clean=cat", "add", "-A"});
      }
    }
  }
}

// A stopped front end ends as soon as its command has, rather than after
// the whole grace the command is given. The grace is lengthened to far
// more than a busy machine makes a stop take (its being in force is shown
// by the stop of a member that ignores TERM below, which takes it whole).
TEST(FrontEndSignal, AFrontEndEndsOnceItsCommandHasRatherThanAfterTheGrace) {
  constexpr std::chrono::seconds kGrace{30};
  int round = 200;
  for (const auto& front_end : kFrontEnds) {
    SCOPED_TRACE(front_end.name);
    IsolatedGateway gateway;
    const fs::path ws = gateway.root() / "ws";
    const fs::path mark = ws / "command-waits";
    fs::create_directories(ws);
    const std::string waiting = own_wait(ws, round++);
    const std::string command = waiting_script(mark, waiting);
    trust(gateway, ws);
    gateway.start(agent_test::replies_script({bash_call(command, true), agent_test::text_reply("Done.")}));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    auto started = start_until(gateway.tarvik_command(TARVIK_EXE, front_end.args, ws, with_grace(kGrace)),
                               front_end.typed, [&] {
                                 return fs::exists(mark) && !testing_support::live_processes_with(waiting).empty();
                               });
    ASSERT_TRUE(started.engine);
    ASSERT_TRUE(started.ready) << "the command did not start";
    const auto took = signal_and_check(*started.engine, SIGTERM, waiting);
    EXPECT_LT(took, kGrace / 2) << "a command that ended at once held the front end for the grace: " << seconds(took)
                                << " s";
  }
}

// A command whose shell waits on a member that ignores TERM: the watcher
// passes the TERM on, the shell ends, and only the kill at the grace's end
// ends the member.
std::string term_ignoring_member(const fs::path& mark, const std::string& wait) {
  return fmt::format("(trap '' TERM; echo $$ > '{}'; exec tail -f '{}' > /dev/null) & wait", mark.string(), wait);
}

// The protocol front ends, told to start a turn by their first line.
const FrontEnd kProtocolFrontEnds[] = {
    {"headless", {"--headless", "--permission-mode", "danger-full-access"},
     json{{"type", "submit_prompt"}, {"text", "go"}}.dump() + "\n"},
    {"ACP", {"--acp", "--permission-mode", "danger-full-access"},
     json{{"id", 1}, {"method", "prompt"}, {"params", {{"text", "go"}}}}.dump() + "\n"},
};

// The running processes a test's command started, found by its own file.
std::vector<pid_t> started_by(const std::string& waiting) { return testing_support::live_processes_with(waiting); }

bool all_ended(const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return ended(pid); });
}

TEST(FrontEndSignal, AMemberThatIgnoresTermDoesNotOutliveAProtocolFrontEnd) {
  int round = 300;
  for (const auto& front_end : kProtocolFrontEnds) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
      for (const auto& shell : kShells) {
        SCOPED_TRACE(fmt::format("{} {} {}", front_end.name, ::sigabbrev_np(sig), shell.name));
        IsolatedGateway gateway;
        const fs::path ws = gateway.root() / "ws";
        const fs::path mark = ws / "member-waits";
        fs::create_directories(ws);
        const std::string waiting = own_wait(ws, round++);
        trust(gateway, ws);
        gateway.start(agent_test::replies_script(
            {bash_call(term_ignoring_member(mark, waiting), shell.sandbox), agent_test::text_reply("Done.")}));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        auto started = start_until(gateway.tarvik_command(TARVIK_EXE, front_end.args, ws), front_end.typed,
                                   [&] { return fs::exists(mark) && !started_by(waiting).empty(); });
        ASSERT_TRUE(started.engine);
        ASSERT_TRUE(started.ready) << "the command did not start";
        const auto members = started_by(waiting);
        signal_and_check(*started.engine, sig, waiting);
        EXPECT_TRUE(testing_support::poll_until([&] { return all_ended(members); }))
            << "the member that ignores TERM outlived the front end";
        for (const pid_t pid : members) ::kill(pid, SIGKILL);
      }
    }
  }
}

// However many processes the machine runs, a stop takes about its grace:
// the grace is the clock's, and waiting for the command reads no list of
// every process on the machine at each step. `prompt` without the sandbox,
// so the command's processes are the machine's own. The grace is long
// enough that what a busy machine adds to the stop is small beside it.
TEST(FrontEndSignal, AStopTakesAboutItsGraceWithThousandsOfProcessesOnTheMachine) {
  constexpr std::chrono::seconds kGrace{10};
  IsolatedGateway gateway;
  const fs::path ws = gateway.root() / "ws";
  const fs::path mark = ws / "member-waits";
  fs::create_directories(ws);
  const std::string waiting = own_wait(ws, 400);
  trust(gateway, ws);
  gateway.start(agent_test::replies_script(
      {bash_call(term_ignoring_member(mark, waiting), false), agent_test::text_reply("Done.")}));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  testing_support::IdleGroup idle(IDLE_FORKER_EXE, 2000);
  ASSERT_TRUE(idle.ready()) << idle.failure();

  auto started = start_until(gateway.tarvik_command(TARVIK_EXE, {"prompt", "go"}, ws, with_grace(kGrace)), std::nullopt,
                             [&] { return fs::exists(mark) && !started_by(waiting).empty(); });
  ASSERT_TRUE(started.engine);
  ASSERT_TRUE(started.ready) << "the command did not start";
  const auto members = started_by(waiting);
  const auto took = signal_and_check(*started.engine, SIGTERM, waiting);
  EXPECT_TRUE(testing_support::poll_until([&] { return all_ended(members); }));
  for (const pid_t pid : members) ::kill(pid, SIGKILL);
  // The member is killed when the grace ends; a stop that counted its
  // grace in steps, each reading every process, took ten times as long.
  EXPECT_GE(took, kGrace) << "the member was killed before its grace ended";
  EXPECT_LT(took, 2 * kGrace) << "the front end took " << seconds(took) << " s";
}

// A cancel or a time limit under a protocol front end stops the command as
// a signal does: the member that ignores TERM is killed when the grace
// ends, not graces later. The grace is lengthened to far more than a busy
// machine adds to a stop, so a stop that gave the member several graces
// stands out however slowly the machine runs.
TEST(FrontEndSignal, ACancelledOrTimedOutCommandsMemberEndsWithTheGrace) {
  constexpr std::chrono::seconds kGrace{8};
  struct Stop {
    const char* name;
    std::optional<std::string> cancel_line;  // none: the command's time limit
  };
  const Stop headless_stops[] = {{"cancel", json{{"type", "cancel_agent"}}.dump() + "\n"}, {"time limit", std::nullopt}};
  const Stop acp_stops[] = {{"cancel", json{{"id", 2}, {"method", "cancel"}}.dump() + "\n"}, {"time limit", std::nullopt}};
  // Far longer than a busy machine takes to start the command, so the
  // member is there before the limit.
  constexpr int kTimeLimitMs = 10000;
  int round = 500;
  for (const auto& front_end : kProtocolFrontEnds) {
    const auto& stops = std::string(front_end.name) == "headless" ? headless_stops : acp_stops;
    for (const auto& stop : stops) {
      SCOPED_TRACE(fmt::format("{} {}", front_end.name, stop.name));
      IsolatedGateway gateway;
      const fs::path ws = gateway.root() / "ws";
      const fs::path mark = ws / "member-waits";
      fs::create_directories(ws);
      const std::string waiting = own_wait(ws, round++);
      trust(gateway, ws);
      json input = {{"command", term_ignoring_member(mark, waiting)}};
      if (!stop.cancel_line) input["timeout"] = kTimeLimitMs;
      const std::string call =
          json{{"kind", "turn"},
               {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "bash"}, {"input", input.dump()}}}}}
              .dump();
      gateway.start(agent_test::replies_script({call, agent_test::text_reply("Done."), agent_test::text_reply("Done.")}));
      ASSERT_FALSE(::testing::Test::HasFatalFailure());

      auto started = start_until(gateway.tarvik_command(TARVIK_EXE, front_end.args, ws, with_grace(kGrace)),
                                 front_end.typed, [&] { return fs::exists(mark) && !started_by(waiting).empty(); });
      const auto member_seen = std::chrono::steady_clock::now();
      ASSERT_TRUE(started.engine);
      ASSERT_TRUE(started.ready) << "the command did not start";
      const auto members = started_by(waiting);
      auto from = member_seen;
      if (stop.cancel_line) {
        from = std::chrono::steady_clock::now();
        ASSERT_TRUE(started.engine->write_all(*stop.cancel_line, 5s));
      }
      EXPECT_TRUE(testing_support::poll_until([&] {
        (void)started.engine->read_some(std::chrono::milliseconds(1));
        return all_ended(members);
      })) << "the member outlived its stop";
      const auto lived = std::chrono::steady_clock::now() - from;
      for (const pid_t pid : members) ::kill(pid, SIGKILL);
      // A stop that gave the member more took four graces and more after
      // its limit; with a grace this long, a busy machine's delays stay far
      // short of that.
      const std::chrono::milliseconds limit{stop.cancel_line ? 0 : kTimeLimitMs};
      if (stop.cancel_line) {
        EXPECT_GE(lived, kGrace) << "the member was killed before its grace ended";
      }
      EXPECT_LT(lived, limit + kGrace * 5 / 2) << "the member lived " << seconds(lived) << " s";
      started.engine->close_stdin();
      started.engine->kill_group(SIGKILL);
    }
  }
}

}  // namespace
