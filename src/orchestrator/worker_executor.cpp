#include "orchestrator/worker_executor.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/output_masking.hpp"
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

// The id of the call running on this thread, set around one call so that
// parallel calls each tag their events with their own id.
thread_local std::optional<std::string> tool_call_id_hint;

class HintScope {
 public:
  explicit HintScope(std::string id) { tool_call_id_hint = std::move(id); }
  ~HintScope() { tool_call_id_hint.reset(); }
  HintScope(const HintScope&) = delete;
  HintScope& operator=(const HintScope&) = delete;
};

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
                                         Shared<loop_detection::LoopDetectionService> loop_guard,
                                         std::filesystem::path cwd)
    : link_(std::move(link)), tools_(std::move(tools)), loop_guard_(std::move(loop_guard)), cwd_(std::move(cwd)) {}

std::string ChannelToolExecutor::pop_call_id() {
  if (tool_call_id_hint) {
    std::string id = std::move(*tool_call_id_hint);
    tool_call_id_hint.reset();
    return id;
  }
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

std::string ChannelToolExecutor::peek_call_id() const {
  if (tool_call_id_hint) return *tool_call_id_hint;
  {
    std::lock_guard lock(link_.call_ids->mu);
    if (!link_.call_ids->value.empty()) return link_.call_ids->value.front();
  }
  return fmt::format("tool-{}-peek", link_.agent_id);
}

runtime::ToolOutcome ChannelToolExecutor::execute_with_call_id_hint(const std::string& id,
                                                                    const std::string& tool_name,
                                                                    const std::string& input) {
  {
    std::lock_guard lock(link_.call_ids->mu);
    auto& ids = link_.call_ids->value;
    if (auto it = std::find(ids.begin(), ids.end(), id); it != ids.end()) ids.erase(it);
  }
  HintScope hint(id);
  return execute(tool_name, input);
}

runtime::ToolOutcome ChannelToolExecutor::execute_with_id(const std::string& id, const std::string& tool_name,
                                                          const std::string& input) {
  return execute_with_call_id_hint(id, tool_name, input);
}

std::vector<runtime::ToolOutcome> ChannelToolExecutor::execute_batch_with_ids(
    const std::vector<runtime::ToolCallRequest>& calls) {
  std::vector<runtime::ToolOutcome> results(calls.size(), tl::make_unexpected(runtime::ToolError{}));
  if (calls.size() == 1) {
    results[0] = execute_with_call_id_hint(calls[0].id, calls[0].name, calls[0].input);
    return results;
  }
  const auto run = [&](std::size_t i) {
    try {
      results[i] = execute_with_call_id_hint(calls[i].id, calls[i].name, calls[i].input);
    } catch (const std::exception& e) {
      results[i] = tl::make_unexpected(runtime::ToolError{fmt::format("tool worker thread panicked: {:?}", e.what())});
    } catch (...) {
      results[i] = tl::make_unexpected(runtime::ToolError{"tool worker thread panicked: \"unknown\""});
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> inline_calls;
  threads.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      inline_calls.push_back(i);  // no thread to spare: the call still gets its result
    }
  }
  for (const std::size_t i : inline_calls) run(i);
  for (auto& thread : threads) thread.join();
  return results;
}

runtime::ToolOutcome ChannelToolExecutor::execute(const std::string& tool_name, const std::string& input) {
  link_.send_quiet(events::StatusUpdate{tool_name, truncate_utf8(input, 40), 0, std::nullopt, std::nullopt});
  {
    std::lock_guard lock(loop_guard_->mu);
    const auto check = loop_guard_->value.check_tool_call(tool_name, input);
    if (check.stop()) return tl::make_unexpected(runtime::ToolError{loop_detection::loop_error_text(check)});
  }

  const auto started = Clock::now();
  auto parsed = support::decode_text<nlohmann::json>(input);
  const nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(input);

  const bool file_tool = is_file_writing_tool(tool_name);
  std::optional<std::filesystem::path> path = file_tool ? written_path(value) : std::nullopt;
  std::error_code exists_ec;
  const bool existed = path && std::filesystem::exists(*path, exists_ec);

  if (tool_name == "AskUser") {
    return run_ask_user(value, started, link_, [this] { return pop_call_id(); });
  }

  runtime::ToolOutcome result;
  if (tool_name.rfind("mcp__", 0) == 0 && !has_mcp_tool(*tools_, tool_name)) {
    result = tl::make_unexpected(runtime::ToolError{fmt::format("MCP tool '{}' has no active server connection", tool_name)});
  } else if (is_shell_tool(tool_name)) {
    result = execute_streaming_shell(tool_name, value, cwd_, link_, peek_call_id());
  } else {
    result = tools_->execute(tool_name, value);
  }

  const bool failed = !result.has_value();
  std::string text = failed ? std::move(result.error().message) : std::move(*result);
  if (runtime::likely_contains_secrets(text)) text = runtime::mask_tool_output(std::move(text)).text;
  std::optional<events::DiffInfo> diff;
  if (file_tool && !failed) {
    if (path && existed) {
      const auto first = modified_at(*path);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto second = modified_at(*path);
      if (first && second && *second > *first) text += kReformatNote;
    }
    diff = extract_diff(text);
  }

  link_.send(events::ToolCallEnd{link_.agent_id, pop_call_id(), truncate_utf8(text, 500), failed,
                                 Clock::now() - started, std::move(diff)});
  link_.mark_tool_boundary();
  if (failed) return tl::make_unexpected(runtime::ToolError{std::move(text)});
  return text;
}

}  // namespace orchestrator::worker
