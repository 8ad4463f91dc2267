/*
 * Pins the JSON reader and writer down to the byte: which texts parse, the exact message for each
 * refusal, and the one form a value renders to. Tables of named cases go through two helpers that
 * turn a parse result into a plain string, so accepted and refused inputs need only a string
 * comparison. Other tests start from a value and go to text and back, or look into a parsed tree
 * through its typed views.
 */
#include "config/json.hpp"

#include <string>

#include <gtest/gtest.h>

namespace runtime {
namespace {

// A text that parses comes back as "parsed: " plus its rendering, which matches no expected
// message, so a wrongly accepted input fails the test and shows what it was read as.
std::string parse_error(std::string_view text) {
  auto parsed = JsonValue::parse(text);
  if (parsed) return "parsed: " + parsed->render();
  return parsed.error().message;
}

// Shows the normal form of a text: 007 comes back as 7, and a trailing comma is gone.
std::string reparsed(std::string_view text) {
  auto parsed = JsonValue::parse(text);
  if (!parsed) return "error: " + parsed.error().message;
  return parsed->render();
}

TEST(JsonRead, ErrorMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of input"},
      {"whitespace only", " \t\r\n", "unexpected end of input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "unexpected character: \xEF\xBB\xBF"},
      {"other start", "@", "unexpected character: @"},
      {"leading comma", "[,1]", "unexpected character: ,"},
      {"plus sign", "+1", "unexpected character: +"},
      {"fraction alone", "1.5", "unexpected trailing content"},
      {"fraction in list", "[1.5]", "expected ',', found '.'"},
      {"exponent alone", "1e3", "unexpected trailing content"},
      {"exponent in list", "[1e3]", "expected ',', found 'e'"},
      {"lone minus", "-", "invalid number"},
      {"minus then letter", "[-x]", "invalid number"},
      {"above max", "9223372036854775808", "number out of range"},
      {"below min", "-9223372036854775809", "number out of range"},
      {"cut literal", "tru", "invalid literal: expected true"},
      {"wrong literal", "trux", "invalid literal: expected true"},
      {"literal then more", "truex", "unexpected trailing content"},
      {"false misspelt", "fals", "invalid literal: expected false"},
      {"null misspelt", "nul", "invalid literal: expected null"},
      {"unterminated", "\"abc", "unterminated string"},
      {"bad escape", "\"\\x\"", "invalid escape sequence: x"},
      {"bad escape non-ASCII", "\"\\\xC3\xA9\"", "invalid escape sequence: \xC3\xA9"},
      {"backslash at end", "\"\\", "unexpected end of input in escape sequence"},
      {"short unicode escape", "\"\\u12", "unexpected end of input in unicode escape"},
      {"bad hex digit", "\"\\u12g4\"", "invalid unicode escape"},
      {"high surrogate", "\"\\ud83d\\ude00\"", "invalid unicode scalar value"},
      {"low surrogate", "\"\\uDC00\"", "invalid unicode scalar value"},
      {"array cut", "[1", "expected ',', found end of input"},
      {"array after comma", "[1,", "unexpected end of input"},
      {"array bad separator", "[1;2]", "expected ',', found ';'"},
      {"object cut", "{", "expected '\"', found end of input"},
      {"object number key", "{1:2}", "expected '\"', found '1'"},
      {"object missing colon", "{\"a\" 1}", "expected ':', found '1'"},
      {"object cut after key", "{\"a\"", "expected ':', found end of input"},
      {"object cut after value", "{\"a\":1", "expected ',', found end of input"},
      {"object bad separator", "{\"a\":1 \"b\":2}", "expected ',', found '\"'"},
      {"object leading comma", "{,}", "expected '\"', found ','"},
      {"two values", "1 2", "unexpected trailing content"},
      {"vertical tab is not whitespace", "\v1", "unexpected character: \v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

TEST(JsonRead, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string rendered;
  };
  // Input is looser than output. A repeated key keeps its last value, and the range check is on
  // the value rather than the digit count, so a long run of zeros before a 1 still reads as 1. A
  // raw line feed or DEL is accepted inside a string but comes back escaped.
  const Case cases[] = {
      {"trailing comma in list", "[1,]", "[1]"},
      {"trailing comma in object", "{\"a\":1,}", "{\"a\":1}"},
      {"empty containers", " [ ] ", "[]"},
      {"empty object", "{ }", "{}"},
      {"last duplicate wins", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"leading zeros", "007", "7"},
      {"minus zero", "-0", "0"},
      {"int64 min", "-9223372036854775808", "-9223372036854775808"},
      {"int64 max", "9223372036854775807", "9223372036854775807"},
      {"long zero padding", "[00000000000000000000000000001]", "[1]"},
      {"number ends at bracket", "[12]", "[12]"},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"all whitespace kinds", "\t{\r\n \"k\" :\n[ 1 , 2 ]\r}\n", "{\"k\":[1,2]}"},
      {"named escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"unicode escape", "\"\\u00e9\\u0041\"", "\"\xC3\xA9" "A\""},
      {"raw line feed kept", "\"a\nb\"", "\"a\\nb\""},
      {"raw DEL kept", "\"\x7F\"", "\"\\u007f\""},
      {"astral unescaped", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"nested", "{\"a\":{\"b\":[{\"c\":null}]}}", "{\"a\":{\"b\":[{\"c\":null}]}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reparsed(c.text), c.rendered);
  }
}

TEST(JsonRead, IllFormedUtf8BecomesReplacementCharacter) {
  // The literal is split after \xFF because a hex escape takes in the hex digits that follow, and
  // b is one. The bad byte becomes a single U+FFFD and its neighbours stay.
  auto parsed = JsonValue::parse("\"a\xFF" "b\"");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->as_string(), "a\xEF\xBF\xBD" "b");
}

TEST(JsonRead, NestingIsBounded) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(JsonValue::parse(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_EQ(parse_error(nested(kMaxJsonDepth + 1, '[', ']')), "nesting deeper than 128 levels");

  std::string objects;
  // Running to i == kMaxJsonDepth inclusive opens one object more than the limit; the 1 inside is
  // a scalar.
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_EQ(parse_error(objects), "nesting deeper than 128 levels");

  // Far past any stack: must fail cleanly, not crash.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "nesting deeper than 128 levels");
}

TEST(JsonRender, StringEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  // The rows sit on the edges of what is escaped: 0x1F is and space is not, U+009F is and U+00A0
  // is not. An ill-formed byte is written as U+FFFD itself, not as an escape. The NUL row passes a
  // length because a literal alone would end at the zero byte.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"NUL", std::string("\0", 1), "\"\\u0000\""},
      {"vertical tab", "\v", "\"\\u000b\""},
      {"unit separator", "\x1F", "\"\\u001f\""},
      {"DEL", "\x7F", "\"\\u007f\""},
      {"first C1 control", "\xC2\x80", "\"\\u0080\""},
      {"last C1 control", "\xC2\x9F", "\"\\u009f\""},
      {"NBSP stays", "\xC2\xA0", "\"\xC2\xA0\""},
      {"slash stays", "a/b", "\"a/b\""},
      {"non-ASCII stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"ill-formed bytes", "x\xFFy", "\"x\xEF\xBF\xBDy\""},
      {"space and tilde", " ~", "\" ~\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_json_string(c.text), c.json);
    EXPECT_EQ(JsonValue(c.text).render(), c.json);
  }
  // A long text is measured and written in runs, not byte by byte: every
  // case again, each repeated past that size, then all of them in a row.
  std::string all_text, all_json = "\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", long");
    const std::string body = c.json.substr(1, c.json.size() - 2);
    std::string text, json;
    // No case text ends in the middle of a UTF-8 sequence, so the copies join without forming new
    // characters and the expected text is simply the body repeated. Even a one-byte case grows to
    // 3000 bytes.
    for (int i = 0; i < 3000; ++i) text += c.text, json += body;
    EXPECT_EQ(render_json_string(text), "\"" + json + "\"");
    all_text += text;
    all_json += json;
  }
  EXPECT_EQ(render_json_string(all_text), all_json + "\"");
}

TEST(JsonRender, ObjectKeysAscendByBytes) {
  // Insertion order is mixed and must not show. By byte value B is 0x42, a 0x61, b 0x62 and z
  // 0x7A.
  JsonObject object;
  object.emplace("b", 1);
  object.emplace("a", 2);
  object.emplace("B", 3);
  object.emplace("\xC3\xA9", 4);  // é sorts after every ASCII key
  object.emplace("z", JsonArray{});
  EXPECT_EQ(JsonValue(object).render(), "{\"B\":3,\"a\":2,\"b\":1,\"z\":[],\"\xC3\xA9\":4}");
}

TEST(JsonRender, ScalarsAndContainers) {
  EXPECT_EQ(JsonValue().render(), "null");
  EXPECT_EQ(JsonValue(nullptr).render(), "null");
  EXPECT_EQ(JsonValue(true).render(), "true");
  EXPECT_EQ(JsonValue(INT64_MIN).render(), "-9223372036854775808");
  // This value has to widen to 64 bits; squeezed through a signed 32-bit integer it would come out
  // as -1.
  EXPECT_EQ(JsonValue(std::uint32_t{4294967295u}).render(), "4294967295");
  EXPECT_EQ(JsonValue(JsonObject{}).render(), "{}");
  // In C++ a string literal converts to bool more readily than to a string class, so "x" also
  // checks that it arrives as text and not as true.
  EXPECT_EQ(JsonValue(JsonArray{1, "x", JsonArray{}, JsonObject{{"k", false}}}).render(),
            "[1,\"x\",[],{\"k\":false}]");
}

TEST(JsonRoundTrip, SessionLineIsByteIdentical) {
  // The line can come back unchanged only because it is already in normal form: no spaces, and
  // keys in byte order at each level.
  const std::string line =
      R"({"messages":[{"blocks":[{"text":"hi","type":"text"}],"role":"user"},)"
      R"({"blocks":[{"text":"hi","type":"text"}],"role":"assistant","usage":)"
      R"({"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"input_tokens":12,)"
      R"("output_tokens":3}}],"version":1})";
  EXPECT_EQ(reparsed(line), line);
}

TEST(JsonRoundTrip, AwkwardTextsSurvive) {
  // The second text needs its length of 19 (9 + 6 + 4 bytes) to get past the embedded NUL.
  const std::string texts[] = {
      "quote \" backslash \\ slash /",
      std::string("controls \0\x01\x1F\x7F\xC2\x85 end", 19),
      "line\r\nbreaks\ttabs",
      "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",
  };
  for (const auto& text : texts) {
    const JsonValue value(JsonObject{{text, JsonArray{text}}});
    auto back = JsonValue::parse(value.render());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, value);
  }
}

TEST(JsonValueViews, KindsAndLookups) {
  auto parsed = JsonValue::parse(R"({"b":true,"n":-4,"s":"t","a":[1],"o":{},"z":null})");
  ASSERT_TRUE(parsed);
  const JsonValue& v = *parsed;
  EXPECT_EQ(v.kind(), JsonKind::Object);
  EXPECT_EQ(v.get("b")->as_bool(), true);
  EXPECT_EQ(v.get("n")->as_int(), -4);
  EXPECT_EQ(*v.get("s")->as_string(), "t");
  EXPECT_EQ(v.get("a")->as_array()->size(), 1u);
  EXPECT_TRUE(v.get("o")->as_object()->empty());
  // A key that holds null is found and gives a null value, whereas an absent key gives a null
  // pointer.
  EXPECT_TRUE(v.get("z")->is_null());
  EXPECT_EQ(v.get("missing"), nullptr);
  // Views of the wrong kind give nothing rather than a conversion.
  EXPECT_EQ(v.get("n")->as_bool(), std::nullopt);
  EXPECT_EQ(v.get("b")->as_int(), std::nullopt);
  EXPECT_EQ(v.get("s")->as_array(), nullptr);
  // A lookup on an array gives nothing, even for a key that looks like an index.
  EXPECT_EQ(v.get("a")->get("0"), nullptr);
}

}  // namespace
}  // namespace runtime
