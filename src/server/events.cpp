#include "server/events.hpp"

#include <nlohmann/json.hpp>

#include "support/overloaded.hpp"

namespace server {

namespace {

using ordered = nlohmann::ordered_json;

void put_optional(ordered& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

ordered option_record(const AskUserOption& option) {
  ordered out;
  out["value"] = option.value;
  out["label"] = option.label;
  put_optional(out, "description", option.description);
  put_optional(out, "detail", option.detail);
  put_optional(out, "badge", option.badge);
  return out;
}

void add_members(ordered& out, const SessionEventBody& body) {
  std::visit(support::overloaded{
                 [&](const SnapshotEvent& e) {
                   out["session"] = runtime::session_to_record(e.session);
                   out["model"] = e.model;
                   out["provider"] = e.provider;
                   out["cwd"] = e.cwd;
                   out["status"] = e.status;
                 },
                 [&](const MessageEvent& e) { out["message"] = runtime::message_to_record(e.message); },
                 [&](const AssistantDeltaEvent& e) { out["delta"] = e.delta; },
                 [&](const ToolCallEvent& e) {
                   out["tool_use_id"] = e.tool_use_id;
                   out["tool_name"] = e.tool_name;
                   out["input"] = e.input;
                 },
                 [&](const ToolResultEvent& e) {
                   out["tool_use_id"] = e.tool_use_id;
                   out["tool_name"] = e.tool_name;
                   out["output"] = e.output;
                   out["is_error"] = e.is_error;
                   out["duration_ms"] = e.duration_ms;
                 },
                 [&](const UsageEvent& e) { out["usage"] = runtime::usage_to_record(e.usage); },
                 [&](const StateEvent& e) {
                   out["model"] = e.model;
                   out["provider"] = e.provider;
                   out["phase"] = e.phase;
                   out["detail"] = e.detail ? ordered(*e.detail) : ordered(nullptr);
                 },
                 [&](const SkillMatchEvent& e) { out["matches"] = ordered::parse(e.matches_json); },
                 [&](const SkillStartEvent& e) {
                   out["skill"] = e.skill;
                   out["mode"] = e.mode;
                 },
                 [&](const SkillCompleteEvent& e) {
                   out["skill"] = e.skill;
                   out["status"] = e.status;
                 },
                 [&](const StructuredOutputEvent& e) {
                   out["skill"] = e.skill;
                   out["content"] = ordered::parse(e.content_json);
                 },
                 [&](const ErrorEvent& e) { out["message"] = e.message; },
                 [&](const AskUserRequestEvent& e) {
                   out["request_id"] = e.request_id;
                   out["question"] = e.question;
                   if (e.options) {
                     ordered list = ordered::array();
                     for (const auto& option : *e.options) list.push_back(option_record(option));
                     out["options"] = std::move(list);
                   }
                   put_optional(out, "default", e.default_value);
                   out["allow_free_text"] = e.allow_free_text;
                   put_optional(out, "placeholder", e.placeholder);
                   out["multi_select"] = e.multi_select;
                 },
             },
             body);
}

}  // namespace

std::string_view event_name(const SessionEvent& event) {
  static constexpr std::string_view kNames[] = {
      "snapshot",       "message",     "assistant_delta", "tool_call",         "tool_result",
      "usage",          "state",       "skill_match",     "skill_start",       "skill_complete",
      "structured_output", "error",    "ask_user_request",
  };
  static_assert(std::size(kNames) == std::variant_size_v<SessionEventBody>);
  return kNames[event.body.index()];
}

std::optional<std::string> event_data(const SessionEvent& event) {
  try {
    ordered out;
    out["type"] = std::string(event_name(event));
    out["session_id"] = event.session_id;
    out["conversation_id"] = event.conversation_id;
    add_members(out, event.body);
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> to_sse_frame(const SessionEvent& event) {
  auto data = event_data(event);
  if (!data) return std::nullopt;
  std::string frame;
  frame.reserve(data->size() + 32);
  frame.append("event: ").append(event_name(event)).append("\ndata: ").append(*data).append("\n\n");
  return frame;
}

}  // namespace server
