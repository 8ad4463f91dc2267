#include "orchestrator/worker_shell.hpp"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "support/files.hpp"
#include "worker_test_support.hpp"
#include "poll.hpp"

namespace orchestrator::worker {
namespace {

using nlohmann::json;
using worker_test::LinkedChannel;
using worker_test::only;
using worker_test::seconds_since;

const std::filesystem::path kCwd = std::filesystem::temp_directory_path();

// `bash -l` reads the user's start-up files; a private HOME keeps whatever
// the machine's user has there from slowing or changing the commands.
class WorkerShell : public testing::Test {
 protected:
  WorkerShell() { env.set("HOME", home.path().string()); }
  support::TempDir home = support::TempDir::create("worker-shell-home").value();
  testing_support::EnvScope env;
};

TEST_F(WorkerShell, LinesSendTheOutputSoFarAndTheReportIsTrimmed) {
  LinkedChannel channel;
  // The pause puts the last lines past the update interval. They come in
  // one write (bash's own printf writes line by line, and a busy machine
  // may read between the two) so they make one update.
  auto result = execute_streaming_shell("bash", json{{"command", "printf 'a\\n'; sleep 0.3; env printf 'b\\nc\\n'"}}, kCwd,
                                        channel.link, "call-7");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, R"({"interrupted":false,"returnCodeInterpretation":"exit_code:0","stderr":"","stdout":"a\nb\nc"})");
  const auto updates = only<events::ToolCallUpdate>(channel.drain());
  // "b" and "c" may reach the reader apart on a busy machine, which can
  // add an update between them; the first and the last are fixed.
  ASSERT_GE(updates.size(), 2u);
  ASSERT_LE(updates.size(), 3u);
  EXPECT_EQ(updates.front().output, "a\n");
  EXPECT_EQ(updates.back().output, "a\nb\nc\n");
  for (const auto& update : updates) {
    EXPECT_EQ(update.agent_id, "agent-1");
    EXPECT_EQ(update.call_id, "call-7");
    EXPECT_TRUE(std::string_view("a\nb\nc\n").starts_with(update.output)) << update.output;
  }
}

// A command that prints many lines: updates are spaced out and carry at
// most the tail of the output, starting on a character, so what reaches
// the front end stays small however long the output grows; the last one
// ends with the last line, and the tool's result keeps everything.
TEST_F(WorkerShell, ManyLinesSendFewBoundedUpdates) {
  LinkedChannel channel;
  const auto start = std::chrono::steady_clock::now();
  // 40,000 lines of "é€x", 280 kB: the tail cut lands inside characters.
  auto result = execute_streaming_shell(
      "bash", json{{"command", "for i in $(seq 1 8); do yes 'é€x' | head -n 5000; sleep 0.05; done"}}, kCwd,
      channel.link, "id");
  const double elapsed = seconds_since(start);
  ASSERT_TRUE(result) << result.error().message;
  std::string whole = json::parse(*result)["stdout"].get<std::string>() + "\n";
  ASSERT_EQ(whole.size(), 40000u * 7);
  const auto updates = only<events::ToolCallUpdate>(channel.drain());
  ASSERT_FALSE(updates.empty());
  EXPECT_LE(updates.size(), static_cast<std::size_t>(elapsed * 10) + 2) << elapsed;
  std::size_t sent = 0;
  for (const auto& update : updates) {
    sent += update.output.size();
    EXPECT_LE(update.output.size(), kShellUpdateTailBytes);
    EXPECT_TRUE(update.output.starts_with("é") || update.output.starts_with("€") || update.output.starts_with("x") ||
                update.output.starts_with("\n"))
        << update.output.substr(0, 8);
  }
  EXPECT_TRUE(whole.ends_with(updates.back().output));
  EXPECT_GE(updates.back().output.size(), kShellUpdateTailBytes - 3);
  EXPECT_LE(sent, updates.size() * kShellUpdateTailBytes);
}

TEST(WorkerShellTail, CutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string tail;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "def"},
      {"a\xC3\xA9" "b", 2, "b"},        // would start inside é
      {"a\xE2\x82\xAC" "b", 3, "b"},    // inside €
      {"a\xE2\x82\xAC" "b", 4, "\xE2\x82\xAC" "b"},
      {"\x80\x80\x80\x80\x80z", 5, "\x80z"},  // ill-formed: never more than three steps
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_tail(c.text, c.max), c.tail) << c.text;
}

TEST_F(WorkerShell, ReportsAndErrorsByInput) {
  struct Case {
    const char* name;
    std::string tool;
    json input;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"non-zero exit is a success", "bash", json{{"command", "echo out; echo err >&2; exit 3"}}, true,
       R"({"interrupted":false,"returnCodeInterpretation":"exit_code:3","stderr":"err","stdout":"out"})"},
      {"ended by a signal", "Bash", json{{"command", "kill -9 $$"}}, true,
       R"({"interrupted":false,"returnCodeInterpretation":"exit_code:-1","stderr":"","stdout":""})"},
      {"a last line without a newline", "bash", json{{"command", "printf 'x\\ny'"}}, true,
       R"({"interrupted":false,"returnCodeInterpretation":"exit_code:0","stderr":"","stdout":"x\ny"})"},
      {"workdir", "bash", json{{"command", "pwd"}, {"workdir", "/"}}, true,
       R"({"interrupted":false,"returnCodeInterpretation":"exit_code:0","stderr":"","stdout":"/"})"},
      {"a workdir that is not text ignores cwd", "bash", json{{"command", "test \"$PWD\" != /"}, {"workdir", 3}, {"cwd", "/"}},
       true, R"({"interrupted":false,"returnCodeInterpretation":"exit_code:0","stderr":"","stdout":""})"},
      {"no command", "bash", json{{"cmd", "ls"}}, false, "No command provided."},
      {"empty command", "bash", json{{"command", ""}}, false, "No command provided."},
      {"command not text", "bash", json{{"command", 5}}, false, "No command provided."},
      {"input not an object", "bash", json("ls"), false, "No command provided."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedChannel channel;
    auto result = execute_streaming_shell(c.tool, c.input, kCwd, channel.link, "id");
    ASSERT_EQ(result.has_value(), c.ok) << (result ? *result : result.error().message);
    EXPECT_EQ(result ? *result : result.error().message, c.text);
  }
}

TEST_F(WorkerShell, AFloodOnStandardErrorDoesNotStallTheCommand) {
  LinkedChannel channel;
  const auto start = std::chrono::steady_clock::now();
  auto result = execute_streaming_shell(
      "bash", json{{"command", "head -c 204800 /dev/zero | tr '\\0' x >&2; echo done"}, {"timeout", 120000}}, kCwd,
      channel.link, "id");
  // A stalled command would run into its two-minute limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
  ASSERT_TRUE(result) << result.error().message;
  const auto report = json::parse(*result);
  EXPECT_EQ(report["stdout"], "done");
  EXPECT_EQ(report["stderr"].get<std::string>().size(), 204800u);
}

TEST_F(WorkerShell, ABackgroundJobHoldingTheOutputDoesNotHoldTheCall) {
  LinkedChannel channel;
  const auto start = std::chrono::steady_clock::now();
  auto result = execute_streaming_shell("bash", json{{"command", "sleep 999 & echo $!"}}, kCwd, channel.link, "id");
  // Not the job's 999 s, nor the default two-minute limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
  ASSERT_TRUE(result) << result.error().message;
  const auto report = json::parse(*result);
  const int pid = std::stoi(report["stdout"].get<std::string>());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  EXPECT_EQ(report["returnCodeInterpretation"], "exit_code:0");
}

TEST_F(WorkerShell, TheTimeLimitStopsTheWholeProcessGroup) {
  LinkedChannel channel;
  const auto start = std::chrono::steady_clock::now();
  // The subshell's sleep keeps both pipes open; signalling bash alone would
  // leave the call waiting for it.
  // The limit must cover bash's start and its first line on a loaded
  // machine; the sleep it stops is far longer than either.
  auto result = execute_streaming_shell("bash", json{{"command", "echo started; (trap '' TERM; sleep 999) ; echo never"},
                                                     {"timeout", 5000}},
                                        kCwd, channel.link, "id");
  EXPECT_LT(seconds_since(start), 120.0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Command timed out after 5000ms. Partial output:\nstarted\n");
}

TEST_F(WorkerShell, CancelStopsARunningCommand) {
  LinkedChannel channel;
  // Cancels once the first line has been shown, so the partial output is
  // known however slowly the command starts.
  std::thread canceller([&] {
    const auto give_up = std::chrono::steady_clock::now() + testing_support::kPollLimit;
    while (std::chrono::steady_clock::now() < give_up) {
      auto got = channel.rx.recv_for(std::chrono::milliseconds(50));
      if (got.status == support::RecvStatus::Closed) break;
      if (got.status != support::RecvStatus::Received) continue;
      const auto* update = std::get_if<events::ToolCallUpdate>(&*got.value);
      if (update && update->output.find('a') != std::string::npos) break;
    }
    channel.link.cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = execute_streaming_shell("bash", json{{"command", "echo a; sleep 999"}}, kCwd, channel.link, "id");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Command cancelled. Partial output:\na\n");
}

// Gone, or a zombie its new parent has not reaped yet.
bool stopped_within(pid_t pid, std::chrono::seconds limit) {
  return testing_support::poll_until(
      [pid] {
        auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat || !*stat) return true;
        const auto close = (*stat)->rfind(')');
        return close == std::string::npos || (*stat)->size() <= close + 2 || (*stat)->at(close + 2) == 'Z';
      },
      limit);
}

// The watcher killed on its own (the OOM killer, a stray kill): the
// command's end is unknown, so the call fails rather than reporting the
// watcher's signal as the command's "exit_code:-1", and nothing the command
// started runs on.
TEST_F(WorkerShell, AKilledWatcherFailsTheCallAndLeavesNothingRunning) {
  LinkedChannel channel;
  pid_t command = 0;
  pid_t job = 0;
  std::thread killer([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      auto got = channel.rx.recv_for(std::chrono::milliseconds(50));
      if (got.status == support::RecvStatus::Closed) break;
      if (got.status != support::RecvStatus::Received) continue;
      const auto* update = std::get_if<events::ToolCallUpdate>(&*got.value);
      if (update == nullptr || update->output.find('\n') == std::string::npos) continue;
      pid_t watcher = 0;
      std::istringstream(update->output) >> watcher >> command >> job;
      if (watcher > 0) ::kill(watcher, SIGKILL);
      break;
    }
  });
  auto result = execute_streaming_shell("bash", json{{"command", "sleep 100 & echo $PPID $$ $!; sleep 100; true"}},
                                        kCwd, channel.link, "id");
  killer.join();
  ASSERT_GT(job, 0);
  ASSERT_FALSE(result) << *result;
  EXPECT_EQ(result.error().message.rfind("The command was stopped with its process group and session: its watcher ended "
                                         "unexpectedly (signal: 9 (SIGKILL)). Partial output:\n",
                                         0),
            0u)
      << result.error().message;
  EXPECT_TRUE(stopped_within(command, std::chrono::seconds(30)));
  EXPECT_TRUE(stopped_within(job, std::chrono::seconds(30)));
}

TEST_F(WorkerShell, AMissingProgramCannotBeSpawned) {
  LinkedChannel channel;
  auto result = execute_streaming_shell("PowerShell", json{{"command", "Get-Date"}}, kCwd, channel.link, "id");
  if (result) GTEST_SKIP() << "pwsh is installed";
  EXPECT_EQ(result.error().message.rfind("Failed to spawn pwsh: ", 0), 0u) << result.error().message;
}

}  // namespace
}  // namespace orchestrator::worker
