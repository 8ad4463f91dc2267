// A command-line front end (the REPL, `prompt`, `agent run`) ended by a
// termination signal first ends the programs it runs, as headless and ACP
// mode do: the engine's hooks, git and git's own hooks. Through the built
// executable, with the stand-in gateway as the model; each program waits
// until it is stopped, found by a file of its own that no other process names.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
#include "poll.hpp"
#include "process_table.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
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

// A file of this test's own, which the waiting program names: no other
// process has it on its command line.
std::string own_wait(const fs::path& root, int round) {
  const fs::path file = root / fmt::format("waits-{}-{}", ::getpid(), round);
  write(file, "");
  return file.string();
}

// A script that says it started and then waits until it is ended (it
// follows a file nothing writes), as a program does that the front end is
// still waiting on when the signal comes.
std::string waiting_script(const fs::path& mark, const std::string& wait) {
  return fmt::format("echo $$ > '{}'; exec tail -f '{}'", mark.string(), wait);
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
void signal_and_check(support::Child& engine, int sig, const std::string& waiting) {
  ASSERT_EQ(::kill(engine.pid(), sig), 0);
  const auto status = engine.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status) << "the front end did not end";
  EXPECT_EQ(status->signal, std::optional<int>(sig));
  EXPECT_TRUE(testing_support::poll_until([&] { return testing_support::live_processes_with(waiting).empty(); }))
      << "a program outlived the front end";
  for (const pid_t pid : testing_support::live_processes_with(waiting)) ::kill(pid, SIGKILL);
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

    const auto command = gateway.tarvik_command(
        TARVIK_EXE, {"--notui"}, ws,
        {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "Test"}, {"GIT_AUTHOR_EMAIL", "test@example.com"},
         {"GIT_COMMITTER_NAME", "Test"}, {"GIT_COMMITTER_EMAIL", "test@example.com"}});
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

}  // namespace
