/*
 * Pins the exact JSON text that requests are written as, and what the response and stream event
 * readers accept or refuse. The writer tests build a MessageRequest, pass it to to_compact_json
 * and compare the whole string, so key order and left-out keys count as much as values. The reader
 * tests feed JSON text to read_message_response or read_stream_event and check either the parsed
 * value or the start of the error message. The larger tests walk a table of cases under
 * SCOPED_TRACE, so that a failure names its row. No test leaves state behind for another.
 */
#include "api/types.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace {

using namespace api;

// Sets only model and max_tokens, so any key beyond the base text
// {"model":"m","max_tokens":1,"messages":[]} comes from what a test adds. The expected strings in
// OmissionRules all start from this text and have to change with it.
MessageRequest minimal_request() {
  MessageRequest request;
  request.model = "m";
  request.max_tokens = 1;
  return request;
}

// An empty messages list is still written as [], while system, tools, tool_choice, stream and
// thinking disappear when they are unset.
TEST(RequestWriter, MinimalRequestHasOnlyTheThreeRequiredMembers) {
  EXPECT_EQ(to_compact_json(minimal_request()), R"({"model":"m","max_tokens":1,"messages":[]})");
}

// Sets the optional members together with messages of several block kinds, so that one string
// fixes the order of the keys: messages comes before system, and thinking comes last.
TEST(RequestWriter, FullRequestInDeclarationOrder) {
  MessageRequest request;
  request.model = "tarvik-beta";
  request.max_tokens = 64000;
  request.system = "be brief";
  // nlohmann::json keeps object keys sorted, so the tool input given as {"z":1,"a":{"y":2,"b":3}}
  // is written as {"a":{"b":3,"y":2},"z":1}. The quotes and the line break in the first text must
  // come out escaped; the expected text is a raw string, so its backslashes are real characters.
  request.messages = {
      {"user",
       {InputText{"hi \"there\"\n"}, InputImage{Base64ImageSource{"image/png", "AAAA"}},
        InputImage{UrlImageSource{"https://example.test/a.png"}}}},
      {"assistant", {InputToolUse{"tu_1", "bash", nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})")}}},
      {"user",
       {InputToolResult{
           "tu_1", {ToolResultText{"ok"}, ToolResultJson{nlohmann::json::parse(R"({"k":[1,2]})")}}, true}}},
  };
  // The tools tell an absent description from an empty one: noop holds nullopt and gets no
  // description key, while blank holds "" and is written with "description":"".
  request.tools = std::vector<ToolDefinition>{
      {"bash", "Run a command", nlohmann::json::parse(R"({"type":"object","properties":{}})")},
      {"noop", std::nullopt, nlohmann::json::object()},
      {"blank", "", nlohmann::json::object()},
  };
  // An empty tool name is a value like any other and is written as "name":"".
  request.tool_choice = ToolChoiceTool{""};
  request.stream = true;
  request.thinking = ThinkingConfig{"enabled", 2048};

  // The adjacent raw strings join into one literal, so a space or line break added by the writer
  // would fail the comparison too.
  EXPECT_EQ(to_compact_json(request),
            R"({"model":"tarvik-beta","max_tokens":64000,"messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"hi \"there\"\n"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},)"
            R"({"type":"image","source":{"type":"url","url":"https://example.test/a.png"}}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"tu_1","name":"bash",)"
            R"("input":{"a":{"b":3,"y":2},"z":1}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":[)"
            R"({"type":"text","text":"ok"},{"type":"json","value":{"k":[1,2]}}],"is_error":true}]}],)"
            R"("system":"be brief","tools":[)"
            R"({"name":"bash","description":"Run a command","input_schema":{"properties":{},"type":"object"}},)"
            R"({"name":"noop","input_schema":{}},{"name":"blank","description":"","input_schema":{}}],)"
            R"("tool_choice":{"type":"tool","name":""},"stream":true,)"
            R"("thinking":{"type":"enabled","budget_tokens":2048}})");
}

TEST(RequestWriter, OmissionRules) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture anything; each edit
    // works only on the request it is given.
    void (*edit)(MessageRequest&);
    std::string wire;
  };
  const Case cases[] = {
      {"stream false leaves the key out", [](MessageRequest& r) { r.stream = false; },
       R"({"model":"m","max_tokens":1,"messages":[]})"},
      {"stream true sits before thinking",
       [](MessageRequest& r) {
         r.stream = true;
         r.thinking = ThinkingConfig{"enabled", 5};
       },
       R"({"model":"m","max_tokens":1,"messages":[],"stream":true,"thinking":{"type":"enabled","budget_tokens":5}})"},
      {"present empty tools is an empty array", [](MessageRequest& r) { r.tools = std::vector<ToolDefinition>{}; },
       R"({"model":"m","max_tokens":1,"messages":[],"tools":[]})"},
      {"auto choice", [](MessageRequest& r) { r.tool_choice = ToolChoiceAuto{}; },
       R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"auto"}})"},
      {"any choice", [](MessageRequest& r) { r.tool_choice = ToolChoiceAny{}; },
       R"({"model":"m","max_tokens":1,"messages":[],"tool_choice":{"type":"any"}})"},
      {"empty tool result without error flag",
       [](MessageRequest& r) {
         // The false error flag is left out of the output, yet the empty content list stays as [].
         // In the full request above the flag is true and appears as "is_error":true.
         r.messages = {{"user", {InputToolResult{"t", {}, false}}}};
       },
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[)"
       R"({"type":"tool_result","tool_use_id":"t","content":[]}]}]})"},
      {"empty message content",
       [](MessageRequest& r) {
         r.messages = {{"user", {}}};
       },
       R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[]}]})"},
      {"empty system prompt is still written", [](MessageRequest& r) { r.system = ""; },
       R"({"model":"m","max_tokens":1,"messages":[],"system":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each row keeps one row's edit out of the next row's expected text.
    MessageRequest request = minimal_request();
    c.edit(request);
    EXPECT_EQ(to_compact_json(request), c.wire);
  }
}

// The byte 0xFF can't occur in UTF-8. The writer has to put U+FFFD in its place, which is EF BF BD
// in UTF-8, and keep the characters on both sides; nlohmann's dump would throw on such input by
// default.
TEST(RequestWriter, InvalidUtf8BecomesReplacementCharacter) {
  MessageRequest request = minimal_request();
  // The literal is split because a hex escape takes in every hex digit that follows: "\xffb" would
  // be read as one escape with the value 0xffb, too large for a char.
  request.system =
      "a\xff"
      "b";
  EXPECT_EQ(to_compact_json(request),
            "{\"model\":\"m\",\"max_tokens\":1,\"messages\":[],\"system\":\"a\xEF\xBF\xBD"
            "b\"}");
}

// Both objects are written after the copy has changed, so optional members shared between the two
// would show up as a stream key in the first text.
TEST(RequestWriter, CopyIsIndependent) {
  MessageRequest request = minimal_request();
  MessageRequest copy = request;
  copy.stream = true;
  EXPECT_EQ(to_compact_json(request), R"({"model":"m","max_tokens":1,"messages":[]})");
  EXPECT_EQ(to_compact_json(copy), R"({"model":"m","max_tokens":1,"messages":[],"stream":true})");
}

// ---- Readers ----

const char* const kMessage =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}],)"
    R"("model":"tarvik-beta","stop_reason":"end_turn","usage":{"input_tokens":3,"output_tokens":4}})";

// kMessage has no stop_sequence and gives only two of the usage counters, so this also fixes the
// defaults: an absent optional member reads as nullopt and an absent counter as 0, which makes the
// usage {3, 0, 0, 4}.
TEST(ResponseReader, ReadsWholeAnswer) {
  auto response = read_message_response(kMessage);
  // ASSERT and not EXPECT, because the lines below read through response, which holds an error and
  // no value when the read fails.
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->id, "msg_1");
  EXPECT_EQ(response->content, std::vector<OutputContentBlock>{OutputText{"hi"}});
  EXPECT_EQ(response->stop_reason, "end_turn");
  EXPECT_EQ(response->stop_sequence, std::nullopt);
  EXPECT_EQ(response->request_id, std::nullopt);
  EXPECT_EQ(response->usage, (Usage{3, 0, 0, 4}));
}

TEST(ResponseReader, Failures) {
  struct Case {
    const char* name;
    std::string text;
    // Only the start of the expected message; the position that follows it is checked on its own.
    std::string error;
  };
  // A repeated id is an error, where a lenient parser would keep one of the two values. An array
  // is taken as a list of the struct's fields, so [] fails for its length and not for its type. An
  // empty usage object is enough: the row without content gives one, and the error still names
  // content.
  const Case cases[] = {
      {"missing usage", R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m"})",
       "missing field `usage`"},
      {"missing content", R"({"id":"a","type":"message","role":"assistant","model":"m","usage":{}})",
       "missing field `content`"},
      {"id given twice",
       R"({"id":"a","id":"b","type":"message","role":"assistant","content":[],"model":"m","usage":{}})",
       "duplicate field `id`"},
      {"not an object", "[]", "invalid length 0, expected struct MessageResponse with 9 elements"},
      {"usage is a string", R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m","usage":"x"})",
       "invalid type: string \"x\", expected struct Usage"},
      {"trailing value", std::string(kMessage) + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = read_message_response(c.text);
    ASSERT_FALSE(response);
    // Cutting the message to the expected length makes this a prefix check. A message shorter than
    // the expected text comes back whole from substr and so compares unequal.
    EXPECT_EQ(response.error().message.substr(0, c.error.size()), c.error) << response.error().message;
    EXPECT_NE(response.error().message.find(" at line "), std::string::npos) << response.error().message;
  }
}

// nested(3) gives [[[]]], so the argument is the number of arrays open at the deepest point. It
// has to be at least 1, as nested(0) is empty text and not a JSON value.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The reader takes 127 open levels and refuses the 128th. The object is one level, so 126 arrays
// make 127 and pass, while 127 arrays make 128 and fail. They sit under the unknown key x, so
// depth has to be counted even in a value that is thrown away.
TEST(ResponseReader, NestingLimitAppliesToSkippedMembersToo) {
  // Holds the required members and stops right before the value of x; each use appends that value
  // and the closing brace, so x is the one thing that can go wrong.
  const std::string head = R"({"id":"a","type":"message","role":"assistant","content":[],"model":"m","usage":{},"x":)";
  // The top-level object is the first level.
  EXPECT_TRUE(read_message_response(head + nested(126) + "}"));
  auto too_deep = read_message_response(head + nested(127) + "}");
  ASSERT_FALSE(too_deep);
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(too_deep.error().message.rfind("recursion limit exceeded", 0), 0u) << too_deep.error().message;
  // Brackets inside strings do not count.
  EXPECT_TRUE(read_message_response(head + "\"" + std::string(300, '[') + "\\\"\"}"));
}

// Every row reads one stream event and compares it with the expected event.
TEST(StreamEventReader, Reads) {
  struct Case {
    const char* name;
    std::string data;
    // Compared with ==, so the event has to hold the right variant alternative as well as the
    // right fields.
    StreamEvent event;
  };
  // The value expected from the message_start row, which has no stop members and an empty usage:
  // the optional members stay nullopt and the counters zero.
  MessageResponse started{"m1",         "message",    "assistant", {},          "tarvik-beta",
                          std::nullopt, std::nullopt, Usage{},     std::nullopt};
  // Where type comes last, the reader must keep index and delta until it knows the event they
  // belong to. The partial_json text {"a" is an unfinished piece of JSON and is kept as a string,
  // not parsed. A null counter reads as 0 and a null signature as nullopt, but a null thinking
  // text is refused in Failures below. 4294967295 is 2^32 - 1, the largest value a u32 index can
  // hold.
  const Case cases[] = {
      {"delta with only output tokens",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})",
       MessageDeltaEvent{{"tool_use", std::nullopt}, {0, 0, 0, 7}}},
      {"null counter reads as zero and extra usage keys are skipped",
       R"({"type":"message_delta","delta":{},)"
       R"("usage":{"input_tokens":null,"output_tokens":2,"server_tool_use":{"a":[1]}}})",
       MessageDeltaEvent{{}, {0, 0, 0, 2}}},
      {"tag after the other members",
       R"({"index":2,"delta":{"partial_json":"{\"a\"","type":"input_json_delta"},"type":"content_block_delta"})",
       ContentBlockDeltaEvent{2, InputJsonDelta{"{\"a\""}}},
      {"thinking block without fields",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})",
       ContentBlockStartEvent{0, OutputThinking{"", std::nullopt}}},
      {"thinking signature null",
       R"({"type":"content_block_start","index":0,)"
       R"("content_block":{"type":"thinking","thinking":"t","signature":null}})",
       ContentBlockStartEvent{0, OutputThinking{"t", std::nullopt}}},
      {"tool use with string input",
       R"({"type":"content_block_start","index":1,)"
       R"("content_block":{"type":"tool_use","id":"i","name":"n","input":"x"}})",
       ContentBlockStartEvent{1, OutputToolUse{"i", "n", "x"}}},
      {"tool use with array input",
       R"({"type":"content_block_start","index":1,)"
       R"("content_block":{"type":"tool_use","id":"i","name":"n","input":[1]}})",
       ContentBlockStartEvent{1, OutputToolUse{"i", "n", nlohmann::json::array({1})}}},
      {"redacted thinking keeps any JSON",
       R"({"type":"content_block_start","index":3,"content_block":{"type":"redacted_thinking","data":{"b":1}}})",
       ContentBlockStartEvent{3, OutputRedactedThinking{nlohmann::json{{"b", 1}}}}},
      {"message start without optional members",
       R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","content":[],)"
       R"("model":"tarvik-beta","usage":{}}})",
       MessageStartEvent{started}},
      {"extra keys in the event", R"({"type":"content_block_stop","index":4,"gateway":{"x":[true]}})",
       ContentBlockStopEvent{4}},
      {"signature delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})",
       ContentBlockDeltaEvent{0, SignatureDelta{"s"}}},
      {"thinking delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"h"}})",
       ContentBlockDeltaEvent{0, ThinkingDelta{"h"}}},
      {"text delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"é"}})",
       ContentBlockDeltaEvent{0, TextDelta{"é"}}},
      {"message stop with trailing white space", "{\"type\":\"message_stop\"} \n\t", MessageStopEvent{}},
      {"largest index", R"({"type":"content_block_stop","index":4294967295})", ContentBlockStopEvent{4294967295u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = read_stream_event(c.data);
    // A row that fails to read ends the whole test here, so the rows after it don't run.
    ASSERT_TRUE(event) << event.error().message;
    EXPECT_EQ(*event, c.event);
  }
}

TEST(StreamEventReader, Failures) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // expected start of the message
  };
  // The index rows separate range from kind: -1 and 4294967296 are integers outside u32 and give
  // "invalid value", while 1.5 and 1e3 are floating point and give "invalid type", though 1e3 is a
  // whole number. Events tagged ping or error are unknown variants, so a caller gets an error for
  // them and not an event.
  const Case cases[] = {
      {"delta without usage", R"({"type":"message_delta","delta":{}})", "missing field `usage`"},
      {"ping", R"({"type":"ping"})",
       "unknown variant `ping`, expected one of `message_start`, `message_delta`, `content_block_start`, "
       "`content_block_delta`, `content_block_stop`, `message_stop`"},
      {"gateway error event", R"({"type":"error","error":{"type":"overloaded_error"}})", "unknown variant `error`"},
      {"empty object", "{}", "missing field `type`"},
      {"index given twice", R"({"type":"content_block_stop","index":1,"index":2})", "duplicate field `index`"},
      {"type given twice", R"({"type":"message_stop","type":"message_stop"})", "duplicate field `type`"},
      {"negative index", R"({"type":"content_block_stop","index":-1})", "invalid value: integer `-1`, expected u32"},
      {"fractional index", R"({"type":"content_block_stop","index":1.5})", "invalid type: floating point `1.5`"},
      {"exponent index", R"({"type":"content_block_stop","index":1e3})", "invalid type: floating point `1000.0`"},
      {"index too large", R"({"type":"content_block_stop","index":4294967296})", "invalid value: integer `4294967296`"},
      {"tool use without input",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"i","name":"n"}})",
       "missing field `input`"},
      {"unknown block tag", R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})",
       "unknown variant `image`, expected one of `text`, `tool_use`, `thinking`, `redacted_thinking`"},
      {"unknown delta tag", R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})",
       "unknown variant `citations_delta`, expected one of `text_delta`, `input_json_delta`, `thinking_delta`, "
       "`signature_delta`"},
      {"thinking null",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":null}})",
       "invalid type: null, expected a string"},
      {"message without usage",
       R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","content":[],"model":"x"}})",
       "missing field `usage`"},
      {"counter of wrong kind", R"({"type":"message_delta","delta":{},"usage":{"output_tokens":"7"}})",
       "invalid type: string \"7\", expected u32"},
      {"second JSON value", R"({"type":"message_stop"}{"type":"message_stop"})", "trailing characters"},
      {"not JSON", "data", "expected value"},
      {"empty text", "", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = read_stream_event(c.data);
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().message.substr(0, c.error.size()), c.error) << event.error().message;
    // Even empty input has to report a position; the line and column themselves are left open.
    EXPECT_NE(event.error().message.find(" at line "), std::string::npos) << event.error().message;
  }
}

TEST(StreamEventReader, NestingLimit) {
  // Places the given JSON as the input of a tool_use block; the closing }} ends first the block
  // and then the event.
  const auto event_with = [](const std::string& input) {
    return R"({"type":"content_block_start","index":0,)"
           R"("content_block":{"type":"tool_use","id":"i","name":"n","input":)" +
           input + "}}";
  };
  // The event object and its content_block are two levels above the input.
  EXPECT_TRUE(read_stream_event(event_with(nested(125))));
  // Two objects and 126 arrays make 128 levels, one too many, just as in the ResponseReader test.
  // There the deep value is skipped, here it is kept as the tool's input, so both paths have to
  // stop at the same depth.
  auto too_deep = read_stream_event(event_with(nested(126)));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message.rfind("recursion limit exceeded", 0), 0u) << too_deep.error().message;
}

}  // namespace
