#include "acp/session_update.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace runtime::acp_server {
namespace {

using nlohmann::json;
using Update = std::optional<json>;

// nlohmann::json keeps object members in a std::map, so every object written
// from here comes out in name order, as clients of this protocol expect.
json update(std::string_view type) { return json{{"type", std::string(type)}}; }

}  // namespace

std::optional<json> ui_event_to_notification(std::string_view session_id, const events::UiEvent& event) {
  Update body = std::visit(
      support::overloaded{
          [](const events::StreamDelta& e) -> Update {
            auto u = update("agent_message_chunk");
            u["content"] = json::array({json{{"type", "text"}, {"text", e.text}}});
            return u;
          },
          [](const events::StreamEnd&) -> Update { return update("agent_turn_end"); },
          [](const events::ToolCallStart& e) -> Update {
            auto u = update("tool_call");
            u["callId"] = e.call_id;
            u["toolName"] = e.tool_name;
            u["rawInput"] = e.input_preview;
            return u;
          },
          [](const events::ToolCallEnd& e) -> Update {
            auto u = update("tool_result");
            u["callId"] = e.call_id;
            u["output"] = e.output;
            u["isError"] = e.is_error;
            return u;
          },
          [](const events::ToolCallUpdate& e) -> Update {
            auto u = update("tool_call_update");
            u["callId"] = e.call_id;
            u["output"] = e.output;
            return u;
          },
          [](const events::PermissionRequest& e) -> Update {
            auto u = update("permission_request");
            u["requestId"] = e.request_id;
            u["toolName"] = e.tool_name;
            u["input"] = e.input;
            u["requiredMode"] = e.required_mode;
            return u;
          },
          [](const events::AgentStatusChanged& e) -> Update {
            auto u = update("agent_status");
            u["status"] = support::ascii_lower(events::agent_status_word(e.status));
            return u;
          },
          [](const events::UsageUpdate& e) -> Update {
            auto u = update("usage");
            u["inputTokens"] = e.input_tokens;
            u["outputTokens"] = e.output_tokens;
            u["model"] = e.model ? json(*e.model) : json(nullptr);
            return u;
          },
          [](const events::SystemMessage& e) -> Update {
            auto u = update("system_message");
            u["content"] = e.content;
            u["level"] = e.level;
            return u;
          },
          [](const events::ToolCallsUpdate&) -> Update { return std::nullopt; },
          [](const events::AgentSpawned&) -> Update { return std::nullopt; },
          [](const events::AgentCompleted&) -> Update { return std::nullopt; },
          [](const events::AgentFailed&) -> Update { return std::nullopt; },
          [](const events::KnowledgeResult&) -> Update { return std::nullopt; },
          [](const events::AskUserRequest&) -> Update { return std::nullopt; },
          [](const events::StatusUpdate&) -> Update { return std::nullopt; },
          [](const events::Banner&) -> Update { return std::nullopt; },
          [](const events::SidebarUpdate&) -> Update { return std::nullopt; },
          [](const events::ModelInfo&) -> Update { return std::nullopt; },
          [](const events::PermissionModeChanged&) -> Update { return std::nullopt; },
          [](const events::ExecutionModeChanged&) -> Update { return std::nullopt; },
          [](const events::ContextFilesUpdate&) -> Update { return std::nullopt; },
          [](const events::SkillsList&) -> Update { return std::nullopt; },
          [](const events::AgentsList&) -> Update { return std::nullopt; },
          [](const events::Tick&) -> Update { return std::nullopt; },
      },
      event);
  if (!body) return std::nullopt;
  return json{{"jsonrpc", "2.0"},
              {"method", "session_update"},
              {"params", json{{"sessionId", std::string(session_id)}, {"update", std::move(*body)}}}};
}

}  // namespace runtime::acp_server
