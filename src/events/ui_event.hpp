#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/records.hpp"

// What the engine reports to a front end. Each variant carries its tag word;
// the JSON form is one compact object, "type" first, then the fields in
// declaration order. Optional fields are either written as null or left out,
// as each comment says; nothing is left out for being empty.
namespace events {

struct StreamDelta {
  static constexpr std::string_view kTag = "stream_delta";
  std::string agent_id;
  std::string text;
};

struct StreamEnd {
  static constexpr std::string_view kTag = "stream_end";
  std::string agent_id;
};

struct ToolCallsUpdate {
  static constexpr std::string_view kTag = "tool_calls_update";
  std::string agent_id;
  std::string correlation_id;
  std::vector<ToolCallSnapshot> calls;
};

struct ToolCallStart {
  static constexpr std::string_view kTag = "tool_call_start";
  std::string agent_id;
  std::string call_id;
  std::string tool_name;
  std::string input_preview;
};

struct ToolCallEnd {
  static constexpr std::string_view kTag = "tool_call_end";
  std::string agent_id;
  std::string call_id;
  std::string output;
  bool is_error = false;
  std::chrono::nanoseconds duration{0};  // written in whole milliseconds
  std::optional<DiffInfo> diff;          // null when absent
};

struct ToolCallUpdate {
  static constexpr std::string_view kTag = "tool_call_update";
  std::string agent_id;
  std::string call_id;
  std::string output;
};

struct PermissionRequest {
  static constexpr std::string_view kTag = "permission_request";
  std::string request_id;
  std::string agent_id;
  std::string tool_name;
  std::string input;
  std::string required_mode;
};

struct AgentSpawned {
  static constexpr std::string_view kTag = "agent_spawned";
  std::string agent_id;
  std::optional<std::string> parent_id;  // null when absent
  AgentType agent_type = AgentType::General;
  std::string task;
};

struct AgentStatusChanged {
  static constexpr std::string_view kTag = "agent_status_changed";
  std::string agent_id;
  AgentStatus status = AgentStatus::Pending;
};

struct AgentCompleted {
  static constexpr std::string_view kTag = "agent_completed";
  std::string agent_id;
  std::string result;
};

struct AgentFailed {
  static constexpr std::string_view kTag = "agent_failed";
  std::string agent_id;
  std::string error;
};

struct UsageUpdate {
  static constexpr std::string_view kTag = "usage_update";
  std::string agent_id;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::string> model;  // left out when absent
};

struct KnowledgeResult {
  static constexpr std::string_view kTag = "knowledge_result";
  std::int64_t query_id = 0;
  std::string query;
  std::string intent;
  std::vector<SubQuestionResult> sub_questions;
  std::optional<std::string> answer;  // null when absent
  std::uint64_t latency_ms = 0;
  bool from_cache = false;
};

struct AskUserRequest {
  static constexpr std::string_view kTag = "ask_user_request";
  std::string request_id;
  std::string agent_id;
  std::string question;
  std::vector<AskUserOption> options;
  std::optional<std::string> default_value;  // "default"; null when absent
  bool allow_free_text = false;
  std::optional<std::string> placeholder;    // left out when absent
  bool multi_select = false;
};

struct StatusUpdate {
  static constexpr std::string_view kTag = "status_update";
  std::string phase;
  std::optional<std::string> label;               // left out when absent
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> tokens_remaining;  // left out when absent
  std::optional<std::string> detail;              // left out when absent
};

struct SystemMessage {
  static constexpr std::string_view kTag = "system_message";
  std::string content;
  std::string level;  // "info", "warning" or "error"
};

/// The start-up banner; every optional field is left out when absent.
struct Banner {
  static constexpr std::string_view kTag = "banner";
  std::string version;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::optional<std::string> provider;
  std::string model_display;
  std::optional<std::string> credits;
  std::string working_dir;
  std::optional<std::vector<std::string>> tips;
};

struct SidebarUpdate {
  static constexpr std::string_view kTag = "sidebar_update";
  std::vector<nlohmann::json> agents;
  std::vector<nlohmann::json> files;
  std::vector<nlohmann::json> plans;
  nlohmann::json routing;
  nlohmann::json activity;
};

struct ModelInfo {
  static constexpr std::string_view kTag = "model_info";
  std::string name;
  std::string provider;
};

struct PermissionModeChanged {
  static constexpr std::string_view kTag = "permission_mode_changed";
  std::string mode;
};

struct ExecutionModeChanged {
  static constexpr std::string_view kTag = "execution_mode_changed";
  std::string mode;
};

struct ContextFilesUpdate {
  static constexpr std::string_view kTag = "context_files_update";
  std::vector<nlohmann::json> files;
};

struct SkillsList {
  static constexpr std::string_view kTag = "skills_list";
  std::vector<SkillInfo> skills;
};

struct AgentsList {
  static constexpr std::string_view kTag = "agents_list";
  std::vector<DiscoveredAgentInfo> agents;
};

struct Tick {
  static constexpr std::string_view kTag = "tick";
};

using UiEvent = std::variant<StreamDelta, StreamEnd, ToolCallsUpdate, ToolCallStart, ToolCallEnd, ToolCallUpdate,
                             PermissionRequest, AgentSpawned, AgentStatusChanged, AgentCompleted, AgentFailed,
                             UsageUpdate, KnowledgeResult, AskUserRequest, StatusUpdate, SystemMessage, Banner,
                             SidebarUpdate, ModelInfo, PermissionModeChanged, ExecutionModeChanged,
                             ContextFilesUpdate, SkillsList, AgentsList, Tick>;

/// The event as compact JSON, without a line end. Never fails: text that is
/// not UTF-8 is written with U+FFFD in place of each bad sequence.
std::string write_ui_event(const UiEvent& event);

/// Appends what write_ui_event returns to `out`, so a writer that sends many
/// events can keep one buffer.
void append_ui_event(std::string& out, const UiEvent& event);

/// How much of a large event is written before the buffer is handed on.
inline constexpr std::size_t kEventPieceBytes = 64 * 1024;

/// Takes what an event being written has put in the buffer (leaving the
/// buffer empty), or answers false to stop the writing.
using EventFlush = std::function<bool(std::string& out)>;

/// Appends `event` as append_ui_event does, handing `out` to `flush`
/// whenever the large parts of an event (the lines of a diff, a long line
/// among them) have put `kEventPieceBytes` or more in it: an event of tens
/// of megabytes is never held whole. False when `flush` stopped the
/// writing; `out` then holds a cut event.
bool append_ui_event(std::string& out, const UiEvent& event, const EventFlush& flush);

}  // namespace events
