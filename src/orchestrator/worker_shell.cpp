#include "orchestrator/worker_shell.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_write.hpp"
#include "support/output_capture.hpp"
#include "support/process.hpp"

namespace orchestrator::worker {
namespace {

using std::chrono::milliseconds;

std::string trim_end(std::string text) {
  const auto end = text.find_last_not_of(" \t\n\r\v\f");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

milliseconds read_timeout(const nlohmann::json& input) {
  const auto it = input.find("timeout");
  if (it == input.end() || !it->is_number_integer()) return kDefaultShellTimeout;
  if (it->is_number_unsigned()) return milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX / 1'000'000));
  const auto value = it->get<std::int64_t>();
  return value < 0 ? kDefaultShellTimeout : milliseconds(value);
}

std::optional<std::filesystem::path> read_workdir(const nlohmann::json& input, const std::filesystem::path& fallback) {
  if (const auto it = input.find("workdir"); it != input.end()) {
    if (it->is_string()) return std::filesystem::path(it->get<std::string>());
    return std::nullopt;
  }
  if (const auto it = input.find("cwd"); it != input.end() && it->is_string()) {
    return std::filesystem::path(it->get<std::string>());
  }
  return fallback;
}

}  // namespace

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t start = text.size() - max_bytes;
  // Step past continuation bytes so the tail starts on a character; on
  // ill-formed text give up after the longest sequence.
  for (int i = 0; i < 3 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i) {
    ++start;
  }
  return text.substr(start);
}

runtime::ToolOutcome execute_streaming_shell(std::string_view tool_name, const nlohmann::json& input,
                                             const std::filesystem::path& default_cwd, const WorkerLink& link,
                                             const std::string& call_id) {
  const auto fail = [](std::string message) { return tl::make_unexpected(runtime::ToolError{std::move(message)}); };
  const auto command_it = input.is_object() ? input.find("command") : input.end();
  if (!input.is_object() || command_it == input.end() || !command_it->is_string() ||
      command_it->get_ref<const std::string&>().empty()) {
    return fail("No command provided.");
  }
  const std::string& command_text = command_it->get_ref<const std::string&>();
  const milliseconds timeout = read_timeout(input);

  const bool powershell = tool_name == "PowerShell";
  const std::string program = powershell ? "pwsh" : "bash";
  support::Command command;
  command.argv = powershell ? std::vector<std::string>{program, "-NoProfile", "-NonInteractive", "-Command", command_text}
                            : std::vector<std::string>{program, "-lc", command_text};
  // Started from the held folder (or one opened beneath it), never by a
  // name that another command of the turn may have made a link.
  if (const auto workdir = read_workdir(input, default_cwd)) {
    if (auto in = support::start_in(command, *workdir); !in) return fail(in.error().message);
  }

  // Finished lines of standard output are shown as they come; a last line
  // without its newline is shown at the end. An update carries the tail of
  // the output so far and updates are spaced out, so a command that prints
  // many lines costs the front end a bounded amount per second instead of
  // all its output again for every line. The last update always goes out.
  // What is kept of the output is bounded however much the command prints.
  support::HeadTailCapture out(support::kMaxToolOutputBytes);
  std::string partial_line;
  bool unsent = false;
  std::optional<std::chrono::steady_clock::time_point> last_update;
  const auto send_update = [&](bool force) {
    if (!unsent) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && last_update && now - *last_update < kShellUpdateInterval) return;
    unsent = false;
    last_update = now;
    const std::string recent = out.last(kShellUpdateTailBytes + 3);  // room to start on a whole character
    link.send_while_running(
        events::ToolCallUpdate{link.agent_id, call_id, std::string(utf8_tail(recent, kShellUpdateTailBytes))});
  };
  const auto take_lines = [&](bool flush) {
    const auto nl = partial_line.rfind('\n');
    if (nl != std::string::npos) {
      out.append(std::string_view(partial_line).substr(0, nl + 1));
      partial_line.erase(0, nl + 1);
      unsent = true;
    }
    // A line that never ends is taken as it comes rather than held whole.
    if (!flush && partial_line.size() > kShellUpdateTailBytes) {
      out.append(partial_line);
      partial_line.clear();
      unsent = true;
    }
    if (flush && !partial_line.empty()) {
      out.append(partial_line);
      out.append("\n");
      partial_line.clear();
      unsent = true;
    }
    send_update(flush);
  };

  // The runner drains both outputs together, stops the whole group on the
  // time limit or a cancel, and takes only a moment's output from a
  // background job the command leaves behind.
  support::RunOptions options;
  options.keep_head_and_tail = support::kMaxToolOutputBytes;
  options.deadline = timeout;
  options.grace = support::command_stop_grace();
  options.cancel = [&] {
    // Polled while the command runs: a held update goes out once its
    // interval has passed even when no more output comes.
    send_update(false);
    return link.cancel.is_cancelled();
  };
  options.on_output = [&](std::string_view piece) {
    partial_line += piece;
    take_lines(false);
  };
  // The command is the call's: it must not run on once the engine is gone.
  options.end_with_engine = true;
  auto ran = support::run_process(command, options);
  if (!ran) {
    const auto& error = ran.error();
    return fail(fmt::format("Failed to spawn {}: {}", program,
                            error.code != 0 ? std::string(std::strerror(error.code)) : error.message));
  }
  take_lines(true);

  std::string printed = out.text();
  if (ran->timed_out) {
    return fail(fmt::format("Command timed out after {}ms. Partial output:\n{}", timeout.count(), printed));
  }
  if (ran->cancelled) return fail(fmt::format("Command cancelled. Partial output:\n{}", printed));
  // The status would be the watcher's: the command's own end is unknown.
  if (ran->watcher_lost) {
    return fail(fmt::format("{}. Partial output:\n{}", support::watcher_lost_text(*ran), printed));
  }
  nlohmann::json report = {{"interrupted", false},
                           {"returnCodeInterpretation", fmt::format("exit_code:{}", ran->exit_code.value_or(-1))},
                           {"stderr", trim_end(support::head_tail_text(ran->err, ran->err_omitted, ran->err_tail))},
                           {"stdout", trim_end(std::move(printed))}};
  return support::to_compact(report);
}

}  // namespace orchestrator::worker
