/*
 * Runs a piece of code in a fresh interpreter process and reports its output, exit code and
 * duration as JSON. A static table maps the requested language to a program and the option that
 * takes code on the command line. The run then waits for the process, and the way it ended decides
 * the exit code and any note added to stderr. No state is kept between calls, so one call's
 * variables are gone in the next.
 */
#include "exec/repl.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/bash.hpp"
#include "support/output_capture.hpp"
#include "support/json_write.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"
#include "exec/execute_code.hpp"

namespace tools {

namespace {

// One language: its accepted names in lower case, the programs to try in order, the option before
// the code, and the error when no program is found. The views point at string literals, which
// outlive the table.
struct ReplLanguage {
  std::vector<std::string_view> names;
  std::vector<std::string_view> candidates;
  std::string_view option;
  std::string_view not_found;
};

const std::vector<ReplLanguage>& repl_languages() {
  static const std::vector<ReplLanguage> table = {
      {{"py", "python"}, {"python3", "python"}, "-c", "python runtime not found"},
      {{"js", "node", "javascript"}, {"node"}, "-e", "node runtime not found"},
      {{"ps", "pwsh", "powershell"}, {"pwsh", "powershell"}, "-Command", "powershell runtime not found"},
      {{"sh", "bash", "shell"}, {"bash", "sh"}, "-lc", "shell runtime not found"},
  };
  return table;
}

}  // namespace

// The name is trimmed and lowercased before the lookup, so " PY " becomes "py" and gives python3
// with "-c". The first row listing the name decides: if none of its programs resolve, that row's
// error is returned and no other row is tried.
tl::expected<ReplRuntime, std::string> resolve_repl_runtime(std::string_view language) {
  const std::string name = support::ascii_lower(support::trim_unicode(language));
  for (const auto& row : repl_languages()) {
    bool listed = false;
    for (std::string_view n : row.names) listed = listed || n == name;
    if (!listed) continue;
    for (std::string_view candidate : row.candidates) {
      if (resolve_command_path(candidate)) return ReplRuntime{std::string(candidate), std::string(row.option)};
    }
    return tl::make_unexpected(std::string(row.not_found));
  }
  return tl::make_unexpected(fmt::format("unsupported REPL language: {}", name));
}

// An ordered object keeps insertion order, so the order of these assignments is the order of the
// keys in the output.
void to_json(nlohmann::ordered_json& out, const ReplOutput& output) {
  out = nlohmann::ordered_json::object();
  out["language"] = output.language;
  out["stdout"] = output.stdout_text;
  out["stderr"] = output.stderr_text;
  out["exitCode"] = output.exit_code;
  out["durationMs"] = output.duration_ms;
}

tl::expected<std::string, std::string> run_repl(ReplInput input) {
  // Only the check trims; the code is passed on unchanged, since leading spaces can matter to an
  // interpreter.
  if (support::trim_unicode(input.code).empty()) return tl::make_unexpected(std::string("code must not be empty"));
  auto runtime = resolve_repl_runtime(input.language);
  if (!runtime) return tl::make_unexpected(runtime.error());

  const auto started = std::chrono::steady_clock::now();
  support::Command command;
  command.argv = {runtime->program, runtime->option, std::move(input.code)};
  support::RunOptions options;
  options.keep_head_and_tail = support::kMaxToolOutputBytes;
  options.grace = support::command_stop_grace();
  if (input.timeout_ms) options.deadline = runtime::time_limit_from_millis(*input.timeout_ms);
  options.end_with_engine = true;
  auto result = support::run_process(command, options);
  if (!result) return tl::make_unexpected(std::move(result.error().message));

  ReplOutput output;
  // Reports the language as the caller wrote it, not the normalized name.
  output.language = std::move(input.language);
  output.stdout_text = support::head_tail_text(result->out, result->out_omitted, result->out_tail);
  output.stderr_text = support::head_tail_text(result->err, result->err_omitted, result->err_tail);
  if (result->watcher_lost && !result->timed_out && !result->cancelled) {
    return tl::make_unexpected(runtime::lost_watcher_message(*result, output.stdout_text, output.stderr_text));
  }
  // Unlike the PowerShell tool, a timeout wins over a cancel here. Without a reported exit code it
  // becomes 124, while the other endings fall back to 1, so a missing code never reads as success.
  if (result->timed_out) {
    output.stderr_text = runtime::stderr_with_timeout(output.stderr_text, *input.timeout_ms);
    output.exit_code = result->exit_code.value_or(124);
  } else if (result->cancelled) {
    output.stderr_text = runtime::stderr_with_cancel(output.stderr_text);
    output.exit_code = result->exit_code.value_or(1);
  } else {
    output.exit_code = result->exit_code.value_or(1);
  }
  output.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  nlohmann::ordered_json json;
  to_json(json, output);
  return support::to_pretty(json);
}

}  // namespace tools
