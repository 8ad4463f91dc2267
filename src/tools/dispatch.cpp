#include "tools/dispatch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "exec/grep_search_input.hpp"
#include "tools/ask_user.hpp"
#include "tools/config_tool.hpp"
#include "tools/dispatch_util.hpp"
#include "tools/emit_artifact.hpp"
#include "tools/file_tools.hpp"
#include "tools/interaction_tools.hpp"
#include "exec/knowledge.hpp"
#include "exec/notebook_edit.hpp"
#include "exec/powershell.hpp"
#include "exec/repl.hpp"
#include "exec/skill_tool.hpp"
#include "exec/todo_write.hpp"
#include "exec/tool_records.hpp"
#include "tools/tool_search.hpp"
#include "exec/web_fetch.hpp"
#include "exec/web_search.hpp"

namespace tools {

namespace {

using Overrides = const ExecuteCodeSandboxOverrides*;

runtime::ToolOutcome fail(std::string text) { return tl::make_unexpected(runtime::ToolError{std::move(text)}); }

// The input read as the tool's record, then the runner; a reader failure is
// the answer and the runner never starts.
template <class T, class Run>
runtime::ToolOutcome with_record(const nlohmann::json& input, Run run) {
  auto record = from_value<T>(input);
  if (!record) return tl::make_unexpected(std::move(record.error()));
  return run(std::move(*record));
}

runtime::ToolOutcome from_text_result(tl::expected<std::string, std::string> result) {
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

// Built-in tools whose runners live in parts of the engine this build does
// not have yet. Their input is still read, so a malformed call answers with
// the reader's text as it will once the runner is there.
struct PendingRunner {
  std::string_view tool;
  std::string_view text;
};

constexpr PendingRunner kPendingRunners[] = {
    {"Agent", "failed to spawn sub-agent: sub-agents are not available in this build"},
};

runtime::ToolOutcome pending(std::string_view tool) {
  for (const auto& row : kPendingRunners) {
    if (row.tool == tool) return fail(std::string(row.text));
  }
  return fail(fmt::format("unsupported tool: {}", tool));
}

template <class T>
runtime::ToolOutcome read_then_pending(const nlohmann::json& input, std::string_view tool) {
  return with_record<T>(input, [tool](T) { return pending(tool); });
}

runtime::ToolOutcome run_execute_code(const nlohmann::json& input, Overrides overrides) {
  return with_record<ExecuteCodeInput>(input, [overrides](ExecuteCodeInput record) -> runtime::ToolOutcome {
    auto out = execute_code_with_overrides(std::move(record), overrides);
    if (!out) return fail(std::move(out.error()));
    return to_pretty_json(nlohmann::ordered_json(*out));
  });
}

using Arm = runtime::ToolOutcome (*)(const nlohmann::json& input, Overrides overrides);

struct ToolArm {
  std::string_view name;
  Arm run;
};

// One row per accepted name, in catalogue order; ExecuteCode answers to two.
const ToolArm kArms[] = {
    {"bash", [](const nlohmann::json& in, Overrides) { return with_record<runtime::BashCommandInput>(in, run_bash); }},
    {"read_file", [](const nlohmann::json& in, Overrides) { return with_record<ReadFileInput>(in, run_read_file); }},
    {"write_file", [](const nlohmann::json& in, Overrides) { return with_record<WriteFileInput>(in, run_write_file); }},
    {"edit_file", [](const nlohmann::json& in, Overrides) { return with_record<EditFileInput>(in, run_edit_file); }},
    {"glob_search",
     [](const nlohmann::json& in, Overrides) { return with_record<GlobSearchInputValue>(in, run_glob_search); }},
    {"grep_search",
     [](const nlohmann::json& in, Overrides) { return with_record<runtime::GrepSearchInput>(in, run_grep_search); }},
    {"WebFetch", [](const nlohmann::json& in, Overrides) { return with_record<WebFetchInput>(in, run_web_fetch); }},
    {"WebSearch", [](const nlohmann::json& in, Overrides) { return with_record<WebSearchInput>(in, run_web_search); }},
    {"TodoWrite",
     [](const nlohmann::json& in, Overrides) {
       return with_record<TodoWriteInput>(in, [](TodoWriteInput r) { return run_todo_write(std::move(r.todos)); });
     }},
    {"Skill", [](const nlohmann::json& in, Overrides) { return with_record<SkillInput>(in, run_skill); }},
    {"Agent", [](const nlohmann::json& in, Overrides) { return read_then_pending<AgentInput>(in, "Agent"); }},
    {"ToolSearch",
     [](const nlohmann::json& in, Overrides) { return with_record<ToolSearchInput>(in, run_tool_search); }},
    {"NotebookEdit",
     [](const nlohmann::json& in, Overrides) { return with_record<NotebookEditInput>(in, run_notebook_edit); }},
    {"Sleep",
     [](const nlohmann::json& in, Overrides) {
       return with_record<SleepInput>(in, [](SleepInput r) { return run_sleep(r.duration_ms); });
     }},
    {"SendUserMessage",
     [](const nlohmann::json& in, Overrides) { return with_record<BriefInput>(in, run_send_user_message); }},
    {"Config", [](const nlohmann::json& in, Overrides) { return with_record<ConfigInput>(in, run_config); }},
    {"StructuredOutput",
     [](const nlohmann::json& in, Overrides) { return with_record<StructuredOutputInput>(in, run_structured_output); }},
    {"emit_artifact", [](const nlohmann::json& in, Overrides) { return run_emit_artifact(in); }},
    {"REPL",
     [](const nlohmann::json& in, Overrides) {
       return with_record<ReplInput>(in, [](ReplInput r) { return from_text_result(run_repl(std::move(r))); });
     }},
    {"ExecuteCode", run_execute_code},
    {"execute_code", run_execute_code},
    {"PowerShell",
     [](const nlohmann::json& in, Overrides) {
       return with_record<PowerShellInput>(
           in, [](PowerShellInput r) { return from_text_result(run_powershell(std::move(r))); });
     }},
    {"Knowledge", [](const nlohmann::json& in, Overrides) { return with_record<KnowledgeInput>(in, run_knowledge); }},
    {"AskUser",
     [](const nlohmann::json& in, Overrides) {
       return with_record<AskUserInput>(in, [](AskUserInput r) { return run_ask_user(std::move(r)); });
     }},
    {"UserApp", [](const nlohmann::json& in, Overrides) { return run_user_app(in); }},
};

}  // namespace

runtime::ToolOutcome execute_tool_with_execute_code_overrides(std::string_view name, const nlohmann::json& input,
                                                              const ExecuteCodeSandboxOverrides* overrides) {
  for (const auto& arm : kArms) {
    if (arm.name == name) return arm.run(input, overrides);
  }
  return fail(fmt::format("unsupported tool: {}", name));
}

runtime::ToolOutcome run_bash(runtime::BashCommandInput input) {
  auto out = runtime::execute_bash(std::move(input));
  if (!out) return fail(io_to_string(out.error()));
  return to_pretty_json(nlohmann::ordered_json(*out));
}

}  // namespace tools
