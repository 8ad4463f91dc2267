#include "orchestrator/worker_shell.hpp"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_write.hpp"
#include "support/process.hpp"

namespace orchestrator::worker {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{20};
// Between TERM and KILL for a command that is being stopped.
constexpr milliseconds kGrace{2000};
// After the command has ended, a background job it left may hold the
// output open; what is already on its way is taken, then the call returns.
constexpr milliseconds kLinger{100};
constexpr milliseconds kMaxReadAfterExit{1000};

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
  command.cwd = read_workdir(input, default_cwd);

  auto spawned = support::Child::spawn(command, support::ChildInput::null);
  if (!spawned) {
    const auto& error = spawned.error();
    return fail(fmt::format("Failed to spawn {}: {}", program,
                            error.code != 0 ? std::string(std::strerror(error.code)) : error.message));
  }
  support::Child& child = *spawned;

  const auto start = Clock::now();
  const auto deadline = start + timeout;
  std::string out;
  std::string err;
  std::string partial_line;
  bool out_open = true;
  bool err_open = true;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<Clock::time_point> term_sent;
  bool kill_sent = false;
  std::optional<Clock::time_point> exited_at;
  Clock::time_point last_data = start;

  const auto take_lines = [&](bool flush) {
    std::size_t pos = 0;
    while (true) {
      const auto nl = partial_line.find('\n', pos);
      if (nl == std::string::npos) break;
      out.append(partial_line, pos, nl - pos);
      out += '\n';
      pos = nl + 1;
      link.send_quiet(events::ToolCallUpdate{link.agent_id, call_id, out});
    }
    partial_line.erase(0, pos);
    if (flush && !partial_line.empty()) {
      out += partial_line;
      out += '\n';
      partial_line.clear();
      link.send_quiet(events::ToolCallUpdate{link.agent_id, call_id, out});
    }
  };

  for (;;) {
    if (out_open || err_open) {
      auto got = child.read_some(kTick);
      if (!got) {
        out_open = err_open = false;  // a read error ends the reading
      } else {
        if (!got->out.empty() || !got->err.empty()) last_data = Clock::now();
        partial_line += got->out;
        err += got->err;
        take_lines(false);
        if (got->out_closed) out_open = false;
        if (got->err_closed) err_open = false;
      }
    } else if (child.wait_for(kTick)) {
      break;
    }

    const auto now = Clock::now();
    if (!exited_at && child.exited()) exited_at = now;
    if (exited_at) {
      if (!out_open && !err_open) break;
      if (now - std::max(*exited_at, last_data) >= kLinger || now - *exited_at >= kMaxReadAfterExit) break;
      continue;
    }
    if (!term_sent) {
      if (now >= deadline) timed_out = true;
      else if (link.cancel.is_cancelled()) cancelled = true;
      if (timed_out || cancelled) {
        child.kill_group(SIGTERM);
        term_sent = now;
      }
    } else if (!kill_sent && now - *term_sent >= kGrace) {
      child.kill_group(SIGKILL);
      kill_sent = true;
    }
  }
  take_lines(true);

  const support::ExitStatus status = child.wait();
  if (timed_out) return fail(fmt::format("Command timed out after {}ms. Partial output:\n{}", timeout.count(), out));
  if (cancelled) return fail(fmt::format("Command cancelled. Partial output:\n{}", out));
  const int code = status.code ? *status.code : -1;
  nlohmann::json report = {{"interrupted", false},
                           {"returnCodeInterpretation", fmt::format("exit_code:{}", code)},
                           {"stderr", trim_end(std::move(err))},
                           {"stdout", trim_end(std::move(out))}};
  return support::to_compact(report);
}

}  // namespace orchestrator::worker
