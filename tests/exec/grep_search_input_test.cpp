/*
 * Checks how JSON becomes a GrepSearchInput: which key fills which field, and the exact error text
 * for input that does not fit.
 */
#include "exec/grep_search_input.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using runtime::GrepSearchInput;

// "-C" and "context" are kept apart, as 3 and 4, with neither overriding the other. A head_limit
// of 0 stays a value, while a null offset reads as not given. The unknown key "A" is ignored, so
// `after` stays 1.
TEST(GrepSearchInputTest, FlagLikeKeysLandInTheirFields) {
  auto input = support::decode_value<GrepSearchInput>(nlohmann::json::parse(R"({
    "pattern": "fn", "-A": 1, "-B": 2, "-C": 3, "context": 4, "-n": false, "-i": true,
    "type": "rs", "head_limit": 0, "offset": null, "multiline": true, "A": 9
  })"));
  ASSERT_TRUE(input) << input.error().message;
  EXPECT_EQ(input->after, 1u);
  EXPECT_EQ(input->before, 2u);
  EXPECT_EQ(input->context_short, 3u);
  EXPECT_EQ(input->context, 4u);
  EXPECT_EQ(input->line_numbers, false);
  EXPECT_EQ(input->case_insensitive, true);
  EXPECT_EQ(input->file_type, "rs");
  EXPECT_EQ(input->head_limit, 0u);
  EXPECT_EQ(input->offset, std::nullopt);
  EXPECT_EQ(input->path, std::nullopt);
}

TEST(GrepSearchInputTest, ErrorTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Only one error is reported per input, and 2.0 is refused although it is a whole number.
  const Case cases[] = {
      {R"({"path":"src"})", "missing field `pattern`"},
      // "-A" sorts before "pattern", so its bad value is found first.
      {R"({"pattern":1,"-A":-2})", "invalid value: integer `-2`, expected usize"},
      {R"({"pattern":"x","head_limit":2.0})", "invalid type: floating point `2.0`, expected usize"},
      {R"(["x"])", "invalid length 1, expected struct GrepSearchInput with 14 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto input = support::decode_value<GrepSearchInput>(nlohmann::json::parse(c.input));
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().message, c.error);
  }
}

}  // namespace
