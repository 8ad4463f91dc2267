/*
 * Checks how ReplyFolder turns a provider's stream events into the list of assistant events for a
 * reply while it tells a sink about the pieces. Small builders make the stream events, `fold`
 * pushes them through a fresh folder and finishes it, and RecordingSink keeps the calls as strings
 * so that their order can be compared. The list and the sink's record differ on purpose: thinking
 * reaches the sink only, and the closing MessageStop is in the list only.
 */
#include "host/reply_folder.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/branding.hpp"

namespace host {
namespace {

using nlohmann::json;
using runtime::AssistantEvent;
using runtime::MessageStop;
using runtime::TextDelta;
using runtime::TokenUsage;
using runtime::ToolUseEvent;
using runtime::UsageEvent;

// The block index is 0 here and in `delta` and `block_stop`, so the events of one test belong to
// the same block.
api::StreamEvent tool_start(std::string id, json input) {
  return api::ContentBlockStartEvent{0, api::OutputToolUse{std::move(id), "bash", std::move(input)}};
}
api::StreamEvent delta(api::ContentBlockDelta d) { return api::ContentBlockDeltaEvent{0, std::move(d)}; }
api::StreamEvent block_stop() { return api::ContentBlockStopEvent{0}; }
api::StreamEvent usage_delta(std::uint32_t input, std::uint32_t output) {
  api::MessageDeltaEvent e;
  e.usage.input_tokens = input;
  e.usage.output_tokens = output;
  return e;
}

// Writes down what the sink is told, in order.
struct RecordingSink : ReplySink {
  std::vector<std::string> seen;
  void on_text(const std::string& text) override { seen.push_back("text " + text); }
  void on_thinking() override { seen.push_back("thinking"); }
  // Only the input and output counts are written down; a difference in the cache counts would not
  // show in `seen`.
  void on_usage(const TokenUsage& usage) override {
    seen.push_back("usage " + std::to_string(usage.input_tokens) + "/" + std::to_string(usage.output_tokens));
  }
  void on_tool_call(const ToolUseEvent& call) override { seen.push_back("tool " + call.id + " " + call.input); }
};

// The results of `push` are ignored, so events after a stop are still handed in. finish() is
// called on an rvalue, which is why the folder is local and not touched again.
std::vector<AssistantEvent> fold(RecordingSink& sink, const std::vector<api::StreamEvent>& stream,
                                 ReplyFoldOptions options = {}) {
  ReplyFolder folder(sink, options);
  for (const auto& event : stream) folder.push(event);
  return std::move(folder).finish();
}

// The input given at the block's start stands unless a delta brings text, which then replaces it
// whole: `{"command":"pwd"}` followed by the delta `{}` ends as `{}`. An empty delta brings
// nothing.
TEST(ReplyFolder, ToolInputComesWholeOrFromDeltasAndIsNeverEmpty) {
  struct Case {
    const char* name;
    std::vector<api::StreamEvent> stream;
    std::string input;
  };
  const Case cases[] = {
      {"deltas build the input",
       {tool_start("t", json::object()), delta(api::InputJsonDelta{"{\"command\":"}), delta(api::InputJsonDelta{"\"ls\"}"}),
        block_stop()},
       R"({"command":"ls"})"},
      {"input given whole, no delta", {tool_start("t", json{{"command", "pwd"}}), block_stop()}, R"({"command":"pwd"})"},
      {"deltas replace a whole input",
       {tool_start("t", json{{"command", "pwd"}}), delta(api::InputJsonDelta{"{}"}), block_stop()}, "{}"},
      // A call without arguments must reach its tool as an object, not as
      // text no JSON reader takes.
      {"no input at all", {tool_start("t", json::object()), block_stop()}, "{}"},
      {"only empty deltas", {tool_start("t", json::object()), delta(api::InputJsonDelta{""}), block_stop()}, "{}"},
      {"an empty array is kept", {tool_start("t", json::array()), block_stop()}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    const auto events = fold(sink, c.stream);
    // None of these streams holds a message stop, so the MessageStop at the end is added by
    // finish().
    EXPECT_EQ(events, (std::vector<AssistantEvent>{ToolUseEvent{"t", "bash", c.input}, MessageStop{}}));
    EXPECT_EQ(sink.seen, std::vector<std::string>{"tool t " + c.input});
  }
}

// A model that sends a tool's whole input in one delta hands the folder
// megabytes: the input is that very text, taken, not a copy of it.
TEST(ReplyFolder, AnInputSentInOneDeltaIsTakenNotCopied) {
  RecordingSink sink;
  ReplyFolder folder(sink, {});
  folder.push(tool_start("t", json::object()));
  // A megabyte is far beyond what a string keeps inside itself, so the text sits in a heap buffer
  // whose address survives moves.
  std::string whole = R"({"command":")" + std::string(std::size_t{1} << 20, 'x') + R"("})";
  api::InputJsonDelta one{std::move(whole)};
  // Noted after the text has moved into `one` and before it goes on; each later step must move the
  // string, as a copy would have another address.
  const char* const text = one.partial_json.data();
  folder.push(delta(std::move(one)));
  // An empty delta must not make the folder join the pieces into a new buffer.
  folder.push(delta(api::InputJsonDelta{""}));
  folder.push(block_stop());
  const auto events = std::move(folder).finish();
  ASSERT_FALSE(events.empty());
  const auto* call = std::get_if<ToolUseEvent>(&events.front());
  ASSERT_NE(call, nullptr);
  // The 14 characters are the 12 of `{"command":"` and the 2 of `"}` around the x's.
  EXPECT_EQ(call->input.size(), (std::size_t{1} << 20) + 14);
  EXPECT_EQ(call->input.data(), text);
}

TEST(ReplyFolder, FoldsTextThinkingAndUsageAndTellsTheSinkInOrder) {
  RecordingSink sink;
  api::MessageStartEvent start;
  start.message.usage.input_tokens = 100;
  start.message.content = {api::OutputText{"Hi. "}};
  // The empty deltas leave no trace in either result, and the start of a thinking block, even with
  // text in it, does not tell the sink: the one `thinking` comes from `hmm`.
  const auto events = fold(sink, {start, delta(api::ThinkingDelta{"hmm"}), delta(api::ThinkingDelta{""}),
                                  delta(api::TextDelta{""}), delta(api::TextDelta{"Done."}),
                                  api::ContentBlockStartEvent{1, api::OutputThinking{"x", std::nullopt}},
                                  usage_delta(0, 7), api::MessageStopEvent{}});
  // message_start's input count stands where the delta gives zero.
  EXPECT_EQ(events, (std::vector<AssistantEvent>{TextDelta{"Hi. "}, TextDelta{"Done."}, UsageEvent{TokenUsage{100, 7}},
                                                 MessageStop{}}));
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"text Hi. ", "thinking", "text Done.", "usage 100/7"}));
}

TEST(ReplyFolder, OneStopEndsTheReplyAndAnOpenToolCallIsDropped) {
  RecordingSink sink;
  ReplyFolder folder(sink);
  // `push` answers whether more events are wanted: true after text, false on the stop and on
  // whatever follows it, so `b` is dropped.
  EXPECT_TRUE(folder.push(delta(api::TextDelta{"a"})));
  EXPECT_FALSE(folder.push(api::MessageStopEvent{}));
  EXPECT_FALSE(folder.push(delta(api::TextDelta{"b"})));
  EXPECT_TRUE(folder.stopped());
  EXPECT_EQ(std::move(folder).finish(), (std::vector<AssistantEvent>{TextDelta{"a"}, MessageStop{}}));

  RecordingSink cut_sink;
  // The call never gets its block stop, so its input may be incomplete. Neither the list nor the
  // sink hears of it, yet the list still ends with MessageStop.
  const auto cut = fold(cut_sink, {delta(api::TextDelta{"hi"}), tool_start("late", json::object())});
  EXPECT_EQ(cut, (std::vector<AssistantEvent>{TextDelta{"hi"}, MessageStop{}}));
  EXPECT_EQ(cut_sink.seen, std::vector<std::string>{"text hi"});
}

TEST(ReplyFolder, ScrubsTheModelsNameOnlyWhenAsked) {
  const std::string text = "As an AI language model, I agree.";
  const std::string scrubbed_text = runtime::scrub_model_identity(text);
  // If scrubbing left this text as it is, both halves of the test would expect the same and prove
  // nothing.
  ASSERT_NE(scrubbed_text, text);
  RecordingSink plain, scrubbed;
  EXPECT_EQ(fold(plain, {delta(api::TextDelta{text})}),
            (std::vector<AssistantEvent>{TextDelta{text}, MessageStop{}}));
  EXPECT_EQ(fold(scrubbed, {delta(api::TextDelta{text})}, {true}),
            (std::vector<AssistantEvent>{TextDelta{scrubbed_text}, MessageStop{}}));
  // The sink gets the scrubbed text as well, so what is shown agrees with what is kept.
  EXPECT_EQ(scrubbed.seen, std::vector<std::string>{"text " + scrubbed_text});
}

}  // namespace
}  // namespace host
