/*
 * Pins the exact text of the reports on cost, permissions, compaction, models and the last tool
 * call, spacing and colour codes included. The cost and tool call tests first build conversation
 * messages by hand, because those reports are derived from the message list; the others take plain
 * values.
 */
#include "repl/state_reports.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace tarvik {
namespace {

using runtime::ConversationMessage;

ConversationMessage with_usage(runtime::TokenUsage usage) {
  ConversationMessage message;
  message.role = runtime::MessageRole::Assistant;
  message.usage = usage;
  return message;
}

// Two turns of 4294967295 input tokens give 8589934590, and output gives 1 + 4294967295 =
// 4294967296, which 32 bits would wrap to 0. The total adds all four sums.
TEST(StateReports, CostIsSummedInSixtyFourBits) {
  constexpr auto big = std::numeric_limits<std::uint32_t>::max();
  const auto recorded = recorded_usage({with_usage({big, 1, 2, 3}), ConversationMessage::user_text("x"),
                                        with_usage({big, big, big, big})});
  // The user message carries no usage and so isn't a turn. The latest value is the last recorded
  // usage by itself, not a sum.
  EXPECT_EQ(recorded.turns, 2u);
  EXPECT_EQ(recorded.latest, (runtime::TokenUsage{big, big, big, big}));
  EXPECT_EQ(format_cost_report(recorded.cumulative),
            "Cost\n  Input tokens     8589934590\n  Output tokens    4294967296\n  Cache create     4294967297\n"
            "  Cache read       4294967298\n  Total tokens     21474836481");
}

TEST(StateReports, PermissionsReportMarksOnlyAListedMode) {
  const std::string report = format_permissions_report("workspace-write");
  EXPECT_EQ(report,
            "Permissions\n  Active mode      workspace-write\n  Mode status      live session default\n\nModes\n"
            "  read-only          ○ available Read/search tools only\n"
            "  workspace-write    ● current   Edit files inside the workspace\n"
            "  danger-full-access ○ available Unrestricted tool access\n\nUsage\n"
            "  Inspect current mode with /permissions\n  Switch modes with /permissions <mode>");
  // "prompt" has no row in the list, so no row may be marked as current.
  EXPECT_EQ(format_permissions_report("prompt").find("● current"), std::string::npos);
}

TEST(StateReports, CompactReportBothForms) {
  EXPECT_EQ(format_compact_report(3, 10),
            "Compact\n  Result           compacted\n  Messages removed 3\n  Messages kept    10");
  // A removed count of zero selects the skipped form.
  EXPECT_EQ(format_compact_report(0, 4),
            "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n"
            "  Messages kept    4");
}

TEST(StateReports, ModelListDependsOnCredentials) {
  EXPECT_NE(format_available_models(true).find("\x1b[38;5;45mtarvik-beta\x1b[0m"), std::string::npos);
  const auto without = format_available_models(false);
  EXPECT_NE(without.find("\x1b[38;5;240m○\x1b[0m \x1b[2mTarvik\x1b[0m \x1b[2m(run: tarvik login)\x1b[0m\n"),
            std::string::npos);
  EXPECT_EQ(without.find("tarvik-beta"), std::string::npos);
}

TEST(StateReports, DebugToolCall) {
  // A conversation without a tool call gives an error, not an empty report.
  EXPECT_EQ(format_debug_tool_call({ConversationMessage::user_text("hi")}).error().message,
            "no prior tool call found in session");

  ConversationMessage call;
  call.role = runtime::MessageRole::Assistant;
  // Of two calls in one message the later one is reported. Its input holds a line break to show
  // that each line is indented, not just the first.
  call.blocks = {runtime::ToolUseBlock{"old", "bash", "{}"}, runtime::ToolUseBlock{"t2", "read_file", "{\n\"a\":1}"}};
  EXPECT_EQ(*format_debug_tool_call({call}),
            "Debug tool call\n  Tool id          t2\n  Tool name        read_file\n  Input\n    {\n    \"a\":1}\n"
            "  Result           missing tool result\n");
  // The result is matched to the call t2, and its error flag becomes the status line.
  EXPECT_EQ(*format_debug_tool_call({call, ConversationMessage::tool_result("t2", "read_file", "line1\nline2", true)}),
            "Debug tool call\n  Tool id          t2\n  Tool name        read_file\n  Input\n    {\n    \"a\":1}\n"
            "  Result\n    name           read_file\n    status         error\n    line1\n    line2\n");
}

}  // namespace
}  // namespace tarvik
