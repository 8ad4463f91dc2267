/*
 * Holds parse_json_bounded and check_json_bounded to the same verdict on the same text: both
 * accept nesting up to the bound, refuse anything deeper, and report a syntax error in the words
 * of nlohmann's parser. Each test walks a table of cases and compares error messages exactly, so a
 * changed wording fails here.
 */
#include "support/json_parse.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nested_json.hpp"

namespace support {
namespace {

TEST(ParseJsonBounded, NestingUpToTheBoundReads) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The innermost text handed to nested_json adds to the depth: 127 wrappers around {} make 128
  // objects. In the string case 127 arrays hold eight brackets, which would come to 135 levels if
  // they counted.
  const Case cases[] = {
      {"scalar", " 7 "},
      {"128 arrays", nested_json(128)},
      {"128 objects", nested_json(127, R"({"a":)", "}", "{}")},
      {"brackets inside a string do not count", nested_json(127, "[", "]", R"("[[[[{{{{")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_bounded(c.text);
    // An assertion, as the next line dereferences the value. The message is evaluated only on
    // failure, when there is an error to read.
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, nlohmann::json::parse(c.text));
    auto checked = check_json_bounded(c.text);
    EXPECT_TRUE(checked) << checked.error().message;
  }
}

TEST(ParseJsonBounded, DeeperNestingFails) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_depth;
    std::string error;
  };
  // Arrays and objects share one count: the mixed case is an outer object plus 64 pairs, 1 + 2 *
  // 64 = 129. Unclosed and wrongly closed texts must report the depth, since the bound is passed
  // before the syntax fault is reached.
  const Case cases[] = {
      {"129 arrays", nested_json(129), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"129 objects", nested_json(128, R"({"a":)", "}", "{}"), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"mixed, deep in a member", R"({"ok":1,"deep":)" + nested_json(64, "[{\"x\":", "}]", "0") + "}", kMaxJsonNesting,
       "nesting deeper than 128 levels"},
      // What a model once streamed as a tool's input: 200 KB of brackets.
      {"100,000 arrays", nested_json(100'000), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"100,000 arrays, never closed", nested_json(100'000, "[", ""), kMaxJsonNesting,
       "nesting deeper than 128 levels"},
      {"too deep before a syntax error", nested_json(200, "[", "}"), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"a lower bound", nested_json(3), 2, "nesting deeper than 2 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_bounded(c.text, c.max_depth);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.error);
    auto checked = check_json_bounded(c.text, c.max_depth);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
  }
}

TEST(ParseJsonBounded, TextThatIsNotJsonFailsWithTheParsersText) {
  struct Case {
    const char* name;
    const char* text;
    std::string error;
  };
  // End of input is reported one column past the text: 1 for the empty text, 6 after the five
  // bytes of the cut-off object. The number overflow is an out_of_range exception in nlohmann, not
  // a parse_error, and must come back as an error value too.
  const Case cases[] = {
      {"empty", "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"trailing text", "{} x",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
       "invalid literal; last read: '{} x'; expected end of input"},
      {"cut short", R"({"a":)",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"a number past a double", "[1e999]", "[json.exception.out_of_range.406] number overflow parsing '1e999'"},
      {"a string that is not UTF-8", "[\"\xff\"]",
       "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - "
       "invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_bounded(c.text);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.error);
    auto checked = check_json_bounded(c.text);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.error);
  }
}

}  // namespace
}  // namespace support
