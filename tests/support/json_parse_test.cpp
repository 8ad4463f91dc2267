#include "support/json_parse.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace support {
namespace {

// `depth` arrays, each holding the next, around `inner`.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseJsonBounded, NestingUpToTheBoundReads) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"scalar", " 7 "},
      {"128 arrays", nested(128)},
      {"128 objects", nested(127, R"({"a":)", "}", "{}")},
      {"brackets inside a string do not count", nested(127, "[", "]", R"("[[[[{{{{")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json_bounded(c.text);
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
  const Case cases[] = {
      {"129 arrays", nested(129), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"129 objects", nested(128, R"({"a":)", "}", "{}"), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"mixed, deep in a member", R"({"ok":1,"deep":)" + nested(64, "[{\"x\":", "}]", "0") + "}", kMaxJsonNesting,
       "nesting deeper than 128 levels"},
      // What a model once streamed as a tool's input: 200 KB of brackets.
      {"100,000 arrays", nested(100'000), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"100,000 arrays, never closed", nested(100'000, "[", ""), kMaxJsonNesting,
       "nesting deeper than 128 levels"},
      {"too deep before a syntax error", nested(200, "[", "}"), kMaxJsonNesting, "nesting deeper than 128 levels"},
      {"a lower bound", nested(3), 2, "nesting deeper than 2 levels"},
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
