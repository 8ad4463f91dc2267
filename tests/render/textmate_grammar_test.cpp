#include "render/textmate_grammar.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvik::render {
namespace {

// A set that is too large makes no difference to the tokens, one that is
// too small drops matches: the cases below are mostly ones where a careless
// reading of the pattern would claim a character that a match can do
// without.
TEST(RequiredCharacters, ComeOnlyFromElementsEveryMatchHoldsAtOrAfterItsStart) {
  struct Case {
    const char* pattern;
    std::string want;
  } cases[] = {
      {R"(\w+\s*(?=\())", "("},
      {R"(\w+\s*(\())", "("},
      {R"(\s*(?=\s*[\n;={]))", "\n;={"},
      {R"([({])", "({"},
      {R"((?:foo|bar)\b)", "or"},  // the last character of each alternative
      {R"((?:x|y)+)", "xy"},
      {R"((?<open>\{)\s*)", "{"},
      {R"((a)\g<1>)", "a"},
      {R"(\n)", "\n"},
      {R"(\\)", "\\"},
      {R"(a(?#no ] here)\s)", "a"},
      {R"(\({2})", "("},
      // Elements that may be absent.
      {R"(\w+\(?)", ""},
      {R"(\w+\({0,1})", ""},
      {R"(\w+\({,2})", ""},
      {R"(\w+\(*)", ""},
      {R"(a|\w)", ""},
      {R"((?:a|))", ""},
      // Elements that don't stand for themselves or look elsewhere.
      {R"(\w+(?!\())", ""},
      {R"((?<=\()\w+)", ""},
      {R"((?<!\()\w+)", ""},
      {R"(x\x28)", "x"},
      {R"(\x{28})", ""},
      {R"(\u0028)", ""},
      {R"(\p{Alpha})", ""},
      {R"((a)\1)", "a"},
      {R"([^(])", ""},
      {R"([a-z])", ""},
      {R"([[:alpha:]])", ""},
      {R"([\w(])", ""},
      {R"(.)", ""},
      {"a\xC3\xA9?", "a"},  // the quantifier covers both bytes of é
      {"[\xC3\xA9]", ""},
      // Case-insensitive, extended or conditional parts aren't read at all.
      {R"((?i)\()", ""},
      {R"((?i:a)\()", ""},
      {R"((?x) \( )", ""},
      {R"((a)(?(1)b|c))", ""},
      {R"(\cA)", ""},
      // Unbalanced or odd patterns give nothing rather than a guess.
      {R"(a))", ""},
      {R"((a)", ""},
      {R"([a)", ""},
      {R"(a{x})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(required_characters(c.pattern), c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace tarvik::render
