// The shell tool against `sh -c` doing the same thing directly, for a command
// that does nothing (`true`: the tool's fixed cost per call) and one that
// prints 10 MB (the cost of collecting and decoding output). Prints the wall
// time of N repetitions of each and the ratio tool / direct.
//
// Then 1 GB of output through each runner that keeps a command's output (the
// shell tool as `agent run` calls it, ExecuteCode, and the shell of a hosted
// server turn, confined): the growth of the process's peak memory during
// the call, as a ratio to the goal of 64 MiB (at most 1 meets it).
//
//   shell_bench [N]     (default 20)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "exec/bash.hpp"
#include "exec/execute_code.hpp"
#include "exec/sandbox.hpp"
#include "config/execution_context.hpp"
#include "proc_status.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/output_capture.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPrint10Mb = "head -c 10000000 /dev/zero | tr '\\0' x";
constexpr const char* kPrint1Gb = "head -c 1000000000 /dev/zero | tr '\\0' x";
constexpr double kOutputGoalMiB = 64;

// What the tool shows of `bytes` of output: all of it up to the cap, else
// the cap's worth and the line naming what was left out.
std::size_t shown_bytes(std::size_t bytes) {
  if (bytes <= support::kMaxToolOutputBytes) return bytes;
  return support::head_tail_text(std::string(support::kMaxToolOutputBytes / 2, 'x'),
                                 bytes - support::kMaxToolOutputBytes,
                                 std::string(support::kMaxToolOutputBytes - support::kMaxToolOutputBytes / 2, 'x'))
      .size();
}

double seconds_for(int runs, const std::function<bool()>& once) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) {
    if (!once()) {
      std::fprintf(stderr, "[bench] run failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool tool_run(const std::string& line, bool sandbox, std::size_t expected_bytes) {
  runtime::BashCommandInput input;
  input.command = line;
  input.dangerously_disable_sandbox = !sandbox;
  auto out = runtime::execute_bash(std::move(input));
  return out && out->stdout_text.size() == shown_bytes(expected_bytes) && !out->interrupted;
}

bool direct_run(const std::string& line, std::size_t expected_bytes) {
  support::Command command;
  command.argv = {"sh", "-c", line};
  auto out = support::run_process(command);
  return out && out->out.size() == expected_bytes && out->exit_code == 0;
}

void compare(const char* label, const std::string& line, std::size_t bytes, int runs) {
  const double direct = seconds_for(runs, [&] { return direct_run(line, bytes); });
  const double tool = seconds_for(runs, [&] { return tool_run(line, false, bytes); });
  const double sandboxed = seconds_for(runs, [&] { return tool_run(line, true, bytes); });
  std::printf("%-12s x%-3d  sh -c %8.3f s   tool %8.3f s (x%.2f)   tool+sandbox %8.3f s (x%.2f)\n", label, runs,
              direct, tool, tool / direct, sandboxed, sandboxed / direct);
}

// The growth of this process's peak resident memory (VmHWM) while `once`
// runs, in MiB; the peak is reset first, so only this call counts.
double peak_growth_mib(const std::function<bool()>& once) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = bench::status_field(::getpid(), "VmRSS");
  if (!once()) {
    std::fprintf(stderr, "[bench] run failed\n");
    std::exit(1);
  }
  const long peak = bench::status_field(::getpid(), "VmHWM");
  return static_cast<double>(peak - before) / 1024.0;
}

void output_case(const char* label, const std::function<bool()>& once) {
  const double grown = peak_growth_mib(once);
  std::printf("1 GB output  %-22s peak +%8.1f MiB   goal %.0f MiB   ratio %.3f\n", label, grown, kOutputGoalMiB,
              grown / kOutputGoalMiB);
}

void output_cases(const std::filesystem::path& dir) {
  const std::size_t shown = shown_bytes(1000000000);
  output_case("shell tool", [&] { return tool_run(kPrint1Gb, false, 1000000000); });
  output_case("ExecuteCode", [&] {
    auto out = tools::execute_code_with_overrides(tools::ExecuteCodeInput{kPrint1Gb, "sh", 600000});
    return out && out->stdout_text.size() == shown && !out->timed_out;
  });
  if (!runtime::command_exists("bwrap")) {
    std::printf("1 GB output  %-22s skipped: bwrap is not installed\n", "hosted shell");
    return;
  }
  const auto tenant = dir / "workspaces" / "tenant";
  std::filesystem::create_directories(tenant);
  runtime::HostedExecutionContext hosted{tenant, dir, {}, std::nullopt};
  hosted.hosted = true;
  auto guard = runtime::enter_hosted_execution_context(hosted);
  output_case("hosted shell (confined)", [&] {
    runtime::BashCommandInput input;
    input.command = kPrint1Gb;
    auto out = runtime::execute_bash(std::move(input));
    if (!out) std::fprintf(stderr, "[bench] %s\n", out.error().message.c_str());
    return out && out->stdout_text.size() == shown && !out->interrupted;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: shell_bench [N]\n");
    return 2;
  }
  // The tool makes its sandbox directories in the workspace and reads the
  // configuration layers; keep both inside a scratch directory.
  auto dir = support::TempDir::create("tarvik-shell-bench");
  if (!dir) {
    std::fprintf(stderr, "[bench] %s\n", dir.error().message.c_str());
    return 1;
  }
  support::set_env("TARVIK_CONFIG_HOME", dir->path().string());
  auto guard = runtime::enter_hosted_execution_context({dir->path(), dir->path(), {}, std::nullopt});

  // First, while the heap holds nothing freed that a later call could reuse.
  support::set_env("TARVIK_EXECUTE_CODE_CWD", dir->path().string());
  output_cases(dir->path());
  compare("true", "true", 0, runs);
  compare("printf 10MB", kPrint10Mb, 10000000, runs);
  return 0;
}
