/*
 * Runs one command through the first PowerShell found and reports it as the shell tool's JSON
 * record. A background run returns at once with the process id as its task id. A foreground run
 * waits, joins the kept head and tail of each stream, then sorts the ending into cancelled, timed
 * out or exited. A non-zero exit is still a successful result here; errors are kept for a missing
 * program, a failed start or a lost watcher.
 */
#include "exec/powershell.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "exec/bash.hpp"
#include "support/output_capture.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "exec/execute_code.hpp"

namespace tools {

namespace {

std::optional<std::string> find_powershell() {
  for (const char* name : {"pwsh", "powershell"}) {
    if (resolve_command_path(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

tl::expected<std::string, std::string> run_powershell(PowerShellInput input) {
  const auto program = find_powershell();
  if (!program) {
    return tl::make_unexpected(std::string("PowerShell executable not found (expected `pwsh` or `powershell` in PATH)"));
  }
  support::Command command;
  command.argv = {*program, "-NoProfile", "-NonInteractive", "-Command", std::move(input.command)};

  runtime::BashCommandOutput output;
  // A missing flag means foreground. This branch returns before the timeout is read, so a time
  // limit applies to foreground runs only.
  if (input.run_in_background.value_or(false)) {
    auto pid = runtime::start_detached(command);
    if (!pid) return tl::make_unexpected(std::move(pid.error().message));
    output.background_task_id = std::to_string(*pid);
    output.backgrounded_by_user = true;
    output.assistant_auto_backgrounded = false;
    output.no_output_expected = true;
    return runtime::render_bash_output(output);
  }

  support::RunOptions options;
  options.keep_head_and_tail = support::kMaxToolOutputBytes;
  options.grace = support::command_stop_grace();
  if (input.timeout) options.deadline = runtime::time_limit_from_millis(*input.timeout);
  options.end_with_engine = true;
  auto result = support::run_process(command, options);
  if (!result) return tl::make_unexpected(std::move(result.error().message));

  output.stdout_text = support::head_tail_text(result->out, result->out_omitted, result->out_tail);
  output.stderr_text = support::head_tail_text(result->err, result->err_omitted, result->err_tail);
  // Losing the watcher is an error only when neither a timeout nor a cancel already explains the
  // ending.
  if (result->watcher_lost && !result->timed_out && !result->cancelled) {
    return tl::make_unexpected(runtime::lost_watcher_message(*result, output.stdout_text, output.stderr_text));
  }
  // Tested before the timeout, so a run with both flags set reports the cancel.
  if (result->cancelled) {
    output.stderr_text = runtime::stderr_with_cancel(output.stderr_text);
    output.interrupted = true;
    output.no_output_expected = false;
  } else if (result->timed_out) {
    output.stderr_text = runtime::stderr_with_timeout(output.stderr_text, *input.timeout);
    output.interrupted = true;
    output.return_code_interpretation = "timeout";
    output.no_output_expected = false;
  } else {
    // Exit code 3 gives "exit_code:3"; 0 or no code leaves the field unset.
    if (result->exit_code && *result->exit_code != 0) {
      output.return_code_interpretation = fmt::format("exit_code:{}", *result->exit_code);
    }
    // Raw bytes, unlike the shell tool: a lone line feed counts as output.
    output.no_output_expected = result->out.empty() && result->err.empty();
  }
  return runtime::render_bash_output(output);
}

}  // namespace tools
