// The shell tool against `sh -c` doing the same thing directly, for a command
// that does nothing (`true`: the tool's fixed cost per call) and one that
// prints 10 MB (the cost of collecting and decoding output). Prints the wall
// time of N repetitions of each and the ratio tool / direct.
//
//   shell_bench [N]     (default 20)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "exec/bash.hpp"
#include "config/execution_context.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPrint10Mb = "head -c 10000000 /dev/zero | tr '\\0' x";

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
  return out && out->stdout_text.size() == expected_bytes && !out->interrupted;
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

  compare("true", "true", 0, runs);
  compare("printf 10MB", kPrint10Mb, 10000000, runs);
  return 0;
}
