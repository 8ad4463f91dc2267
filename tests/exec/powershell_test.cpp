/*
 * Runs the PowerShell tool against a shell script named `pwsh` that the fixture puts first in
 * PATH, so the commands in these tests are sh commands. Each test passes a command through `run`,
 * which expects success and parses the JSON answer, and then checks the output, exit and timeout
 * fields. The background test has to stop its own job, because the tool returns while it still
 * runs. The last test calls the tool directly, since it expects an error.
 */
#include "exec/powershell.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "start_allowance.hpp"
#include "support/files.hpp"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvScope;

// There is no PowerShell here: a stand-in `pwsh` checks the fixed options
// and runs the command text with sh.
constexpr const char* kFakePwsh =
    "#!/bin/sh\n"
    "if [ \"$1\" != -NoProfile ] || [ \"$2\" != -NonInteractive ] || [ \"$3\" != -Command ] || [ $# -ne 4 ]; then\n"
    "  echo \"unexpected arguments: $*\" >&2; exit 64\n"
    "fi\n"
    "exec sh -c \"$4\"\n";

// A background job runs in the group its launcher made; stopping the group
// also stops what the job's shell started.
void kill_job(pid_t pid) {
  // getpgid gives -1 for a process that is gone, and negating that would signal process 1. The
  // second check keeps the test from killing its own group.
  const pid_t group = ::getpgid(pid);
  if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
}

struct PowerShellTest : ::testing::Test {
  void SetUp() override {
    auto d = support::TempDir::create("tarvik-pwsh-test");
    ASSERT_TRUE(d);
    dir.emplace(std::move(*d));
    const fs::path bin = dir->path() / "bin";
    fs::create_directories(bin);
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is run; Linux refuses to execute a file that is open for
    // writing.
    std::ofstream(bin / "pwsh") << kFakePwsh;
    fs::permissions(bin / "pwsh", fs::perms::owner_all);
    // The old PATH stays behind the new folder because the commands need sleep, head and the like.
    env.set("PATH", bin.string() + ":" + support::env_text("PATH").value_or("/usr/bin:/bin"));
  }
  nlohmann::ordered_json run(std::string command, std::optional<std::uint64_t> timeout = std::nullopt,
                             bool background = false) {
    auto out = run_powershell({std::move(command), timeout, std::nullopt, background});
    EXPECT_TRUE(out) << out.error();
    return out ? nlohmann::ordered_json::parse(*out) : nlohmann::ordered_json();
  }
  std::optional<support::TempDir> dir;
  EnvScope env;
};

// A zero exit has no interpretation, any other exit here is named by its code. Output is judged by
// bytes and not by visible text, so a lone line feed counts.
TEST_F(PowerShellTest, ForegroundResults) {
  struct Case {
    const char* name;
    const char* command;
    std::optional<std::uint64_t> timeout;
    nlohmann::ordered_json interpretation;
    bool no_output;
  };
  const Case cases[] = {
      {"exit 1", "exit 1", std::nullopt, "exit_code:1", true},
      {"silent success", "true", std::nullopt, nullptr, true},
      {"a lone line feed is output", "echo", std::nullopt, nullptr, false},
      {"with a limit that is not reached", "echo hi; exit 4", 20000, "exit_code:4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run(c.command, c.timeout);
    EXPECT_EQ(out["returnCodeInterpretation"], c.interpretation);
    EXPECT_EQ(out["noOutputExpected"], c.no_output);
    EXPECT_EQ(out["interrupted"], false);
    EXPECT_EQ(out["dangerouslyDisableSandbox"], nullptr);
    EXPECT_EQ(out["sandboxStatus"], nullptr);
    EXPECT_EQ(out["backgroundedByUser"], nullptr);
  }
}

// The background sleep inherits the output streams and would keep them open if only the shell were
// stopped, so a reader waiting for their end would hang far past the limit.
TEST_F(PowerShellTest, TimeLimitKeepsWhatCameBefore) {
  // The limit leaves the stand-in time to print first.
  const std::uint64_t limit = testing_support::limit_with_room_to_start([&] { run("true"); });
  const auto start = std::chrono::steady_clock::now();
  const auto out = run("echo early; echo warn >&2; sleep 999 & sleep 100", limit);
  // Far below the sleep, with room for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            static_cast<std::int64_t>(limit) + 20000);
  EXPECT_EQ(out["stdout"], "early\n");
  EXPECT_EQ(out["stderr"], fmt::format("warn\nCommand exceeded timeout of {} ms", limit));
  EXPECT_EQ(out["interrupted"], true);
  EXPECT_EQ(out["returnCodeInterpretation"], "timeout");
  EXPECT_EQ(out["noOutputExpected"], false);

  // Zero is a real limit and not a way to say "none". With nothing on stderr before it, the
  // message stands alone, with no line break in front.
  const auto zero = run("sleep 5", 0);
  EXPECT_EQ(zero["stderr"], "Command exceeded timeout of 0 ms");
  EXPECT_EQ(zero["interrupted"], true);
}

// Both streams carry more than the 65,536 bytes a Linux pipe holds by default. Waiting for the
// exit before reading, or reading one stream to its end first, would block the command for good.
TEST_F(PowerShellTest, LargeOutputWithALimitDoesNotStall) {
  const auto out = run("head -c 100000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2", 20000);
  EXPECT_EQ(out["interrupted"], false);
  EXPECT_EQ(out["stdout"].get<std::string>().size(), 100000u);
  EXPECT_EQ(out["stderr"].get<std::string>().size(), 100000u);
}

// Checked with and without a limit, as both ways of running must keep the command off the caller's
// input.
TEST_F(PowerShellTest, StdinIsTheNullDevice) {
  EXPECT_EQ(run("readlink /proc/self/fd/0", 5000)["stdout"], "/dev/null\n");
  EXPECT_EQ(run("readlink /proc/self/fd/0")["stdout"], "/dev/null\n");
}

TEST_F(PowerShellTest, BackgroundRun) {
  const auto out = run("sleep 60", std::nullopt, true);
  EXPECT_EQ(out["backgroundedByUser"], true);
  EXPECT_EQ(out["assistantAutoBackgrounded"], false);
  EXPECT_EQ(out["stdout"], "");
  EXPECT_EQ(out["stderr"], "");
  EXPECT_EQ(out["noOutputExpected"], true);
  const std::string id = out["backgroundTaskId"].get<std::string>();
  // The task id is the process id as text; signal 0 below only asks whether that process exists.
  const pid_t pid = static_cast<pid_t>(std::stol(id));
  EXPECT_EQ(::kill(pid, 0), 0);
  kill_job(pid);
}

TEST_F(PowerShellTest, MissingExecutable) {
  env.set("PATH", (dir->path() / "empty").string());
  auto out = run_powershell({"Get-Date", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)");
}

}  // namespace
}  // namespace tools
