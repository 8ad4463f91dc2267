// A tool's command that stops its own watcher (`kill -STOP $PPID`) or its
// whole group (`kill -STOP 0`) still ends at its time limit and at a cancel,
// under every front end, in the sandbox as without one: the engine kills
// what the watcher cannot, and nothing of the command is left, stopped or
// running. A hook's program in a session of its own ends with a stopped
// front end too. Through the built executable, with the stand-in gateway
// as the model.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "poll.hpp"
#include "process_table.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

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

// A file of this test's own that the command's members follow: they, and
// the shell and watcher whose command names it, are found by it wherever
// they run; no other process names it.
std::string own_wait(const fs::path& root, int round) {
  const fs::path file = root / fmt::format("follows-{}-{}", ::getpid(), round);
  write(file, "");
  return file.string();
}

char state_of(pid_t pid) {
  const auto stat = testing_support::process_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return 0;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
}

// Ends whatever a failed row left, stopped or not.
void end_all(const std::string& wait) {
  for (const pid_t pid : testing_support::live_processes_with(wait)) {
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
  }
}

struct FrontEnd {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> typed;
  std::optional<std::string> cancel;  // the line that cancels the turn, where there is one
};

const FrontEnd kFrontEnds[] = {
    {"prompt", {"prompt", "go"}, std::nullopt, std::nullopt},
    {"agent run", {"agent", "run", "go"}, std::nullopt, std::nullopt},
    {"the REPL", {"--notui"}, "go\n", std::nullopt},
    {"headless", {"--headless", "--permission-mode", "danger-full-access"},
     json{{"type", "submit_prompt"}, {"text", "go"}}.dump() + "\n", json{{"type", "cancel_agent"}}.dump() + "\n"},
    {"ACP", {"--acp", "--permission-mode", "danger-full-access"},
     json{{"id", 1}, {"method", "prompt"}, {"params", {{"text", "go"}}}}.dump() + "\n",
     json{{"id", 2}, {"method", "cancel"}}.dump() + "\n"},
};

std::string bash_call(const std::string& command, bool sandbox, std::optional<int> timeout_ms) {
  json input = {{"command", command}};
  if (!sandbox) input["dangerouslyDisableSandbox"] = true;
  if (timeout_ms) input["timeout"] = *timeout_ms;
  return json{{"kind", "turn"},
              {"content", {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "bash"}, {"input", input.dump()}}}}}
      .dump();
}

// The model's command starts a member, says so, and stops its watcher or
// its whole group. Under a time limit of 2 s or a cancel, the call ends
// within the limit, the grace and the watcher's bound (about 3 s; before,
// never), and every process of the command is gone. One test a front end:
// each row starts the engine anew, and on a core shared with busy loops
// the rows of every front end together take longer than a test may.
class StoppedWatcherUnder : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StoppedWatcherUnder, ATimeLimitOrACancelEndsACommandThatStopsItsWatcher) {
  const struct {
    const char* name;
    const char* stop;
  } stops[] = {{"kill -STOP 0", "kill -STOP 0"}, {"kill -STOP $PPID", "kill -STOP $PPID"}};
  int round = 0;
  {
    const FrontEnd& front_end = kFrontEnds[GetParam()];
    for (const bool cancel : {false, true}) {
      if (cancel && !front_end.cancel) continue;
      for (const auto& stop : stops) {
        for (const bool sandbox : {true, false}) {
          SCOPED_TRACE(fmt::format("{}, {}, {}, {}", front_end.name, cancel ? "cancel" : "time limit", stop.name,
                                   sandbox ? "in the sandbox" : "without a sandbox"));
          // A machine that starves the front end may reach a short time
          // limit before the row has seen the command's member run: the
          // row is run again with the limit doubled.
          for (int limit_ms = 2000;; limit_ms *= 2) {
            IsolatedGateway gateway;
            const fs::path ws = gateway.root() / "ws";
            const fs::path mark = ws / "member-started";
            fs::create_directories(ws);
            const std::string wait = own_wait(ws, round++);
            trust(gateway, ws);
            const std::string command =
                fmt::format("tail -f '{}' >/dev/null & echo $! > '{}'; {}; sleep 100", wait, mark.string(), stop.stop);
            const auto limit = cancel ? std::nullopt : std::optional(limit_ms);
            gateway.start(agent_test::replies_script(
                {bash_call(command, sandbox, limit), agent_test::text_reply("Done."), agent_test::text_reply("Done.")}));
            ASSERT_FALSE(::testing::Test::HasFatalFailure());

            auto spawned =
                support::Child::spawn(gateway.tarvik_command(TARVIK_EXE, front_end.args, ws),
                                      front_end.typed ? support::ChildInput::pipe : support::ChildInput::null);
            ASSERT_TRUE(spawned) << spawned.error().message;
            support::Child& engine = *spawned;
            if (front_end.typed) {
              ASSERT_TRUE(engine.write_all(*front_end.typed, 5s));
            }
            std::string out;
            const auto read = [&] {
              if (auto got = engine.read_some(std::chrono::milliseconds(1))) out += got->out;
            };
            const auto member_runs = [&] {
              return fs::exists(mark) && !testing_support::live_processes_with(wait).empty();
            };
            const bool started = testing_support::poll_until([&] {
              read();
              return member_runs() || (!cancel && out.find("Done.") != std::string::npos);
            }) && member_runs();
            if (!started && !cancel && limit_ms < 32000) {
              engine.close_stdin();
              engine.kill_group(SIGKILL);
              end_all(wait);
              continue;
            }
            const auto seen = std::chrono::steady_clock::now();
            if (!started) end_all(wait);
            ASSERT_TRUE(started) << "the command did not start";
            auto from = seen;
            if (cancel) {
              // The stop has taken hold before the cancel comes, where it
              // stops anything (a sandbox's first process ignores it).
              (void)testing_support::poll_until(
                  [&] {
                    const auto pids = testing_support::live_processes_with(wait);
                    return std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return state_of(pid) == 'T'; });
                  },
                  2s);
              from = std::chrono::steady_clock::now();
              ASSERT_TRUE(engine.write_all(*front_end.cancel, 5s));
            }
            const bool gone = testing_support::poll_until(
                [&] {
                  read();
                  return testing_support::live_processes_with(wait).empty();
                },
                30s);
            const auto took = std::chrono::steady_clock::now() - from;
            end_all(wait);
            EXPECT_TRUE(gone) << "the command outlived its stop, its watcher stopped";
            // Before, it never ended; the bound leaves a machine whose core
            // is shared with a dozen busy loops its seconds.
            const auto allowed = (cancel ? 0ms : std::chrono::milliseconds(limit_ms)) + support::kCommandStopGrace + 20s;
            EXPECT_LT(took, allowed) << std::chrono::duration<double>(took).count() << " s";
            // The call is over and the turn goes on: the model's next reply
            // reaches the user.
            if (!cancel) {
              EXPECT_TRUE(testing_support::poll_until([&] {
                read();
                return out.find("Done.") != std::string::npos;
              })) << out;
            }
            engine.close_stdin();
            engine.kill_group(SIGKILL);
            break;
          }
        }
      }
    }
  }
}

std::string front_end_name(const ::testing::TestParamInfo<std::size_t>& info) {
  static const char* const kNames[] = {"Prompt", "AgentRun", "Repl", "Headless", "Acp"};
  static_assert(std::size(kNames) == std::size(kFrontEnds));
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryFrontEnd, StoppedWatcherUnder, ::testing::Range<std::size_t>(0, std::size(kFrontEnds)),
                         front_end_name);

// A hook's program that starts a session of its own and ignores TERM ends
// with a front end stopped by a signal, as a tool's command's does: before,
// only the hook's group was ended, and it ran on.
TEST(StoppedWatcher, AHooksProgramInASessionOfItsOwnEndsWithTheFrontEnd) {
  IsolatedGateway gateway;
  const fs::path ws = gateway.root() / "ws";
  const fs::path mark = gateway.root() / "hook-started";
  fs::create_directories(ws);
  const std::string wait = own_wait(gateway.root(), 900);
  write(ws / "notes.txt", "notes\n");
  trust(gateway, ws);
  const std::string hook = fmt::format(
      "setsid sh -c \"trap '' TERM; exec tail -f '{}'\" >/dev/null 2>&1 & echo $! > '{}'; exec tail -f '{}' >/dev/null",
      wait, mark.string(), wait);
  write(gateway.home() / ".tarvik" / "settings.json", json{{"hooks", {{"PreToolUse", {hook}}}}}.dump());
  const json read = {{"kind", "turn"},
                     {"content",
                      {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_file"},
                        {"input", json{{"path", "notes.txt"}}.dump()}}}}};
  gateway.start(agent_test::replies_script({read.dump(), agent_test::text_reply("Done.")}));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  auto spawned = support::Child::spawn(gateway.tarvik_command(TARVIK_EXE, {"prompt", "look"}, ws),
                                       support::ChildInput::null);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const bool started = testing_support::poll_until([&] {
    (void)spawned->read_some(std::chrono::milliseconds(1));
    return fs::exists(mark) && testing_support::live_processes_with(wait).size() >= 2;
  });
  if (!started) end_all(wait);
  ASSERT_TRUE(started) << "the hook did not start";
  ASSERT_EQ(::kill(spawned->pid(), SIGTERM), 0);
  const auto status = spawned->wait_for(60s);
  ASSERT_TRUE(status) << "the front end did not end";
  EXPECT_EQ(status->signal, std::optional<int>(SIGTERM));
  const bool gone = testing_support::poll_until([&] { return testing_support::live_processes_with(wait).empty(); }, 10s);
  end_all(wait);
  EXPECT_TRUE(gone) << "the hook's program in a session of its own outlived the front end";
}

}  // namespace
