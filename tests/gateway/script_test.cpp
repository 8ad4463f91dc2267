/*
 * Checks how a gateway script becomes a list of replies, each a Turn, an ErrorReply or a Stall
 * held in a variant. The three entry points take text, an already parsed JSON value or a file
 * path, and return either the script or an error with a message. Reading is strict: an unknown key
 * or an unsuitable value refuses the script, and the message says where. The error texts are
 * compared word for word, so the wording and the positions in them are part of what is tested.
 */
#include "gateway/script.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace gateway {
namespace {

TEST(Script, ReadsEveryKindOfReply) {
  // Text and tool input may be a list of pieces or, for text, a single string. The replies keep
  // their order, which the indexes below rely on.
  auto script = parse_script(R"({"replies": [
    {"kind": "turn",
     "content": [{"type": "text", "text": ["Hel", "lo"]},
                 {"type": "tool_use", "id": "toolu_1", "name": "bash", "input": ["{\"command\":", "\"ls\"}"]}],
     "usage": {"input_tokens": 12, "output_tokens": 7},
     "delay_ms": 5, "ping": true, "cut_after": 3, "headers": {"request-id": "req_1"}},
    {"kind": "turn", "content": [{"type": "text", "text": "one piece"}], "stop_reason": "max_tokens",
     "split_usage": true},
    {"kind": "error", "status": 429, "error_type": "rate_limit_error", "message": "slow down",
     "headers": {"retry-after": "2"}},
    {"kind": "error", "status": 502, "body": "<html>bad gateway</html>"},
    {"kind": "stall", "ms": 8000},
    {"kind": "stall", "ms": 100, "headers": true}
  ]})");
  ASSERT_TRUE(script) << script.error().message;
  // Asserted, because the lookups that follow index up to element 5.
  ASSERT_EQ(script->replies.size(), 6u);

  const auto& turn = std::get<Turn>(script->replies[0]);
  ASSERT_EQ(turn.content.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(turn.content[0]).pieces, (std::vector<std::string>{"Hel", "lo"}));
  const auto& call = std::get<ToolCall>(turn.content[1]);
  EXPECT_EQ(call.id, "toolu_1");
  EXPECT_EQ(call.name, "bash");
  EXPECT_EQ(joined_input(call), R"({"command":"ls"})");
  EXPECT_EQ(turn.usage.input_tokens, 12u);
  // The script leaves this counter out, and a counter left out reads as zero.
  EXPECT_EQ(turn.usage.cache_read_input_tokens, 0u);
  EXPECT_EQ(turn.usage.output_tokens, 7u);
  EXPECT_EQ(turn.delay_ms, 5u);
  EXPECT_TRUE(turn.ping);
  EXPECT_FALSE(turn.split_usage);
  EXPECT_EQ(turn.cut_after, 3u);
  EXPECT_EQ(turn.headers, (HeaderList{{"request-id", "req_1"}}));
  EXPECT_EQ(effective_stop_reason(turn), "tool_use");

  const auto& plain = std::get<Turn>(script->replies[1]);
  // A bare string is stored as a list with one piece, so later code handles a single form.
  EXPECT_EQ(std::get<TextPart>(plain.content[0]).pieces, std::vector<std::string>{"one piece"});
  EXPECT_EQ(effective_stop_reason(plain), "max_tokens");
  EXPECT_FALSE(plain.ping);
  EXPECT_TRUE(plain.split_usage);
  // Absent means no cut, which is kept apart from a cut after 0.
  EXPECT_FALSE(plain.cut_after);

  const auto& limited = std::get<ErrorReply>(script->replies[2]);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error_type, "rate_limit_error");
  EXPECT_EQ(limited.message, "slow down");
  // No body was given, so the optional stays empty and the error type and message apply.
  EXPECT_FALSE(limited.body);
  EXPECT_EQ(limited.headers, (HeaderList{{"retry-after", "2"}}));
  EXPECT_EQ(std::get<ErrorReply>(script->replies[3]).body, "<html>bad gateway</html>");

  const auto& silent = std::get<Stall>(script->replies[4]);
  EXPECT_EQ(silent.ms, 8000u);
  EXPECT_FALSE(silent.headers);
  // In a stall, headers is a flag that defaults to false; in turns and errors the same key holds
  // header names and values.
  EXPECT_TRUE(std::get<Stall>(script->replies[5]).headers);
}

TEST(Script, StopReasonFollowsTheContentUnlessGiven) {
  Turn text_only{{TextPart{{"hi"}}}};
  EXPECT_EQ(effective_stop_reason(text_only), "end_turn");
  Turn with_call{{TextPart{{"hi"}}, ToolCall{"t", "bash", {}}}};
  EXPECT_EQ(effective_stop_reason(with_call), "tool_use");
  // A call without input pieces joins to an empty object, so its input is still valid JSON.
  EXPECT_EQ(joined_input(std::get<ToolCall>(with_call.content[1])), "{}");
  // A given stop reason wins even against a tool call in the content.
  with_call.stop_reason = "end_turn";
  EXPECT_EQ(effective_stop_reason(with_call), "end_turn");
}

TEST(Script, RefusesBadScriptsWithTheirReason) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;
  };
  // Refusals come in two styles. Unknown keys, a bad status and bad tool input name a path such as
  // replies[0].content[0], while wrong shapes give a line and column. The position can lie past
  // the cause: the missing `ms` is reported at column 29, one after the closing brace of the
  // reply. For tool input the column counts within the joined pieces, so {"a": ends at column 5.
  const Case cases[] = {
      {"misspelt option", R"({"replies":[{"kind":"turn","content":[],"cut_afer":2}]})",
       "unknown field `cut_afer` in replies[0]"},
      {"misspelt usage counter", R"({"replies":[{"kind":"turn","content":[],"usage":{"input":1}}]})",
       "unknown field `input` in replies[0].usage"},
      {"misspelt block key", R"({"replies":[{"kind":"turn","content":[{"type":"text","txt":"a","text":"b"}]}]})",
       "unknown field `txt` in replies[0].content[0]"},
      {"misspelt top level", R"({"replies":[],"replys":[]})", "unknown field `replys` in the script"},
      {"success status as error", R"({"replies":[{"kind":"error","status":200}]})",
       "replies[0]: status 200 is not an error status (400-599)"},
      {"input that is not JSON",
       R"({"replies":[{"kind":"turn","content":[{"type":"tool_use","id":"t","name":"n","input":["{\"a\":"]}]}]})",
       "replies[0].content[0]: the input pieces do not join into one JSON value: "
       "EOF while parsing a value at line 1 column 5"},
      {"unknown kind", R"({"replies":[{"kind":"chat"}]})",
       "unknown variant `chat`, expected one of `turn`, `error`, `stall` at line 1 column 26"},
      {"missing kind", R"({"replies":[{"ms":5}]})", "missing field `kind` at line 1 column 20"},
      {"stall without time", R"({"replies":[{"kind":"stall"}]})", "missing field `ms` at line 1 column 29"},
      {"text of the wrong type", R"({"replies":[{"kind":"turn","content":[{"type":"text","text":5}]}]})",
       "data did not match any variant of untagged enum Pieces at line 1 column 65"},
      {"not JSON", "{\"replies\":", "EOF while parsing a value at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = parse_script(c.text);
    // Asserted, since a script that was accepted has no error to read.
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error().message, c.error);
  }
}

TEST(Script, ReadsFromAJsonValueAsFromText) {
  const auto value = nlohmann::json::parse(R"({"replies":[{"kind":"stall","ms":7}]})");
  auto script = script_from_json(value);
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_EQ(std::get<Stall>(script->replies.at(0)).ms, 7u);

  // The key here is header instead of headers, which shows that the strict key check also applies
  // to a value that was parsed beforehand.
  auto bad = script_from_json(nlohmann::json::parse(R"({"replies":[{"kind":"stall","ms":7,"header":true}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown field `header` in replies[0]");
}

TEST(Script, LoadNamesTheFileInItsErrors) {
  auto temp = support::TempDir::create("gateway-script");
  ASSERT_TRUE(temp);
  const auto& dir = temp->path();
  const auto good = dir / "good.json";
  const auto bad = dir / "bad.json";
  ASSERT_TRUE(support::write_file_atomic(good, R"({"replies":[{"kind":"stall","ms":1}]})"));
  ASSERT_TRUE(support::write_file_atomic(bad, R"({"replies":[{"kind":"error","status":302}]})"));

  auto loaded = load_script(good);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->replies.size(), 1u);

  auto refused = load_script(bad);
  ASSERT_FALSE(refused);
  // load_script puts the path and a colon in front of the parser's own message. Status 302 is
  // refused because an error reply must lie between 400 and 599.
  EXPECT_EQ(refused.error().message, bad.string() + ": replies[0]: status 302 is not an error status (400-599)");

  // This path was not written above, so the failure comes from reading the file, and it is named
  // in the same way.
  auto missing = load_script(dir / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (dir / "none.json").string() + ": no such file");
}

}  // namespace
}  // namespace gateway
