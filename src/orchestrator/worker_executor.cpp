#include "orchestrator/worker_executor.hpp"

#include <chrono>
#include <functional>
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

std::uint64_t start_or_one(const nlohmann::json& value) {
  if (!value.is_number_integer()) return 1;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  const auto element = value.get<std::int64_t>();
  return element < 0 ? 1 : static_cast<std::uint64_t>(element);
}

support::DecodeStatus not_a_diff(std::string_view found) {
  return tl::make_unexpected(support::invalid_type_error(found, "a structured patch"));
}

using MemberReader = std::function<support::DecodeStatus(const std::string& key, support::JsonSource& value)>;
using ElementReader = std::function<support::DecodeStatus(support::JsonSource& element)>;

// An object's members, each read by `read`.
support::DecodeStatus read_members(support::MapAccess& members, const MemberReader& read) {
  for (;;) {
    auto key = members.next_key();
    if (!key) return tl::make_unexpected(std::move(key.error()));
    if (!*key) return {};
    auto member = members.next_value([&](support::JsonSource& value) { return read(**key, value); });
    if (!member) return member;
  }
}

// An array, each element read by `read`; anything else is not a diff.
support::DecodeStatus read_array(support::JsonSource& src, std::string_view what, const ElementReader& read) {
  return src.read_struct(
      what, [](support::MapAccess&) { return not_a_diff("an object"); },
      [&](support::SeqAccess& elements) -> support::DecodeStatus {
        for (;;) {
          auto more = elements.next_element(read);
          if (!more) return tl::make_unexpected(std::move(more.error()));
          if (!*more) return {};
        }
      });
}

// One element of "structuredPatch": an object whose "lines" is an array
// (its last such member, as a key given twice reads). Its lines are checked
// and counted, and where the array stands kept: not the lines themselves.
support::DecodeStatus read_hunk(support::JsonSource& src, events::DiffHunk& hunk, std::uint64_t& added,
                                std::uint64_t& removed) {
  hunk.old_start = 1;
  hunk.new_start = 1;
  bool has_lines = false;
  std::uint64_t hunk_added = 0;
  std::uint64_t hunk_removed = 0;
  auto status = src.read_struct(
      "a hunk",
      [&](support::MapAccess& members) {
        return read_members(members, [&](const std::string& key, support::JsonSource& value) -> support::DecodeStatus {
          if (key == "oldStart" || key == "newStart") {
            auto number = value.read_any();
            if (!number) return tl::make_unexpected(std::move(number.error()));
            (key == "oldStart" ? hunk.old_start : hunk.new_start) = start_or_one(*number);
            return {};
          }
          if (key != "lines") return value.skip();
          has_lines = true;
          hunk_added = 0;
          hunk_removed = 0;
          const auto from = value.text_offset();
          auto read = read_array(value, "lines", [&](support::JsonSource& element) -> support::DecodeStatus {
            auto line = element.read_any();
            if (!line) return tl::make_unexpected(std::move(line.error()));
            if (!line->is_string()) return {};
            const std::string& text = line->get_ref<const std::string&>();
            if (!text.empty()) {
              hunk_added += text[0] == '+';
              hunk_removed += text[0] == '-';
            }
            return {};
          });
          if (!read) return read;
          const auto to = value.text_offset();
          if (!from || !to || *to < *from) return not_a_diff("a patch not read from text");
          hunk.answer_lines = events::TextSpan{*from, *to - *from};
          return {};
        });
      },
      [](support::SeqAccess&) { return not_a_diff("an array"); });
  if (!status) return status;
  if (!has_lines) return not_a_diff("a hunk without lines");
  added += hunk_added;
  removed += hunk_removed;
  return {};
}

}  // namespace

std::optional<events::DiffInfo> extract_diff(const support::SharedText& output) {
  // Read as it stands rather than as a document: a file tool's answer can be
  // tens of megabytes of patch lines. Each hunk's lines are checked and
  // counted here, and kept as where they stand in the answer, which the
  // diff shares: they are read out again only as the event is written. All
  // or nothing, as before: any part that is not as a patch reads gives no
  // diff.
  events::DiffInfo diff;
  bool has_patch = false;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  const auto status = support::decode_text_with(output.view(), [&](support::JsonSource& src) {
    return src.read_map("an object", [&](support::MapAccess& members) {
      return read_members(members, [&](const std::string& key, support::JsonSource& value) -> support::DecodeStatus {
        if (key == "filePath") {
          auto path = value.read_any();
          if (!path) return tl::make_unexpected(std::move(path.error()));
          diff.file_path = path->is_string() ? path->get<std::string>() : std::string();
          return {};
        }
        if (key != "structuredPatch") return value.skip();
        diff.hunks.clear();
        added = 0;
        removed = 0;
        has_patch = true;
        return read_array(value, "a structured patch", [&](support::JsonSource& element) {
          events::DiffHunk hunk;
          auto read = read_hunk(element, hunk, added, removed);
          if (read) diff.hunks.push_back(std::move(hunk));
          return read;
        });
      });
    });
  });
  if (!status || !has_patch) return std::nullopt;
  diff.added = added;
  diff.removed = removed;
  diff.answer = output;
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

runtime::ToolOutcome ChannelToolExecutor::run_admitted(const host::ToolCallView& call, nlohmann::json input) {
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
  auto result = tools_->execute(call.name, std::move(input));
  if (result && path && existed) {
    const auto first = modified_at(*path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto second = modified_at(*path);
    if (first && second && *second > *first) *result += kReformatNote;
  }
  return result;
}

runtime::ToolAnswer ChannelToolExecutor::on_call_finished(const host::ToolCallView& call,
                                                          runtime::ToolOutcome outcome, host::CallFate fate) {
  // A loop-guard stop is the turn's end, not a call; AskUser reported its
  // own end with the answer.
  if (fate == host::CallFate::LoopStopped) return outcome;
  const bool ran = fate == host::CallFate::Ran;
  if (ran && call.name == "AskUser") return outcome;
  if (!outcome) {
    link_.send(events::ToolCallEnd{link_.agent_id, call.id, truncate_utf8(outcome.error().message, 500), true,
                                   Clock::now() - call.started, std::nullopt});
    link_.mark_tool_boundary();
    return outcome;
  }
  // The event's diff and the call's result share the answer: the event
  // may still be waiting to be written when the session takes the result.
  support::SharedText answer(std::move(*outcome));
  std::optional<events::DiffInfo> diff;
  if (ran && is_file_writing_tool(call.name)) diff = extract_diff(answer);
  link_.send(events::ToolCallEnd{link_.agent_id, call.id, truncate_utf8(answer.view(), 500), false,
                                 Clock::now() - call.started, std::move(diff)});
  link_.mark_tool_boundary();
  return answer;
}

}  // namespace orchestrator::worker
