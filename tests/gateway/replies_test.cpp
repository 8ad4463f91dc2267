/*
 * Checks the functions that turn a scripted or demo reply into the bytes a client receives. A Turn
 * goes either through stream_frames, giving one string per server-sent event, or through
 * whole_answer, giving a single JSON body; both take the same identity and derive the stop reason
 * from the content. The remaining tests cover error bodies, the tool result lookup that the demo
 * conversation quotes from, token refresh answers and the model list. Many comparisons are on
 * exact text, so a change in key order or spacing fails them.
 */
#include "gateway/replies.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace gateway {
namespace {

// Message id and model name, which appear in the message_start frame and in the whole answer.
const AnswerIdentity kWho{"msg_1", "tarvik-beta"};

TEST(Replies, StreamFramesFollowTheEventOrder) {
  // The tool input is cut in the middle of its JSON: neither piece parses alone, yet each goes out
  // unchanged as its own partial_json delta.
  Turn turn{{TextPart{{"Hi", " there"}}, ToolCall{"toolu_1", "bash", {"{\"command\"", ":\"ls\"}"}}}};
  // The order is input, cache creation, cache read, output, as the expected frames below show.
  turn.usage = Usage{10, 1, 2, 5};
  turn.ping = true;
  // Twelve frames: start, ping, four for the text block, four for the tool block, message_delta
  // and message_stop. The start reports output_tokens as 0, and the real count of 5 comes in
  // message_delta, which repeats the input counters because split_usage is off.
  const std::vector<std::string> expected = {
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
      R"("model":"tarvik-beta","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":10,)"
      R"("cache_creation_input_tokens":1,"cache_read_input_tokens":2,"output_tokens":0}}})"
      "\n\n",
      "event: ping\ndata: {\"type\":\"ping\"}\n\n",
      "event: content_block_start\ndata: "
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n",
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
      "\n\n",
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" there"}})"
      "\n\n",
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
      "event: content_block_start\ndata: "
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"bash","input":{}}})"
      "\n\n",
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\""}})"
      "\n\n",
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":":\"ls\"}"}})"
      "\n\n",
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n",
      "event: message_delta\ndata: "
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
      R"("usage":{"input_tokens":10,"cache_creation_input_tokens":1,"cache_read_input_tokens":2,"output_tokens":5}})"
      "\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
  };
  EXPECT_EQ(stream_frames(turn, kWho), expected);
}

TEST(Replies, SplitUsageReportsInputAtTheStartAndOutputAtTheEnd) {
  Turn turn{{TextPart{{"Hi"}}}};
  turn.usage = Usage{10, 1, 2, 5};
  turn.split_usage = true;
  const auto frames = stream_frames(turn, kWho);
  // One text piece without a ping gives start, block start, delta, block stop, message_delta and
  // message_stop, which puts message_delta at index 4. The size is asserted first so that the
  // index is valid.
  ASSERT_EQ(frames.size(), 6u);
  // The JSON starts at the first brace, since the event and data prefixes contain none.
  const auto start = nlohmann::json::parse(frames.front().substr(frames.front().find('{')));
  EXPECT_EQ(start["message"]["usage"], nlohmann::json::parse(R"({"input_tokens":10,
      "cache_creation_input_tokens":1,"cache_read_input_tokens":2,"output_tokens":0})"));
  const auto& delta_frame = frames[4];
  const auto delta = nlohmann::json::parse(delta_frame.substr(delta_frame.find('{')));
  EXPECT_EQ(delta["type"], "message_delta");
  EXPECT_EQ(delta["usage"], nlohmann::json::parse(R"({"output_tokens":5})"));
}

TEST(Replies, WholeAnswerJoinsThePieces) {
  // The pieces join into {"command":"ls","a":1}. The answer shows "a" first because the joined
  // text is parsed and nlohmann::json writes object keys in sorted order, while the surrounding
  // envelope keeps its fixed order.
  Turn turn{{TextPart{{"Hi", " there"}}, ToolCall{"toolu_1", "bash", {"{\"command\"", ":\"ls\",\"a\":1}"}}}};
  turn.usage.output_tokens = 5;
  EXPECT_EQ(whole_answer(turn, kWho),
            R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Hi there"},)"
            R"({"type":"tool_use","id":"toolu_1","name":"bash","input":{"a":1,"command":"ls"}}],)"
            R"("model":"tarvik-beta","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,)"
            R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":5}})");
}

TEST(Replies, ErrorBodies) {
  struct Case {
    const char* name;
    ErrorReply reply;
    std::string body;
  };
  // The values are status, error type, message, verbatim body and headers. Without a message the
  // status phrase is used, and 599, which has none, falls back to its number. A body counts as
  // given even when it is an empty string, so the last row sends nothing instead of the default
  // envelope.
  const Case cases[] = {
      {"envelope", {429, "rate_limit_error", "slow down", std::nullopt, {}},
       R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"},
      {"defaults from the status", {503, std::nullopt, std::nullopt, std::nullopt, {}},
       R"({"type":"error","error":{"type":"api_error","message":"Service Unavailable"}})"},
      {"status without a phrase", {599, std::nullopt, std::nullopt, std::nullopt, {}},
       R"({"type":"error","error":{"type":"api_error","message":"599"}})"},
      {"verbatim body wins", {502, "api_error", "ignored", "<html>oops</html>", {}}, "<html>oops</html>"},
      {"empty verbatim body", {500, std::nullopt, std::nullopt, "", {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_body(c.reply), c.body);
  }
}

TEST(Replies, LastToolResultText) {
  struct Case {
    const char* name;
    const char* request;
    std::optional<std::string> text;
  };
  // Parts are joined with a newline, and a json part contributes its value in compact form. The
  // last tool_result wins even when a text block follows it. A result with no parts gives an empty
  // string, which differs from nullopt for a request with no result at all.
  const Case cases[] = {
      {"no tool result", R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", std::nullopt},
      {"no messages", R"({"model":"m"})", std::nullopt},
      {"text and json parts",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[)"
       R"({"type":"text","text":"a"},{"type":"json","value":{"k":[1]}}]}]}]})",
       "a\n{\"k\":[1]}"},
      {"the last of several wins",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[)"
       R"({"type":"text","text":"old"}]}]},{"role":"assistant","content":[{"type":"text","text":"x"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"new"}]},)"
       R"({"type":"text","text":"after"}]}]})",
       "new"},
      {"empty result", R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[]}]}]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_tool_result_text(nlohmann::json::parse(c.request)), c.text);
  }
}

// Joins the pieces of the text blocks in order and passes over tool calls, so tests can compare
// wording without depending on where the pieces are cut.
std::string text_of(const Turn& turn) {
  std::string text;
  for (const auto& block : turn.content) {
    if (const auto* part = std::get_if<TextPart>(&block)) {
      for (const auto& piece : part->pieces) text += piece;
    }
  }
  return text;
}

TEST(Replies, DemoCallsTheShellToolThenQuotesItsResult) {
  // The first argument selects the step of the demo: 1 asks for the tool, 2 quotes its result, 3
  // closes the conversation.
  const auto first = demo_turn(1, nlohmann::json::parse(R"({"messages":[]})"));
  ASSERT_EQ(first.content.size(), 2u);
  const auto& call = std::get<ToolCall>(first.content[1]);
  EXPECT_EQ(call.name, "bash");
  // More than one piece makes the streamed demo show a tool input arriving in parts; joined, they
  // must still parse.
  EXPECT_GT(call.input_pieces.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(joined_input(call)), nlohmann::json({{"command", "ls -la"}}));
  EXPECT_EQ(effective_stop_reason(first), "tool_use");

  const auto request = nlohmann::json::parse(
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_demo_1",)"
      R"("content":[{"type":"text","text":"total 0\nfile.txt\n"}]}]}]})");
  const auto second = demo_turn(2, request);
  // The result ends in a newline, but just one newline stands before the closing fence, so the
  // trailing one is not doubled.
  EXPECT_EQ(text_of(second), "Here is what I found in the working directory:\n\n```\ntotal 0\nfile.txt\n```");
  EXPECT_GT(std::get<TextPart>(second.content[0]).pieces.size(), 1u);
  EXPECT_EQ(effective_stop_reason(second), "end_turn");

  // The shell tool's own record: what the command printed is quoted, not
  // the record's fields.
  const std::string record = nlohmann::json{{"stdout", "total 0\nfile.txt\n"},
                                            {"stderr", "ls: warning\n"},
                                            {"interrupted", false},
                                            {"sandboxStatus", {{"enabled", false}}}}
                                 .dump();
  // The brace depth matters: nlohmann::json reads a list of pairs that start with a string as an
  // object and other lists as an array. The additional pair of braces around a message or part is
  // what makes a one-element array.
  const auto recorded = demo_turn(
      2, nlohmann::json{{"messages",
                         {{{"role", "user"},
                           {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_demo_1"},
                                         {"content", {{{"type", "text"}, {"text", record}}}}}}}}}}});
  // Standard output comes first, then standard error, inside one fence; interrupted and
  // sandboxStatus leave no trace.
  EXPECT_EQ(text_of(recorded),
            "Here is what I found in the working directory:\n\n```\ntotal 0\nfile.txt\nls: warning\n```");

  // The request still holds a tool result, so the step number alone brings the closing line here.
  // Step 2 without a result to quote falls back to the same line.
  const auto later = demo_turn(3, request);
  EXPECT_EQ(text_of(later), "That is all this demo gateway has to show.");
  EXPECT_EQ(text_of(demo_turn(2, nlohmann::json::parse(R"({"messages":[]})"))), text_of(later));
}

TEST(Replies, RefreshAnswer) {
  // The form is URL-decoded: %3A becomes a colon and the plus a space, which separates the two
  // scopes. The 4 ends up in both token names, and expires_at is the given time plus the lifetime,
  // 1000 + 3600 = 4600.
  const auto granted = refresh_answer("client_id=abc&grant_type=refresh_token&refresh_token=r%2B1&scope=user%3Aprofile+org",
                                      4, 1000);
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(nlohmann::json::parse(granted.body), nlohmann::json::parse(R"({
      "token_type": "Bearer", "access_token": "standin-access-4", "refresh_token": "standin-refresh-4",
      "expires_in": 3600, "expires_at": 4600, "scopes": ["user:profile", "org"]})"));

  // An empty scope must give an empty list, not a list holding one empty string.
  const auto no_scope = refresh_answer("grant_type=refresh_token&refresh_token=r&scope=", 1, 0);
  EXPECT_EQ(nlohmann::json::parse(no_scope.body)["scopes"], nlohmann::json::array());

  struct Case {
    const char* form;
    const char* message;
  };
  // A refresh_token that is present but empty is refused with the same message as one left out.
  const Case refused[] = {
      {"grant_type=password&refresh_token=r", "grant_type must be refresh_token"},
      {"grant_type=refresh_token", "refresh_token is missing"},
      {"grant_type=refresh_token&refresh_token=", "refresh_token is missing"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.form);
    const auto answer = refresh_answer(c.form, 1, 0);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, std::string(R"({"type":"error","error":{"type":"invalid_request_error","message":")") +
                               c.message + "\"}}");
  }
}

TEST(Replies, ModelListNamesTheModel) {
  const auto list = nlohmann::json::parse(model_list());
  ASSERT_TRUE(list["data"].is_array());
  EXPECT_EQ(list["data"][0]["id"], "tarvik-beta");
}

}  // namespace
}  // namespace gateway
