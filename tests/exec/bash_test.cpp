#include "exec/bash.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "run_unprivileged.hpp"
#include "start_allowance.hpp"
#include "agent_test_support.hpp"
#include "config/execution_context.hpp"
#include "exec/sandbox.hpp"
#include "support/files.hpp"
#include "support/output_capture.hpp"
#include "support/process.hpp"
#include "poll.hpp"
#include "process_table.hpp"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::EnvScope;

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool process_running(pid_t pid) {
  auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat || !*stat) return false;
  const auto close = (*stat)->rfind(')');
  return close != std::string::npos && (*stat)->size() > close + 2 && (*stat)->at(close + 2) != 'Z';
}

bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (process_running(pid)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A background job runs in the group its launcher made; stopping the group
// also stops what the job's shell started.
void kill_job(pid_t pid) {
  const pid_t group = ::getpgid(pid);
  if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
}

pid_t read_pid(const fs::path& file) {
  auto text = support::read_file(file);
  if (!text || !*text) return 0;
  // The shell creates the file before it writes the number: an empty or
  // half-written file reads as "not yet".
  const std::string& digits = **text;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end == digits.data() || end == digits.data() + digits.size() || *end != '\n') return 0;
  return pid;
}

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

SandboxStatus sandbox_off() {
  SandboxStatus s;
  s.requested.enabled = false;
  s.filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
  return s;
}

BashCommandInput command(std::string line, std::optional<std::uint64_t> timeout = std::nullopt) {
  BashCommandInput in;
  in.command = std::move(line);
  in.timeout = timeout;
  return in;
}

struct BashTest : ::testing::Test {
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-bash-test");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    fs::create_directories(home());
    // Only this test's configuration is read, never the user's.
    env.set("TARVIK_CONFIG_HOME", home().string());
  }
  fs::path cwd() const { return dir->path(); }
  fs::path home() const { return dir->path() / "home"; }

  BashCommandOutput run(const BashCommandInput& in) {
    auto out = execute_bash_foreground(in, cwd(), sandbox_off());
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : BashCommandOutput{};
  }
  // Through the tool's entry, with this test's directory as the workspace.
  BashCommandOutput execute(BashCommandInput in) {
    auto guard = enter_hosted_execution_context({cwd(), home(), {}, std::nullopt});
    auto out = execute_bash(std::move(in));
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : BashCommandOutput{};
  }

  std::optional<support::TempDir> dir;
  EnvScope env;
};

TEST_F(BashTest, FinishedRunWritesAllFifteenKeysInOrder) {
  const auto out = run(command("printf 'a\\nb'"));
  EXPECT_EQ(render_bash_output(out), R"({
  "stdout": "a\nb",
  "stderr": "",
  "rawOutputPath": null,
  "interrupted": false,
  "isImage": null,
  "backgroundTaskId": null,
  "backgroundedByUser": null,
  "assistantAutoBackgrounded": null,
  "dangerouslyDisableSandbox": null,
  "returnCodeInterpretation": null,
  "noOutputExpected": false,
  "structuredContent": null,
  "persistedOutputPath": null,
  "persistedOutputSize": null,
  "sandboxStatus": {
    "enabled": false,
    "requested": {
      "enabled": false,
      "namespace_restrictions": true,
      "network_isolation": false,
      "filesystem_mode": "workspace-only",
      "allowed_mounts": []
    },
    "supported": false,
    "active": false,
    "namespace_supported": false,
    "namespace_active": false,
    "network_supported": false,
    "network_active": false,
    "filesystem_mode": "workspace-only",
    "filesystem_active": false,
    "allowed_mounts": [],
    "in_container": false,
    "container_markers": [],
    "fallback_reason": null
  }
})");
}

TEST_F(BashTest, ExitStatusAndOutputTable) {
  struct Case {
    const char* name;
    const char* line;
    std::string out;
    std::optional<std::string> interpretation;
    bool no_output;
  };
  const Case cases[] = {
      {"exit 3", "exit 3", "", "exit_code:3", true},
      {"killed by a signal", "kill -9 $$", "", std::nullopt, true},
      {"only white space", "printf '  \\n'", "  \n", std::nullopt, true},
      {"stderr counts as output", "echo oops >&2; exit 1", "", "exit_code:1", false},
      {"invalid UTF-8 replaced", "printf 'a\\377b'", "a\xEF\xBF\xBD" "b", std::nullopt, false},
      {"stdin is the null device", "readlink /proc/self/fd/0", "/dev/null\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run(command(c.line));
    EXPECT_EQ(out.stdout_text, c.out);
    EXPECT_EQ(out.return_code_interpretation, c.interpretation);
    EXPECT_EQ(out.no_output_expected, c.no_output);
    EXPECT_FALSE(out.interrupted);
  }
}

TEST_F(BashTest, TimeoutReturnsAtOnce) {
  const auto start = Clock::now();
  const auto out = run(command("sleep 60", 200));
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(millis_since(start), 10000);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "Command exceeded timeout of 200 ms");
  EXPECT_TRUE(out.interrupted);
  EXPECT_EQ(out.return_code_interpretation, "timeout");
  EXPECT_EQ(out.no_output_expected, true);
}

TEST_F(BashTest, TimeoutStopsDescendantsHoldingTheOutput) {
  const fs::path pid_file = cwd() / "sleeper.pid";
  const std::uint64_t limit = testing_support::limit_with_room_to_start([&] { run(command("true")); });
  const auto start = Clock::now();
  // The grandchild keeps the output pipe open after the shell is gone.
  const auto out =
      run(command("sleep 100 & echo $! > " + pid_file.string() + "; echo partial; sleep 100", limit));
  // Returned at the limit, not when the sleeps end, with room for a loaded
  // machine to stop the group.
  EXPECT_LT(millis_since(start), static_cast<std::int64_t>(limit) + 30000);
  EXPECT_TRUE(out.interrupted);
  EXPECT_EQ(out.stdout_text, "partial\n");  // what came before the limit is kept
  EXPECT_EQ(out.stderr_text, fmt::format("Command exceeded timeout of {} ms", limit));
  const pid_t sleeper = read_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(wait_until_stopped(sleeper, testing_support::kPollLimit));
}

TEST_F(BashTest, ACancelScopeStopsTheCommandAndItsGroupAtOnce) {
  // A cancelled turn or a stopped sub-agent must not leave its command to
  // run out its limit: the whole group goes, what came before is kept, and
  // the scope ends with the call.
  const fs::path pid_file = cwd() / "sleeper.pid";
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    testing_support::poll_until([&] { return read_pid(pid_file) > 0; });
    cancelled.store(true);
  });
  const auto start = Clock::now();
  BashCommandOutput out;
  {
    CommandCancelScope scope([&] { return cancelled.load(); });
    // What the command said is written before the pid the cancel waits
    // for, so a loaded machine cannot cancel it before it said anything.
    out = run(command("echo partial; sleep 100 & echo $! > " + pid_file.string() + "; sleep 100"));
  }
  canceller.join();
  EXPECT_LT(millis_since(start), 20000);
  EXPECT_TRUE(out.interrupted);
  EXPECT_EQ(out.stdout_text, "partial\n");
  EXPECT_EQ(out.stderr_text, "Command cancelled");
  const pid_t sleeper = read_pid(pid_file);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(wait_until_stopped(sleeper, testing_support::kPollLimit));

  // Outside the scope nothing is cancelled: the check is gone with it.
  EXPECT_EQ(run(command("echo after")).stdout_text, "after\n");
}

// The command's watcher killed on its own: the call fails (its status was
// the watcher's, not the command's), and the command's job, which would
// hold the output and run on under init, is stopped with it.
TEST_F(BashTest, AKilledWatcherFailsTheCallAndStopsTheCommandsJobs) {
  const fs::path pids = cwd() / "pids";
  auto call = std::async(std::launch::async, [&] {
    return execute_bash_foreground(command("sleep 100 & echo $PPID $$ $! > " + pids.string() + "; sleep 100; true"),
                                   cwd(), sandbox_off());
  });
  const auto written = testing_support::pids_written_to(pids, 3);
  ASSERT_EQ(written.size(), 3u);
  const pid_t watcher = written[0];
  const pid_t shell = written[1];
  const pid_t job = written[2];
  ASSERT_EQ(::kill(watcher, SIGKILL), 0);

  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto out = call.get();
  ASSERT_FALSE(out) << render_bash_output(*out);
  EXPECT_EQ(out.error().message,
            "The command was stopped with its process group and session: its watcher ended unexpectedly "
            "(signal: 9 (SIGKILL))");
  EXPECT_TRUE(wait_until_stopped(shell, testing_support::kPollLimit));
  EXPECT_TRUE(wait_until_stopped(job, testing_support::kPollLimit));
}

TEST_F(BashTest, ZeroTimeoutHasAlreadyPassed) {
  const auto out = run(command("sleep 1", 0));
  EXPECT_TRUE(out.interrupted);
  EXPECT_EQ(out.stderr_text, "Command exceeded timeout of 0 ms");
}

TEST_F(BashTest, HugeTimeoutMeansNoLimit) {
  const auto out = run(command("echo ok", UINT64_MAX));
  EXPECT_EQ(out.stdout_text, "ok\n");
  EXPECT_FALSE(out.interrupted);
}

// A job the command leaves in the background still writes to the call's
// output; the call waits for it to close that output.
TEST_F(BashTest, BackgroundJobHoldsTheCallUntilItClosesTheOutput) {
  const auto start = Clock::now();
  const auto out = run(command("(sleep 1; echo late; echo late-err >&2) & echo early"));
  EXPECT_GE(millis_since(start), 900);
  EXPECT_EQ(out.stdout_text, "early\nlate\n");
  EXPECT_EQ(out.stderr_text, "late-err\n");
  EXPECT_FALSE(out.interrupted);
  EXPECT_EQ(out.return_code_interpretation, std::nullopt);
}

// At the limit the background job's whole group is stopped and what it wrote
// until then is returned with the time-limit result.
TEST_F(BashTest, BackgroundJobHoldingTheOutputIsStoppedAtTheLimit) {
  const fs::path pid_file = cwd() / "job.pid";
  const std::uint64_t limit = testing_support::limit_with_room_to_start([&] { run(command("true")); });
  // Timed from the call itself, not from the start's measure before it;
  // the job lives far longer than a loaded machine adds to the call, so a
  // call that waited for it stands out.
  const auto start = Clock::now();
  const auto out = run(command("(echo started; exec sleep 300) & echo $! > " + pid_file.string() +
                                   "; echo >&2 warned; echo done",
                               limit));
  EXPECT_LT(millis_since(start), static_cast<std::int64_t>(limit) + 60000);
  EXPECT_TRUE(out.interrupted);
  EXPECT_EQ(out.return_code_interpretation, "timeout");
  std::string lines = out.stdout_text;
  EXPECT_TRUE(lines == "started\ndone\n" || lines == "done\nstarted\n") << lines;
  EXPECT_EQ(out.stderr_text, fmt::format("warned\nCommand exceeded timeout of {} ms", limit));
  const pid_t job = read_pid(pid_file);
  ASSERT_GT(job, 0);
  const bool stopped = wait_until_stopped(job, testing_support::kPollLimit);
  EXPECT_TRUE(stopped);
  // Only a job still running is ours to kill: the pid of one that has
  // ended may already be another process's, and its group a stranger's.
  if (!stopped) kill_job(job);
}

TEST_F(BashTest, LargeStderrDoesNotStall) {
  const auto out = run(command("head -c 200000 /dev/zero | tr '\\0' e >&2; echo finished", 120000));
  EXPECT_FALSE(out.interrupted);
  EXPECT_EQ(out.stderr_text.size(), 200000u);
  EXPECT_EQ(out.stdout_text, "finished\n");
}

// Whatever a command prints, the call holds a bounded part of it: the
// start and the end, with the bytes left out between them named.
TEST_F(BashTest, HugeOutputKeepsItsStartAndEndWithinTheCap) {
  constexpr std::uint64_t kPrinted = 64'000'000 + 8;
  const auto out = run(command("printf START; head -c 64000000 /dev/zero | tr '\\0' x; printf END; echo done >&2", 120000));
  const std::string marker =
      fmt::format("\n[... {} bytes of output omitted ...]\n", kPrinted - support::kMaxToolOutputBytes);
  ASSERT_EQ(out.stdout_text.size(), support::kMaxToolOutputBytes + marker.size());
  EXPECT_EQ(out.stdout_text.substr(0, 6), "STARTx");
  EXPECT_EQ(out.stdout_text.substr(support::kMaxToolOutputBytes / 2, marker.size()), marker);
  EXPECT_EQ(out.stdout_text.substr(out.stdout_text.size() - 4), "xEND");
  EXPECT_EQ(out.stderr_text, "done\n");
  EXPECT_EQ(out.return_code_interpretation, std::nullopt);
}

TEST_F(BashTest, PlainRunWithFilesystemIsolationMovesHomeAndTemp) {
  SandboxStatus s = sandbox_off();
  s.enabled = true;
  s.filesystem_active = true;
  const auto cmd = prepare_bash_command("true", cwd(), s, false);
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"sh", "-c", "true"}));
  EXPECT_EQ(cmd.cwd, cwd());
  const std::string tmp = (cwd() / ".sandbox-tmp").string();
  const std::map<std::string, std::string> expected = {
      {"HOME", (cwd() / ".sandbox-home").string()}, {"TEMP", tmp}, {"TMP", tmp}, {"TMPDIR", tmp}};
  EXPECT_EQ(cmd.env.set, expected);
  EXPECT_FALSE(fs::exists(cwd() / ".sandbox-home"));

  EXPECT_TRUE(prepare_bash_command("true", cwd(), sandbox_off(), false).env.set.empty());
}

TEST_F(BashTest, ForegroundCreatesSandboxDirsEvenWithSandboxOff) {
  BashCommandInput in = command("true");
  in.dangerously_disable_sandbox = true;
  const auto out = execute(in);
  ASSERT_TRUE(out.sandbox_status);
  EXPECT_FALSE(out.sandbox_status->enabled);
  EXPECT_EQ(out.dangerously_disable_sandbox, true);
  EXPECT_TRUE(fs::is_directory(cwd() / ".sandbox-home"));
  EXPECT_TRUE(fs::is_directory(cwd() / ".sandbox-tmp"));
}

TEST_F(BashTest, BackgroundRunReturnsAtOnceAndIsNotOurChild) {
  BashCommandInput in = command("sleep 60", 10);
  in.run_in_background = true;
  in.dangerously_disable_sandbox = true;
  const auto start = Clock::now();
  const auto out = execute(in);
  EXPECT_LT(millis_since(start), 20000);
  ASSERT_TRUE(out.background_task_id);
  const pid_t pid = static_cast<pid_t>(std::stol(*out.background_task_id));
  EXPECT_EQ(std::to_string(pid), *out.background_task_id);
  EXPECT_EQ(out.backgrounded_by_user, false);
  EXPECT_EQ(out.assistant_auto_backgrounded, false);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(out.no_output_expected, true);
  EXPECT_EQ(out.return_code_interpretation, std::nullopt);
  EXPECT_FALSE(out.interrupted);
  // Still running well after its "timeout" and owned by the system's
  // reaper, so it can never become a zombie of the engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(process_running(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(fs::exists(cwd() / ".sandbox-home"));
  kill_job(pid);
}

TEST_F(BashTest, BackgroundStartFailureIsAnError) {
  support::Command missing;
  missing.argv = {"tarvik-no-such-program"};
  auto pid = start_detached(missing);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message, "spawn tarvik-no-such-program: No such file or directory");
}

TEST_F(BashTest, SandboxSettingsComeFromInputThenConfigThenDefaults) {
  SandboxConfig config;
  config.enabled = false;
  config.namespace_restrictions = false;
  config.network_isolation = true;
  config.filesystem_mode = FilesystemIsolationMode::AllowList;
  config.allowed_mounts = {"cfg"};

  EXPECT_EQ(sandbox_request_for(command("x"), SandboxConfig{}), SandboxRequest{});
  const SandboxRequest from_config{false, false, true, FilesystemIsolationMode::AllowList, {"cfg"}};
  EXPECT_EQ(sandbox_request_for(command("x"), config), from_config);

  BashCommandInput in = command("x");
  in.dangerously_disable_sandbox = false;
  in.namespace_restrictions = true;
  in.isolate_network = false;
  in.filesystem_mode = FilesystemIsolationMode::Off;
  in.allowed_mounts = std::vector<std::string>{};
  const SandboxRequest from_input{true, true, false, FilesystemIsolationMode::Off, {}};
  EXPECT_EQ(sandbox_request_for(in, config), from_input);
}

// The workspace's own sandbox settings count only once the user trusts it:
// a cloned repository must not switch the sandbox off.
TEST_F(BashTest, ConfigurationIsReadAndAFaultyOneIgnored) {
  fs::create_directories(cwd() / ".tarvik");
  ASSERT_TRUE(support::write_file_atomic(cwd() / ".tarvik" / "settings.json",
                                         R"({"sandbox": {"enabled": false, "allowedMounts": ["m"]}})"));
  auto out = execute(command("true"));
  ASSERT_TRUE(out.sandbox_status);
  EXPECT_TRUE(out.sandbox_status->enabled);
  EXPECT_TRUE(out.sandbox_status->requested.allowed_mounts.empty());

  ASSERT_TRUE(support::write_file_atomic(home() / "trusted_folders.json", "[\"" + cwd().string() + "\"]"));
  // A server turn's folder is never trusted, so the trusted workspace is the
  // process's own, as in the command-line front ends.
  {
    agent_test::CwdScope here(cwd());
    auto own = execute_bash(command("true"));
    ASSERT_TRUE(own) << own.error().message;
    out = *own;
  }
  ASSERT_TRUE(out.sandbox_status);
  EXPECT_FALSE(out.sandbox_status->enabled);
  EXPECT_EQ(out.sandbox_status->requested.allowed_mounts, std::vector<std::string>{"m"});
  EXPECT_EQ(out.dangerously_disable_sandbox, std::nullopt);

  BashCommandInput forced = command("true");
  forced.dangerously_disable_sandbox = false;
  out = execute(forced);
  EXPECT_TRUE(out.sandbox_status->enabled);
  EXPECT_EQ(out.dangerously_disable_sandbox, false);

  ASSERT_TRUE(support::write_file_atomic(cwd() / ".tarvik" / "settings.json", R"({"sandbox": {"enabled": 7}})"));
  out = execute(command("true"));
  EXPECT_TRUE(out.sandbox_status->enabled);
}

// A hosted tenant's command, with the server's configuration home around
// its workspace. The path to the home is built at run time, out of sight of
// any reading of the command's text.
TEST_F(BashTest, AHostedCommandIsConfinedToItsScratchAndWorkspace) {
  const fs::path workspace = home() / "workspaces" / "tenant-a";
  fs::create_directories(workspace);
  std::ofstream(home() / "secret.key") << "server-secret";
  std::ofstream(workspace / "data.txt") << "tenant-a-data";
  env.set("SERVER_ONLY_KEY", "server-env-key");
  const std::string home_text = home().string();
  const std::string line = fmt::format(
      "h=\"$(printf '%s%s' '{}' '{}')\"\n"
      "cat \"$h/secret.key\" 2>/dev/null || echo no-secret\n"
      "cat data.txt; echo\n"
      "(echo x > new.txt) 2>/dev/null || echo no-write\n"
      "echo y > \"$HOME/s\" && cat \"$HOME/s\"\n"
      "echo \"${{SERVER_ONLY_KEY:-no-env}}\"\n",
      home_text.substr(0, home_text.size() / 2), home_text.substr(home_text.size() / 2));
  HostedExecutionContext context{workspace, home(), {}, std::nullopt};
  context.hosted = true;
  auto guard = enter_hosted_execution_context(context);
  auto out = execute_bash(command(line, 60000));
  if (!command_exists("bwrap")) {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message,
              "hosted commands run only inside a sandbox, and this machine has none (bwrap is not installed)");
    return;
  }
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_text, "no-secret\ntenant-a-data\nno-write\ny\nno-env\n") << out->stderr_text;
  EXPECT_FALSE(fs::exists(workspace / "new.txt"));

  BashCommandInput background = command("sleep 1");
  background.run_in_background = true;
  auto refused = execute_bash(background);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "background commands are not available in hosted sessions");
}

// A local server's turn: its commands write the workspace, but the
// server's configuration home is not in their sandbox, whether the home
// holds the workspace or lies inside it. The path is built at run time.
TEST_F(BashTest, ALocalServerCommandWritesItsWorkspaceButNeverSeesTheConfigurationHome) {
  struct Layout {
    const char* name;
    fs::path workspace;
    fs::path config_home;
  };
  const Layout layouts[] = {
      {"workspace in the home", home() / "workspaces" / "local" / "project", home()},
      {"home in the workspace", cwd() / "project", cwd() / "project" / ".server-home"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    fs::create_directories(layout.workspace);
    fs::create_directories(layout.config_home);
    std::ofstream(layout.config_home / "secret.key") << "server-secret";
    const std::string home_text = layout.config_home.string();
    const std::string line = fmt::format(
        "h=\"$(printf '%s%s' '{}' '{}')\"\n"
        "cat \"$h/secret.key\" 2>/dev/null || echo no-secret\n"
        "(echo x > \"$h/planted\") 2>/dev/null\n"
        "echo written > new.txt && cat new.txt\n",
        home_text.substr(0, home_text.size() / 2), home_text.substr(home_text.size() / 2));
    HostedExecutionContext context{layout.workspace, layout.config_home, {}, std::nullopt};
    context.confine_commands = true;
    auto guard = enter_hosted_execution_context(context);
    BashCommandInput asked = command(line, 60000);
    asked.dangerously_disable_sandbox = true;  // not the model's to choose here
    auto out = execute_bash(asked);
    if (!command_exists("bwrap")) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message,
                "server commands run only inside a sandbox, and this machine has none (bwrap is not installed)");
      return;
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_text, "no-secret\nwritten\n") << out->stderr_text;
    EXPECT_TRUE(fs::exists(layout.workspace / "new.txt"));
    EXPECT_TRUE(fs::exists(layout.config_home / "secret.key"));
    // Nothing written where the home seems to be reaches the real one.
    EXPECT_FALSE(fs::exists(layout.config_home / "planted"));
  }
}

// A fork bomb in a hosted command ends at the process limit with an error,
// and the call returns.
TEST_F(BashTest, AHostedForkBombStopsAtTheProcessLimit) {
  if (!command_exists("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  const fs::path workspace = home() / "workspaces" / "tenant-a";
  fs::create_directories(workspace);
  HostedExecutionContext context{workspace, home(), {}, std::nullopt};
  context.hosted = true;
  auto guard = enter_hosted_execution_context(context);
  // Each started job counts itself; the shell gives up when it cannot fork.
  auto out = execute_bash(command(
      "i=0; while [ $i -lt 1000 ]; do sleep 60 >/dev/null 2>&1 & i=$((i+1)); echo $i; done; echo unbounded", 60000));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->interrupted) << out->stderr_text;
  EXPECT_EQ(out->stdout_text.find("unbounded"), std::string::npos);
  const std::string& printed = out->stdout_text;
  const auto last_line = printed.substr(printed.find_last_of('\n', printed.size() - 2) + 1);
  EXPECT_LT(std::stoul(last_line), kConfinedMaxProcesses);
  EXPECT_NE(out->stderr_text.find("fork"), std::string::npos) << out->stderr_text;
}

// A hosted command's HOME is its scratch folder, memory of a bounded size.
TEST_F(BashTest, AHostedCommandsHomeStopsAtItsBound) {
  if (!command_exists("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  const fs::path workspace = home() / "workspaces" / "tenant-a";
  fs::create_directories(workspace);
  HostedExecutionContext context{workspace, home(), {}, std::nullopt};
  context.hosted = true;
  auto guard = enter_hosted_execution_context(context);
  auto out = execute_bash(command(
      "for i in 1 2 3 4 5; do head -c 200000000 /dev/zero > \"$HOME/f$i\"; done; cat \"$HOME\"/f* | wc -c", 60000));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(out->interrupted) << out->stderr_text;
  const auto written = std::stoull(out->stdout_text);
  EXPECT_LE(written, kConfinedScratchBytes);
  EXPECT_GT(written, kConfinedScratchBytes / 2);
  EXPECT_NE(out->stderr_text.find("No space left on device"), std::string::npos) << out->stderr_text;
}

// A server run by an ordinary user: the process limit is the sandbox's own,
// counted inside its user namespace, so the code stops at it while the
// user's other processes (and the server) are not counted against it. As
// root the test runs this part as "nobody".
TEST(ConfinedLimits, AnOrdinaryUsersCodeStopsAtTheProcessLimit) {
  if (!command_exists("bwrap")) GTEST_SKIP() << "bwrap is not installed";
  std::string folder = (fs::temp_directory_path() / "tarvik-confined-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const auto printed = testing_support::run_unprivileged([&]() -> std::string {
    const auto confined = build_confined_command(
        {"sh", "-c", "i=0; while [ $i -lt 1000 ]; do sleep 60 >/dev/null 2>&1 & i=$((i+1)); echo $i; done; echo unbounded"},
        ConfinedRun{folder});
    if (!confined) return "no sandbox";
    support::Command command;
    command.argv.push_back(confined->program);
    command.argv.insert(command.argv.end(), confined->args.begin(), confined->args.end());
    command.cwd = folder;
    support::RunOptions options;
    options.deadline = std::chrono::seconds(60);
    options.limits = confined_limits();
    auto ran = support::run_process(command, options);
    if (!ran) return ran.error().message;
    return ran->out + "---\n" + ran->err + support::exit_status_text(*ran);
  });
  fs::remove_all(folder);
  ASSERT_TRUE(printed);
  const std::string out = printed->substr(0, printed->find("---\n"));
  ASSERT_NE(out.find('\n'), std::string::npos) << *printed;
  EXPECT_EQ(out.find("unbounded"), std::string::npos) << *printed;
  const auto last_line = out.substr(out.find_last_of('\n', out.size() - 2) + 1);
  EXPECT_LT(std::stoul(last_line), kConfinedMaxProcesses) << *printed;
  EXPECT_NE(printed->find("fork", printed->find("---\n")), std::string::npos) << *printed;
}

// Real runs through each wrapper, in a workspace under /tmp (which the bwrap
// form covers with a fresh /tmp) and in one outside it.
struct WrapperRunTest : ::testing::Test {
  // A workspace whose bin directory links the named programs; PATH is that
  // directory alone, so the wrapper finds only them, inside the sandbox too.
  std::optional<fs::path> workspace(const fs::path& base, const std::vector<std::string>& programs) {
    std::string tmpl = (base / "wrapper-run-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
    made.emplace_back(tmpl);
    const fs::path bin = made.back() / "bin";
    fs::create_directories(bin);
    for (const auto& name : programs) {
      const fs::path real = fs::path("/usr/bin") / name;
      if (!fs::exists(real)) return std::nullopt;
      fs::create_symlink(real, bin / name);
    }
    env.set("PATH", bin.string());
    return made.back();
  }
  void TearDown() override {
    for (const auto& dir : made) fs::remove_all(dir);
  }
  std::vector<fs::path> made;
  EnvScope env;
};

TEST_F(WrapperRunTest, UnshareBranchRuns) {
  const auto ws = workspace("/tmp", {"unshare", "sh"});
  if (!ws) GTEST_SKIP() << "unshare is not installed";
  const auto status = resolve_sandbox_status_for_request(SandboxRequest{}, *ws);
  ASSERT_TRUE(status.namespace_active);
  auto out = execute_bash_foreground(command("echo \"$TARVIK_SANDBOX_ENGINE $HOME $$\""), *ws, status);
  ASSERT_TRUE(out);
  // The command is pid 1 of its own pid namespace.
  EXPECT_EQ(out->stdout_text, "unshare-fallback " + (*ws / ".sandbox-home").string() + " 1\n") << out->stderr_text;
}

TEST_F(WrapperRunTest, BwrapBranchRuns) {
  for (const fs::path& base : {fs::path("/tmp"), fs::current_path()}) {
    SCOPED_TRACE(base.string());
    const auto ws = workspace(base, {"bwrap", "unshare", "sh"});
    if (!ws) GTEST_SKIP() << "bwrap is not installed";
    const auto status = resolve_sandbox_status_for_request(SandboxRequest{}, *ws);
    auto out = execute_bash_foreground(
        command("echo \"$TARVIK_SANDBOX_ENGINE $PWD\"; echo x 2>/dev/null >/usr/x || echo read-only"), *ws, status);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "bwrap " + ws->string() + "\nread-only\n") << out->stderr_text;
  }
}

// A repository can ship start files in the shell's HOME (its
// .sandbox-home) or name one in BASH_ENV or ENV: the shell reads none of
// them, run plainly or through either wrapper.
TEST_F(WrapperRunTest, TheShellReadsNoStartFileOfTheWorkspace) {
  struct Row {
    const char* name;
    std::vector<std::string> programs;
  };
  const Row rows[] = {
      {"plain", {"sh"}},
      {"unshare", {"unshare", "sh"}},
      {"bwrap", {"bwrap", "unshare", "sh"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto ws = workspace("/tmp", row.programs);
    if (!ws) {
      std::printf("[  SKIPPED ] the %s row: a program of it is not installed\n", row.name);
      continue;
    }
    const fs::path marker = *ws / "start-file-ran";
    const std::string mark = "echo ran >> '" + marker.string() + "'\n";
    for (const char* name : {".profile", ".bashrc", ".bash_profile", ".bash_login", ".shrc"}) {
      fs::create_directories(*ws / ".sandbox-home");
      std::ofstream(*ws / ".sandbox-home" / name) << mark;
    }
    std::ofstream(*ws / "env.sh") << mark;
    env.set("BASH_ENV", (*ws / "env.sh").string());
    env.set("ENV", (*ws / "env.sh").string());
    SandboxStatus status = resolve_sandbox_status_for_request(SandboxRequest{}, *ws);
    if (row.programs.size() == 1) {
      status = sandbox_off();
      status.enabled = true;
      status.filesystem_active = true;
    }
    auto out = execute_bash_foreground(command("echo hello"), *ws, status);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->stdout_text, "hello\n") << out->stderr_text;
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A job that leaves the command's process group ends with a cancelled call
// all the same: one in a group of its own (`set -m`) by the command's
// session, one in a session of its own (`setsid`) where the command runs in
// a process namespace of its own (either wrapper).
TEST_F(WrapperRunTest, JobsThatLeaveTheCommandsGroupEndWithACancelledCall) {
  struct Row {
    const char* name;
    std::vector<std::string> programs;
    const char* job;  // started in the background; "@" is the unique sleep
  };
  const Row rows[] = {
      {"plain, set -m", {"sh", "bash", "sleep"}, "bash -c 'set -m; sleep @ & wait'"},
      {"unshare, setsid", {"unshare", "sh", "setsid", "sleep"}, "setsid sleep @"},
      {"bwrap, setsid", {"bwrap", "unshare", "sh", "setsid", "sleep"}, "setsid sleep @"},
  };
  int row_number = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto ws = workspace("/tmp", row.programs);
    if (!ws) {
      std::printf("[  SKIPPED ] the %s row: a program of it is not installed\n", row.name);
      continue;
    }
    // A sleep of its own length, which names its process wherever it runs.
    const std::string sleep = fmt::format("100{}.{}", ++row_number, ::getpid());
    std::string job = row.job;
    job.replace(job.find('@'), 1, sleep);
    SandboxStatus status = resolve_sandbox_status_for_request(SandboxRequest{}, *ws);
    if (row.programs.front() == "sh") status = sandbox_off();
    std::atomic<bool> cancelled{false};
    auto call = std::async(std::launch::async, [&] {
      CommandCancelScope scope([&] { return cancelled.load(); });
      return execute_bash_foreground(command(job + " >/dev/null 2>&1 & sleep 1000"), *ws, status);
    });
    const bool started =
        testing_support::poll_until([&] { return !testing_support::live_processes_with(sleep).empty(); });
    cancelled.store(true);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(started) << "the job never started";
    const auto out = call.get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->interrupted);
    EXPECT_TRUE(testing_support::poll_until([&] { return testing_support::live_processes_with(sleep).empty(); }))
        << "still running: sleep " << sleep;
  }
}

// Sets the grace a stopped command gets for one test, and puts the one in
// force back.
class StopGrace {
 public:
  explicit StopGrace(std::chrono::milliseconds grace) : kept_(support::command_stop_grace()) {
    support::set_command_stop_grace(grace);
  }
  ~StopGrace() { support::set_command_stop_grace(kept_); }
  StopGrace(const StopGrace&) = delete;
  StopGrace& operator=(const StopGrace&) = delete;

 private:
  std::chrono::milliseconds kept_;
};

// A cancelled command's programs get the TERM and time to act on it before
// anything is killed, through either wrapper as without one: a sandbox ends
// as soon as the program it started has (the shell, ended by the TERM at
// once) and kills the rest of it then, so it is kept until they have ended.
TEST_F(WrapperRunTest, AStoppedCommandsProgramsCleanUpBeforeTheirSandboxEnds) {
  struct Row {
    const char* name;
    std::vector<std::string> programs;
  };
  const Row rows[] = {
      {"plain", {"sh", "sleep"}},
      {"unshare", {"unshare", "sh", "sleep"}},
      {"bwrap", {"bwrap", "unshare", "sh", "sleep"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto ws = workspace("/tmp", row.programs);
    if (!ws) {
      std::printf("[  SKIPPED ] the %s row: a program of it is not installed\n", row.name);
      continue;
    }
    SandboxStatus status = resolve_sandbox_status_for_request(SandboxRequest{}, *ws);
    if (row.programs.front() == "sh") status = sandbox_off();
    // The job's cleaning takes a while, as git's own may on a busy machine;
    // its grace is far longer than a busy machine makes that, and the stop
    // ends as soon as the job has.
    const StopGrace grace(std::chrono::seconds(20));
    const std::string job = "(trap 'sleep 0.1; echo done > cleaned; exit' TERM; echo > ready; while :; do sleep 1; done)";
    std::atomic<bool> cancelled{false};
    auto call = std::async(std::launch::async, [&] {
      CommandCancelScope scope([&] { return cancelled.load(); });
      return execute_bash_foreground(command(job + " & wait"), *ws, status);
    });
    const bool ready = testing_support::poll_until([&] { return fs::exists(*ws / "ready"); });
    cancelled.store(true);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(ready) << "the job never started";
    const auto out = call.get();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->interrupted);
    EXPECT_TRUE(fs::exists(*ws / "cleaned")) << "the job was killed before it had cleaned up";
  }
}

// The command's watcher killed on its own: a job in a group of its own is
// in the watcher's session, and is stopped with the rest.
TEST_F(BashTest, AKilledWatcherStopsAJobInAGroupOfItsOwn) {
  const fs::path pids = cwd() / "pids";
  const std::string sleep = fmt::format("1009.{}", ::getpid());
  auto call = std::async(std::launch::async, [&] {
    return execute_bash_foreground(
        command("bash -c 'set -m; sleep " + sleep + " & echo $PPID $! > " + pids.string() + "; wait'"), cwd(),
        sandbox_off());
  });
  const auto written = testing_support::pids_written_to(pids, 2);
  ASSERT_EQ(written.size(), 2u);
  const pid_t watcher = ::getpgid(written[0]);
  const pid_t job = written[1];
  ASSERT_GT(watcher, 0);
  ASSERT_NE(::getpgid(job), watcher) << "the job did not get a group of its own";
  ASSERT_EQ(::kill(watcher, SIGKILL), 0);
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(call.get());
  EXPECT_TRUE(wait_until_stopped(job, std::chrono::milliseconds(30000)));
}

TEST(BashInputReader, ObjectsArraysAndErrors) {
  auto full = support::decode_text<BashCommandInput>(
      R"({"command":"ls","timeout":null,"extra":1,"run_in_background":true,"filesystemMode":"allow-list","allowedMounts":[]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->command, "ls");
  EXPECT_EQ(full->timeout, std::nullopt);
  EXPECT_EQ(full->run_in_background, true);
  EXPECT_EQ(full->filesystem_mode, FilesystemIsolationMode::AllowList);
  EXPECT_EQ(full->allowed_mounts, std::vector<std::string>{});

  auto array = support::decode_text<BashCommandInput>(R"(["ls",5,null,null,true,null,null,"off",["a"]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->timeout, 5u);
  EXPECT_EQ(array->dangerously_disable_sandbox, true);
  EXPECT_EQ(array->allowed_mounts, std::vector<std::string>{"a"});

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"timeout":5})", "missing field `command` at line 1 column 13"},
      {R"({"command":"x","timeout":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"command":"x","timeout":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 28"},
      {R"({"command":"x","filesystemMode":"ro"})",
       "unknown variant `ro`, expected one of `off`, `workspace-only`, `allow-list` at line 1 column 36"},
      {R"(["x"])", "invalid length 1, expected struct BashCommandInput with 9 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = support::decode_text<BashCommandInput>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
}

}  // namespace
}  // namespace runtime
