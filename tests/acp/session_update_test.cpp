/*
 * Pins down which UI events become session_update notifications and the exact JSON each one gives.
 * The expected text is built by putting an update into a fixed envelope, and the actual text is
 * the dumped notification, so the two are compared as strings. This works because nlohmann::json
 * keeps object keys sorted and dumps without spaces by default. Events that have no counterpart
 * must give an empty result, and a last test covers the ids.
 */
#include "acp/session_update.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace runtime::acp_server {
namespace {

std::string update_text(const events::UiEvent& event) {
  auto notification = ui_event_to_notification("s-1", event);
  if (!notification) return "<none>";
  return notification->dump();
}

// The envelope keys must stay in alphabetical order, as dump() writes them. The session id must
// match the "s-1" that update_text passes.
std::string wrap(const std::string& update) {
  return R"({"jsonrpc":"2.0","method":"session_update","params":{"sessionId":"s-1","update":)" + update + "}}";
}

TEST(SessionUpdate, EachEventWithACounterpartBecomesItsUpdate) {
  struct Case {
    const char* name;
    events::UiEvent event;
    // Exact dump text, so a new row needs its keys sorted and no spaces between tokens.
    std::string update;
  };
  // Absent values are spelled out: a missing model becomes null and a tool that succeeded still
  // carries isError false. The count 4294967295 is the largest 32-bit unsigned value, which would
  // come out as -1 if it passed through a signed 32-bit type. The tool preview stays a string,
  // hence its escaped quotes.
  const Case cases[] = {
      {"delta", events::StreamDelta{"a1", "Hi"},
       R"({"content":[{"text":"Hi","type":"text"}],"type":"agent_message_chunk"})"},
      {"empty delta keeps its block", events::StreamDelta{"a1", ""},
       R"({"content":[{"text":"","type":"text"}],"type":"agent_message_chunk"})"},
      {"stream end", events::StreamEnd{"a1"}, R"({"type":"agent_turn_end"})"},
      {"tool start keeps the preview as text", events::ToolCallStart{"a1", "c1", "bash", "{\"command\":\"ls\"}"},
       R"({"callId":"c1","rawInput":"{\"command\":\"ls\"}","toolName":"bash","type":"tool_call"})"},
      {"tool end without error says so",
       events::ToolCallEnd{"a1", "c1", "ok", false, std::chrono::milliseconds(5), std::nullopt},
       R"({"callId":"c1","isError":false,"output":"ok","type":"tool_result"})"},
      {"tool end with error", events::ToolCallEnd{"a1", "c1", "boom", true, {}, std::nullopt},
       R"({"callId":"c1","isError":true,"output":"boom","type":"tool_result"})"},
      {"tool update", events::ToolCallUpdate{"a1", "c1", "a\nb"},
       R"({"callId":"c1","output":"a\nb","type":"tool_call_update"})"},
      {"permission", events::PermissionRequest{"perm-1", "a1", "bash", "{}", "danger-full-access"},
       R"({"input":"{}","requestId":"perm-1","requiredMode":"danger-full-access","toolName":"bash","type":"permission_request"})"},
      {"status", events::AgentStatusChanged{"a1", events::AgentStatus::Running},
       R"({"status":"running","type":"agent_status"})"},
      {"status failed", events::AgentStatusChanged{"a1", events::AgentStatus::Failed},
       R"({"status":"failed","type":"agent_status"})"},
      {"usage with model", events::UsageUpdate{"a1", 10, 4294967295u, "tarvik-beta"},
       R"({"inputTokens":10,"model":"tarvik-beta","outputTokens":4294967295,"type":"usage"})"},
      {"usage without model is null", events::UsageUpdate{"a1", 1, 2, std::nullopt},
       R"({"inputTokens":1,"model":null,"outputTokens":2,"type":"usage"})"},
      {"system message", events::SystemMessage{"Chat cleared.", "info"},
       R"({"content":"Chat cleared.","level":"info","type":"system_message"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_text(c.event), wrap(c.update));
  }
}

TEST(SessionUpdate, EventsWithoutACounterpartGiveNothing) {
  const events::UiEvent none[] = {
      events::ToolCallsUpdate{"a1", "b1", {}},
      events::AgentSpawned{"a1", std::nullopt, events::AgentType::Primary, "task"},
      events::AgentCompleted{"a1", "completed"},
      events::AgentFailed{"a1", "boom"},
      events::KnowledgeResult{},
      events::AskUserRequest{"q1", "a1", "Which?", {}, std::nullopt, true, std::nullopt, false},
      events::StatusUpdate{"thinking", std::nullopt, 0, std::nullopt, std::nullopt},
      events::Banner{},
      events::SidebarUpdate{},
      events::ModelInfo{"m", "p"},
      events::PermissionModeChanged{"ask"},
      events::ExecutionModeChanged{"plan"},
      events::ContextFilesUpdate{},
      events::SkillsList{},
      events::AgentsList{},
      events::Tick{},
  };
  for (const auto& event : none) {
    // These rows have no name, so the event's written form identifies the one that failed.
    SCOPED_TRACE(events::write_ui_event(event));
    EXPECT_FALSE(ui_event_to_notification("s-1", event));
  }
}

// Two events that differ only in agent id must give equal notifications. The second check then
// looks inside one, where an empty session id must still appear as an empty string and not be
// dropped or replaced.
TEST(SessionUpdate, TheAgentIsNotCarriedAndTheSessionIdIsCopiedAsGiven) {
  EXPECT_EQ(ui_event_to_notification("", events::StreamEnd{"a1"}),
            ui_event_to_notification("", events::StreamEnd{"other"}));
  EXPECT_EQ((*ui_event_to_notification("", events::StreamEnd{"a1"}))["params"]["sessionId"], "");
}

}  // namespace
}  // namespace runtime::acp_server
