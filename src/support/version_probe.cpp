/*
 * Runs a program's `--version` under a deadline and folds the outcome into one answer.
 */
#include "support/version_probe.hpp"

#include "support/process.hpp"

namespace support {

VersionAnswer ask_version(const std::string& name, std::chrono::milliseconds deadline) {
  Command command;
  command.argv = {name, "--version"};
  auto result = run_process(command, {.out_limit = 64 * 1024, .err_limit = 64 * 1024, .deadline = deadline});
  if (!result) return {.start_error = result.error().message};
  // Output is handed back even when `ok` is false, as after a timeout.
  return {.ok = result->exit_code == 0 && !result->timed_out,
          .out = std::move(result->out),
          .err = std::move(result->err)};
}

}  // namespace support
