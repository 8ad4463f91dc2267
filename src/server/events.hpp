#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/session.hpp"
#include "engine/usage.hpp"

// What a session publishes while clients watch it, and the wire form each
// event has on the event stream: an SSE event named after its kind whose data
// is one compact JSON object ("type", "session_id", "conversation_id", then
// the kind's members in order).
namespace server {

struct SnapshotEvent {
  runtime::Session session;
  std::string model;
  std::string provider;
  std::string cwd;
  std::string status;
};
struct MessageEvent {
  runtime::ConversationMessage message;
};
struct AssistantDeltaEvent {
  std::string delta;
};
struct ToolCallEvent {
  std::string tool_use_id;
  std::string tool_name;
  std::string input;  // the raw JSON text the model produced
};
struct ToolResultEvent {
  std::string tool_use_id;
  std::string tool_name;
  std::string output;
  bool is_error = false;
  std::uint64_t duration_ms = 0;
};
struct UsageEvent {
  runtime::TokenUsage usage;
};
struct StateEvent {
  std::string model;
  std::string provider;
  std::string phase;
  std::optional<std::string> detail;  // written as null when absent
};
struct SkillMatchEvent {
  std::string matches_json;  // a JSON array, written as it is
};
struct SkillStartEvent {
  std::string skill;
  std::string mode;
};
struct SkillCompleteEvent {
  std::string skill;
  std::string status;
};
struct StructuredOutputEvent {
  std::string skill;
  std::string content_json;  // any JSON value, written as it is
};
struct ErrorEvent {
  std::string message;
};
struct AskUserOption {
  std::string value;
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> detail;
  std::optional<std::string> badge;
};
struct AskUserRequestEvent {
  std::string request_id;
  std::string question;
  std::optional<std::vector<AskUserOption>> options;
  std::optional<std::string> default_value;  // "default" on the wire
  bool allow_free_text = false;
  std::optional<std::string> placeholder;
  bool multi_select = false;
};

using SessionEventBody =
    std::variant<SnapshotEvent, MessageEvent, AssistantDeltaEvent, ToolCallEvent, ToolResultEvent, UsageEvent,
                 StateEvent, SkillMatchEvent, SkillStartEvent, SkillCompleteEvent, StructuredOutputEvent,
                 ErrorEvent, AskUserRequestEvent>;

struct SessionEvent {
  std::string session_id;
  std::string conversation_id;
  SessionEventBody body;
};

/// The SSE event name, which is also the data's "type".
std::string_view event_name(const SessionEvent& event);

/// The data object as compact JSON; none when it can't be written (a text
/// that is not UTF-8, a member that should hold JSON and doesn't).
std::optional<std::string> event_data(const SessionEvent& event);

/// "event: {name}\ndata: {json}\n\n"; none when the data can't be written.
std::optional<std::string> to_sse_frame(const SessionEvent& event);

}  // namespace server
