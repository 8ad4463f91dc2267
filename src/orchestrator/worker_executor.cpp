#include "orchestrator/worker_executor.hpp"

#include <chrono>
#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exec/bash.hpp"
#include "orchestrator/labels.hpp"
#include "orchestrator/worker_prompts.hpp"
#include "orchestrator/worker_shell.hpp"
#include "support/json_decode.hpp"
#include "support/sync.hpp"

namespace orchestrator::worker {
namespace {

using Clock = std::chrono::steady_clock;

bool has_mcp_tool(const tools::GlobalToolRegistry& tools, std::string_view name) {
  for (const auto& tool : tools.mcp_tools()) {
    if (tool.qualified_name == name) return true;
  }
  return false;
}

bool is_file_writing_tool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "edit_file" || name == "write_file";
}

bool is_shell_tool(std::string_view name) { return name == "bash" || name == "Bash" || name == "PowerShell"; }

std::optional<std::filesystem::path> written_path(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("file_path");
  if (it == input.end()) it = input.find("path");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return std::filesystem::path(it->get<std::string>());
}

std::optional<std::filesystem::file_time_type> modified_at(const std::filesystem::path& path) {
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

std::uint64_t start_or_one(const nlohmann::json& hunk, const char* key) {
  const auto it = hunk.find(key);
  if (it == hunk.end() || !it->is_number_integer()) return 1;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 1 : static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<events::DiffInfo> extract_diff(std::string_view output) {
  auto parsed = support::decode_text<nlohmann::json>(output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& root = *parsed;
  events::DiffInfo diff;
  if (auto it = root.find("filePath"); it != root.end() && it->is_string()) diff.file_path = it->get<std::string>();
  const auto patch = root.find("structuredPatch");
  if (patch == root.end() || !patch->is_array()) return std::nullopt;
  for (const auto& hunk_json : *patch) {
    if (!hunk_json.is_object()) return std::nullopt;
    const auto lines = hunk_json.find("lines");
    if (lines == hunk_json.end() || !lines->is_array()) return std::nullopt;
    events::DiffHunk hunk;
    hunk.old_start = start_or_one(hunk_json, "oldStart");
    hunk.new_start = start_or_one(hunk_json, "newStart");
    for (const auto& line_json : *lines) {
      if (!line_json.is_string()) continue;
      const auto& line = line_json.get_ref<const std::string&>();
      events::DiffLine out{events::DiffLineKind::Context, line};
      if (!line.empty() && (line[0] == ' ' || line[0] == '-' || line[0] == '+')) {
        out.text = line.substr(1);
        if (line[0] == '-') {
          out.kind = events::DiffLineKind::Removed;
          ++diff.removed;
        } else if (line[0] == '+') {
          out.kind = events::DiffLineKind::Added;
          ++diff.added;
        }
      }
      hunk.lines.push_back(std::move(out));
    }
    diff.hunks.push_back(std::move(hunk));
  }
  return diff;
}

ChannelToolExecutor::ChannelToolExecutor(WorkerLink link, std::shared_ptr<const tools::GlobalToolRegistry> tools,
                                         std::optional<std::set<std::string>> allowed_tools,
                                         std::filesystem::path cwd)
    : host::GatedToolExecutor(host::ToolGate{std::move(allowed_tools), std::string(host::kAllowedToolsFlagReason),
                                             /*loop_guard=*/true, /*parallel=*/true}),
      link_(std::move(link)), tools_(std::move(tools)), cwd_(std::move(cwd)) {}

std::string ChannelToolExecutor::pop_call_id() {
  {
    std::lock_guard lock(link_.call_ids->mu);
    auto& ids = link_.call_ids->value;
    if (!ids.empty()) {
      std::string id = std::move(ids.front());
      ids.pop_front();
      return id;
    }
  }
  return fmt::format("tool-{}-{}-{}", link_.agent_id, epoch_millis(), support::next_id());
}

void ChannelToolExecutor::on_call_started(host::ToolCallView& call) {
  if (call.id.empty()) {
    call.id = pop_call_id();
  } else {
    std::lock_guard lock(link_.call_ids->mu);
    auto& ids = link_.call_ids->value;
    if (auto it = std::find(ids.begin(), ids.end(), call.id); it != ids.end()) ids.erase(it);
  }
  link_.send_quiet(events::StatusUpdate{call.name, truncate_utf8(call.input, 40), 0, std::nullopt, std::nullopt});
}

runtime::ToolOutcome ChannelToolExecutor::run_admitted(const host::ToolCallView& call, const nlohmann::json& input) {
  // A tool that waits (on the network, on code it runs) ends on the
  // agent's cancel instead of holding the worker until its own limit.
  runtime::CommandCancelScope stop_waits([cancel = link_.cancel] { return cancel.is_cancelled(); });
  if (call.name == "AskUser") {
    // It reports its own end, with the user's answer.
    return run_ask_user(input, call.started, link_, [&call] { return call.id; });
  }
  if (call.name.rfind("mcp__", 0) == 0 && !has_mcp_tool(*tools_, call.name)) {
    return tl::make_unexpected(
        runtime::ToolError{fmt::format("MCP tool '{}' has no active server connection", call.name)});
  }
  if (is_shell_tool(call.name)) return execute_streaming_shell(call.name, input, cwd_, link_, call.id);

  const bool file_tool = is_file_writing_tool(call.name);
  std::optional<std::filesystem::path> path = file_tool ? written_path(input) : std::nullopt;
  std::error_code exists_ec;
  const bool existed = path && std::filesystem::exists(*path, exists_ec);
  auto result = tools_->execute(call.name, input);
  if (result && path && existed) {
    const auto first = modified_at(*path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto second = modified_at(*path);
    if (first && second && *second > *first) *result += kReformatNote;
  }
  return result;
}

runtime::ToolOutcome ChannelToolExecutor::on_call_finished(const host::ToolCallView& call,
                                                           runtime::ToolOutcome outcome, host::CallFate fate) {
  // A loop-guard stop is the turn's end, not a call; AskUser reported its
  // own end with the answer.
  if (fate == host::CallFate::LoopStopped) return outcome;
  const bool ran = fate == host::CallFate::Ran;
  if (ran && call.name == "AskUser") return outcome;
  const bool failed = !outcome.has_value();
  const std::string& text = failed ? outcome.error().message : *outcome;
  std::optional<events::DiffInfo> diff;
  if (ran && !failed && is_file_writing_tool(call.name)) diff = extract_diff(text);
  link_.send(events::ToolCallEnd{link_.agent_id, call.id, truncate_utf8(text, 500), failed,
                                 Clock::now() - call.started, std::move(diff)});
  link_.mark_tool_boundary();
  return outcome;
}

}  // namespace orchestrator::worker
