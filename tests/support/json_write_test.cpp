/*
 * Pins down the JSON text written for nlohmann values, in compact and in indented form. Most tests
 * compare with literal output byte for byte; the joined-parts test uses append_json_string on the
 * joined text as its reference, and the last test parses the output again and compares values.
 * Together they fix number notation, escaping, the repair of ill-formed UTF-8, key order and
 * layout.
 */
#include "support/json_write.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"

namespace support {
namespace {

TEST(JsonWrite, FloatsTakeTheShortestForm) {
  struct Case {
    double value;
    const char* want;
  };
  // Whole values keep ".0", so they read back as floats. Plain notation runs from 0.00001 up to
  // below 1e16. Near 1234567890123456.7 doubles are 0.25 apart, so the stored value is ...6.75;
  // one decimal is enough to identify it, and the expected digit is 8.
  const Case cases[] = {
      {1.0, "1.0"},
      {123456.0, "123456.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},      // the last plain one below 1
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.234e-6, "1.234e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},            // the first scientific one above 1
      {1234567890123456.7, "1234567890123456.8"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {1e20, "1e20"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Compares text because numbers would hide a difference: -0.0 equals 0.0 as a double, yet its
    // sign must be written.
    EXPECT_EQ(to_compact(nlohmann::json(c.value)), c.want);
  }
}

// JSON has no notation for NaN or infinity, so null stands in and the array keeps its three
// positions.
TEST(JsonWrite, NonFiniteFloatsAreNull) {
  const nlohmann::json v = {std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(to_compact(v), "[null,null,null]");
}

TEST(JsonWrite, Integers) {
  // The ends of both integer ranges: the lowest int64 has no positive counterpart to negate into,
  // the highest uint64 would turn into -1 if handled as signed, and a detour through double would
  // lose digits of either.
  const nlohmann::json v = {0, -7, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(to_compact(v), "[0,-7,-9223372036854775808,18446744073709551615]");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The length 3 is given because a C string would end at its leading NUL. "a\xFF" and "b" are
  // separate literals, otherwise the hex escape would take in the b. The cut-off pair E2 82 is
  // replaced by one U+FFFD, not one for each byte.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"slash and delete stay", "/\x7f", "\"/\x7f\""},
      {"non-ascii stays raw", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"ill-formed becomes U+FFFD", "a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_compact(nlohmann::json(c.text)), c.want);
  }
  // Keys are escaped and repaired the same way.
  nlohmann::json obj;
  obj["k\xFF\n"] = 1;
  EXPECT_EQ(to_compact(obj), "{\"k\xEF\xBF\xBD\\n\":1}");
}

TEST(JsonWrite, AppendingKeepsTheBufferAndTheLayout) {
  std::string out = "x";
  // The explicit length 4 covers a, the quote, the line feed and the ill-formed byte; the "x"
  // already in the buffer must survive in front of them.
  append_json_string(out, std::string_view("a\"\n\xff", 4));
  EXPECT_EQ(out, "x\"a\\\"\\n\xEF\xBF\xBD\"");
  const auto value = nlohmann::json::parse(R"({"b":[1,2.5],"a":null})");
  out = "[";
  append_compact(out, value);
  EXPECT_EQ(out, "[" + to_compact(value));
}

// Parts joined while they are escaped must come out as the joined text
// would: escapes at the parts' edges, a separator that needs escaping, text
// that is not UTF-8 (a sequence cut at a part's end), and parts large enough
// to be counted before they are written.
TEST(JsonWrite, JoinedPartsAreWrittenAsTheJoinedText) {
  const std::string large(5000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string separator;
  };
  // No parts and one empty part both join to the empty string, while "", "a", "" joins to a line
  // feed on each side of the a. A separator goes through the same escaping and repair as the
  // parts.
  const Case cases[] = {
      {"none", {}, "\n"},
      {"one empty", {""}, "\n"},
      {"empties between", {"", "a", ""}, "\n"},
      {"escapes at the edges", {"\"a\t", "\\b\n", "c\x01"}, "\n"},
      {"separator escaped", {"a", "b"}, "\"\\"},
      {"ill-formed part", {"a\xE2\x82", "b\xFF"}, "\n"},
      {"ill-formed separator", {"a", "b"}, "\xFF"},
      {"large parts", {large + "\"", "\t" + large, large}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    for (std::size_t i = 0; i < c.parts.size(); ++i) joined += (i > 0 ? c.separator : "") + c.parts[i];
    // A non-empty start shows that both functions append to the buffer and do not replace what it
    // holds.
    std::string want = "[";
    append_json_string(want, joined);
    std::string got = "[";
    append_json_string_joined(got, c.parts, c.separator);
    EXPECT_EQ(got, want);
  }
}

// Two spaces for each level, with empty arrays and objects kept on one line at any depth shown.
// The keys come out sorted because nlohmann::json stores them so.
TEST(JsonWrite, PrettyLayout) {
  const auto v = nlohmann::json::parse(
      R"({"b": [1, {"x": null}, []], "a": {}, "c": "s", "d": [true], "e": {"f": {"g": 1.5}}})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": \"s\",\n"
            "  \"d\": [\n"
            "    true\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": {\n"
            "      \"g\": 1.5\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_compact(v), R"({"a":{},"b":[1,{"x":null},[]],"c":"s","d":[true],"e":{"f":{"g":1.5}}})");
  EXPECT_EQ(to_pretty(nlohmann::json::object()), "{}");
  EXPECT_EQ(to_pretty(nlohmann::json::array()), "[]");
  EXPECT_EQ(to_pretty(nlohmann::json("x")), "\"x\"");
}

TEST(JsonWrite, OrderedKeepsDeclarationOrder) {
  nlohmann::ordered_json v;
  v["tool_use_id"] = "t1";
  v["content"] = nlohmann::ordered_json::array();
  // nlohmann reads a list of string-keyed pairs as one object, so the array gains a single element
  // with two members.
  v["content"].push_back({{"title", "T"}, {"url", "u"}});
  v["b"] = 1;
  v["a"] = 2;
  EXPECT_EQ(to_compact(v), R"({"tool_use_id":"t1","content":[{"title":"T","url":"u"}],"b":1,"a":2})");
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"tool_use_id\": \"t1\",\n"
            "  \"content\": [\n"
            "    {\n"
            "      \"title\": \"T\",\n"
            "      \"url\": \"u\"\n"
            "    }\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"a\": 2\n"
            "}");
}

TEST(JsonWrite, OutputReadsBack) {
  const auto v = nlohmann::json::parse(
      R"({"s": "\u0001\"\\ é", "n": [1e-7, 2.5e300, -0.0, 12, -3], "o": {"": [[]]}})");
  // Both layouts must parse to an equal value. Equality does not see the sign of -0.0; the float
  // table above covers that.
  for (const auto& text : {to_compact(v), to_pretty(v)}) {
    auto back = parse_value(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, v);
  }
}

}  // namespace
}  // namespace support
