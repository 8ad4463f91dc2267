/*
 * Checks both directions of the translation between the runtime's conversation types and the
 * provider's wire format. The first tests call the conversion functions directly with hand-made
 * blocks, messages and a whole response. The fixture tests script a local gateway, stream one
 * request through a HeadlessApiClient, and compare the events that come out. They then read back
 * the bodies the gateway recorded, which shows what was sent and how often. Text becomes events at
 * once, while a tool call waits in a pending slot until its input is complete.
 */
#include "cli/agent_client.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "gateway/gateway.hpp"

namespace tarvik {
namespace {

using nlohmann::json;
using runtime::AssistantEvent;
using runtime::MessageStop;
using runtime::TextDelta;
using runtime::TokenUsage;
using runtime::ToolUseEvent;
using runtime::UsageEvent;
using agent_test::CapturedFile;
using agent_test::IsolatedGateway;

// Each row feeds one block into an empty event list and an empty pending slot. Text goes to the
// events and a tool use goes to the slot, never both.
TEST(PushOutputBlock, FoldsEachKindOfBlock) {
  struct Case {
    const char* name;
    api::OutputContentBlock block;
    std::vector<AssistantEvent> events;
    std::optional<PendingToolCall> pending;
  };
  // The row with whole input expects "limit" before "path" because nlohmann's default object type
  // sorts its keys when it is written out.
  const Case cases[] = {
      {"text", api::OutputText{"hi"}, {TextDelta{"hi"}}, std::nullopt},
      {"empty text adds nothing", api::OutputText{""}, {}, std::nullopt},
      // The deltas that follow build the input, so {} must not be kept.
      {"empty input object", api::OutputToolUse{"t1", "bash", json::object()}, {}, PendingToolCall{"t1", "bash", ""}},
      {"input given whole", api::OutputToolUse{"t2", "read_file", json{{"path", "a"}, {"limit", 2}}}, {},
       PendingToolCall{"t2", "read_file", R"({"limit":2,"path":"a"})"}},
      {"empty array is kept", api::OutputToolUse{"t3", "x", json::array()}, {}, PendingToolCall{"t3", "x", "[]"}},
      {"thinking ignored", api::OutputThinking{"hmm", std::nullopt}, {}, std::nullopt},
      {"redacted thinking ignored", api::OutputRedactedThinking{json("x")}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AssistantEvent> events;
    std::optional<PendingToolCall> pending;
    // The null last argument means no echo; the next test passes a file there instead.
    push_output_block(c.block, events, pending, nullptr);
    EXPECT_EQ(events, c.events);
    // This must stop the test on a mismatch, because the comparisons below read through both
    // optionals.
    ASSERT_EQ(pending.has_value(), c.pending.has_value());
    if (pending) {
      EXPECT_EQ(pending->id, c.pending->id);
      EXPECT_EQ(pending->name, c.pending->name);
      EXPECT_EQ(pending->input, c.pending->input);
    }
  }
}

TEST(PushOutputBlock, ANewToolUseReplacesThePendingOneAndTextIsEchoed) {
  std::vector<AssistantEvent> events;
  // The old call holds a half-built input, so the test can tell whether any of it leaks into the
  // new call.
  std::optional<PendingToolCall> pending = PendingToolCall{"old", "bash", "{"};
  CapturedFile echo;
  push_output_block(api::OutputToolUse{"new", "glob_search", json::object()}, events, pending, echo.file());
  push_output_block(api::OutputText{"look"}, events, pending, echo.file());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->id, "new");
  EXPECT_EQ(pending->input, "");
  // The replaced call leaves no event behind: only the text is here.
  EXPECT_EQ(events, (std::vector<AssistantEvent>{TextDelta{"look"}}));
  // The tool use went through the same echo file and wrote nothing to it.
  EXPECT_EQ(echo.text(), "look");
}

// A whole response follows other rules than a streamed block: empty text is kept, and an empty
// input object becomes "{}" because no deltas will follow to fill it.
TEST(ResponseToEvents, KeepsBlockOrderThenUsageAndStop) {
  api::MessageResponse response;
  response.content = {api::OutputText{""}, api::OutputThinking{"t", std::nullopt},
                      api::OutputToolUse{"t1", "bash", json::object()}, api::OutputText{"done"}};
  // Of the four counts, 10 and 7 survive as the first two token counts, while 3 and 4 come out as
  // zeros.
  response.usage = api::Usage{10, 3, 4, 7};
  const std::vector<AssistantEvent> expected = {
      TextDelta{""},
      ToolUseEvent{"t1", "bash", "{}"},
      TextDelta{"done"},
      UsageEvent{TokenUsage{10, 7, 0, 0}},  // cache counts are not carried over
      MessageStop{},
  };
  EXPECT_EQ(response_to_events(response), expected);
}

// Six messages go in and five come out. System and tool result messages are both sent with the
// user role, and tool input that does not parse is wrapped as {"raw": ...} so that the request
// still carries an object.
TEST(ToInputMessages, ConvertsRolesAndBlocks) {
  using runtime::ConversationMessage;
  using runtime::MessageRole;
  std::vector<ConversationMessage> messages = {
      ConversationMessage{MessageRole::System, {runtime::TextBlock{"sys"}}, std::nullopt},
      ConversationMessage::user_text("hello"),
      ConversationMessage{MessageRole::Assistant,
                          {runtime::TextBlock{"calling"}, runtime::ToolUseBlock{"a", "bash", R"({"command":"ls"})"},
                           runtime::ToolUseBlock{"b", "bash", "not json"}},
                          std::nullopt},
      ConversationMessage{MessageRole::Assistant, {}, std::nullopt},  // left out
      ConversationMessage::tool_result("a", "bash", "file.txt", true),
      ConversationMessage{MessageRole::User, {runtime::ImageBlock{"image/png", "AAAA"}}, std::nullopt},
  };
  api::MessageRequest request;
  request.model = "m";
  request.messages = to_input_messages(messages);
  // Comparing parsed values rather than text keeps the check independent of key order and spacing.
  const auto body = json::parse(api::to_compact_json(request));
  const auto expected = json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"sys"}]},
    {"role":"user","content":[{"type":"text","text":"hello"}]},
    {"role":"assistant","content":[
      {"type":"text","text":"calling"},
      {"type":"tool_use","id":"a","name":"bash","input":{"command":"ls"}},
      {"type":"tool_use","id":"b","name":"bash","input":{"raw":"not json"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"file.txt"}],"is_error":true}]},
    {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}
  ])");
  EXPECT_EQ(body["messages"], expected);
}

class HeadlessApiClientTest : public ::testing::Test {
 protected:
  // The client writes to the fixture's captured files, so it must not be used after the fixture is
  // gone.
  HeadlessApiClient client(bool verbose = false) {
    auto provider = api::ProviderClient::from_model("tarvik-beta");
    // EXPECT is used since gtest's ASSERT macros only work in functions that return void.
    EXPECT_TRUE(provider) << provider.error().message();
    return HeadlessApiClient(std::move(*provider), "tarvik-beta",
                             {api::ToolDefinition{"bash", "Run a command", json{{"type", "object"}}}}, verbose,
                             AgentStreams{out_.file(), err_.file()});
  }
  // Two system sections are given so that the tests can see how they are joined.
  static runtime::ApiRequest request() {
    return runtime::ApiRequest{{"first", "second"}, {runtime::ConversationMessage::user_text("hi")}};
  }
  // Bodies come back in the order the gateway recorded them, so index 0 is the first attempt and
  // index 1 a repeat.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : gateway_.server().requests()) out.push_back(json::parse(r.body));
    return out;
  }

  // Declared first and therefore destroyed last, after both captured files.
  IsolatedGateway gateway_;
  CapturedFile out_;
  CapturedFile err_;
};

// Text fragments stay separate events, but tool input fragments are joined into one: {"command":
// and "ls"} give {"command":"ls"}.
TEST_F(HeadlessApiClientTest, StreamsTextAndAToolCallBuiltFromDeltas) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[
      {"type":"text","text":["Let me ","look."]},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":["{\"command\":","\"ls\"}"]}],
      "usage":{"input_tokens":12,"output_tokens":7}}]})");
  auto c = client();
  const auto events = c.stream(request());
  ASSERT_TRUE(events) << events.error().message;
  const std::vector<AssistantEvent> expected = {
      TextDelta{"Let me "},
      TextDelta{"look."},
      ToolUseEvent{"toolu_1", "bash", R"({"command":"ls"})"},  // the fragments exactly
      UsageEvent{TokenUsage{12, 7, 0, 0}},
      MessageStop{},
  };
  EXPECT_EQ(*events, expected);
  // Without verbose nothing is written.
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(err_.text(), "");

  const auto sent = bodies();
  // Guards the indexing below and shows that one stream call made one request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "tarvik-beta");
  EXPECT_EQ(sent[0]["max_tokens"], 64000);
  EXPECT_EQ(sent[0]["stream"], true);
  EXPECT_EQ(sent[0]["system"], "first\n\nsecond");
  EXPECT_EQ(sent[0]["tools"], json::parse(R"([{"name":"bash","description":"Run a command","input_schema":{"type":"object"}}])"));
  // Unused options must be missing from the body; a null value would still count as contained.
  EXPECT_FALSE(sent[0].contains("tool_choice"));
  EXPECT_FALSE(sent[0].contains("thinking"));
}

TEST_F(HeadlessApiClientTest, VerboseEchoesTextOnOutAndToolCallsOnErr) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[
      {"type":"text","text":["Let me ","look."]},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":"{\"command\":\"ls\"}"}]}]})");
  auto c = client(true);
  ASSERT_TRUE(c.stream(request()));
  EXPECT_EQ(out_.text(), "Let me look.");
  // Only the tool's name is announced, not its input. The leading newlines set it apart from the
  // echoed text, which has no line end of its own.
  EXPECT_EQ(err_.text(), "\n\n  [tool] bash\n");
}

TEST_F(HeadlessApiClientTest, NoSystemTextWithoutSections) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"ok"}]}]})");
  auto c = client();
  // With an empty section list the "system" key is left out altogether, rather than sent as an
  // empty string.
  ASSERT_TRUE(c.stream(runtime::ApiRequest{{}, {runtime::ConversationMessage::user_text("hi")}}));
  EXPECT_FALSE(bodies().at(0).contains("system"));
}

TEST_F(HeadlessApiClientTest, AStreamCutAfterTextGetsAStopAndIsNotSentAgain) {
  // Frames: message_start, content_block_start, text delta; then the cut.
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":["partial"]}],"cut_after":3},
                                {"kind":"turn","content":[{"type":"text","text":"never asked"}]}]})");
  auto c = client();
  const auto events = c.stream(request());
  ASSERT_TRUE(events) << events.error().message;
  // The stop was never received, so the client adds it itself. No usage event is expected for the
  // cut stream.
  EXPECT_EQ(*events, (std::vector<AssistantEvent>{TextDelta{"partial"}, MessageStop{}}));
  // One request only: a second answer would follow text that has already been handed over. The
  // other scripted reply is there to be noticed if it is ever asked for.
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(HeadlessApiClientTest, AStreamWithNothingInItIsAskedAgainWhole) {
  // A cut after two frames falls just before the text delta, so "lost" never arrives and nothing
  // has been handed over yet. That is what makes a repeat harmless here, unlike in the test above.
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":["lost"]}],"cut_after":2},
                                {"kind":"turn","content":[{"type":"text","text":"whole answer"},
                                  {"type":"tool_use","id":"t9","name":"bash","input":"{\"command\":\"pwd\"}"}],
                                 "usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":9}}]})");
  auto c = client();
  const auto events = c.stream(request());
  ASSERT_TRUE(events) << events.error().message;
  // The repeated answer arrives as one text event, and its cache count of 9 is dropped from the
  // usage.
  const std::vector<AssistantEvent> expected = {
      TextDelta{"whole answer"},
      ToolUseEvent{"t9", "bash", R"({"command":"pwd"})"},
      UsageEvent{TokenUsage{5, 2, 0, 0}},
      MessageStop{},
  };
  EXPECT_EQ(*events, expected);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["stream"], true);
  // The second attempt asks for a plain response by leaving out "stream", with the same messages
  // as the first.
  EXPECT_FALSE(sent[1].contains("stream"));
  EXPECT_EQ(sent[1]["messages"], sent[0]["messages"]);
}

TEST_F(HeadlessApiClientTest, ProviderErrorsEndTheCallWithTheirText) {
  gateway_.start(R"({"replies":[{"kind":"error","status":400,"error_type":"invalid_request_error",
                                 "message":"bad request body"}]})");
  auto c = client();
  const auto events = c.stream(request());
  ASSERT_FALSE(events);
  // The text is built from the HTTP status and its reason, the provider's error type in brackets,
  // and then the provider's message.
  EXPECT_EQ(events.error().message, "400 Bad Request (invalid_request_error): bad request body");
}

}  // namespace
}  // namespace tarvik
