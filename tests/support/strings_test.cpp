/*
 * Tables for three text helpers that join parts, replace every occurrence of a needle and cut a
 * text into lines. The rows concentrate on the edges: empty input, empty parts and where a search
 * resumes after a hit.
 */
#include "support/strings.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Strings, Join) {
  struct Case { const char* name; std::vector<std::string> parts; const char* separator; std::string joined; };
  const Case cases[] = {
      {"none", {}, ", ", ""},
      {"one", {"a"}, ", ", "a"},
      {"several", {"a", "b", "c"}, ", ", "a, b, c"},
      {"empty parts kept", {"", "b", ""}, "\n", "\nb\n"},
      {"no separator", {"a", "b"}, "", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join(c.parts, c.separator), c.joined);
  }
}

TEST(Strings, ReplaceAll) {
  struct Case { const char* name; std::string text; std::string from; std::string to; std::string out; };
  // The search resumes behind each hit: in "aaa" the hit at 0 becomes b, and the single a left at
  // 2 is no match. Replaced text is not searched again, or "$1" to "$1$1" would never end. An
  // empty needle would match everywhere, so it changes nothing.
  const Case cases[] = {
      {"every hit", "a-b-c", "-", "+", "a+b+c"},
      {"no hit", "abc", "x", "y", "abc"},
      {"non-overlapping, left to right", "aaa", "aa", "b", "ba"},
      {"replacement not searched again", "$1", "$1", "$1$1", "$1$1"},
      {"grows and shrinks", "<p>x</p>", "<p>", "", "x</p>"},
      {"empty needle leaves the text", "abc", "", "x", "abc"},
      {"whole text", "abc", "abc", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out);
  }
}

TEST(Strings, SplitLines) {
  struct Case { const char* name; std::string text; std::vector<std::string_view> lines; };
  // A line feed ends a line rather than separating two, so "\n\na" gives two empty lines and then
  // a.
  const Case cases[] = {
      {"empty", "", {}},
      {"no line feed", "a", {"a"}},
      {"final line feed starts no line", "a\nb\n", {"a", "b"}},
      {"blank lines kept", "\n\na", {"", "", "a"}},
      {"carriage returns before line feeds dropped", "a\r\nb\r\n", {"a", "b"}},
      {"a lone carriage return at the end dropped", "a\r", {"a"}},
      {"inner carriage return kept", "a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_lines(c.text), c.lines);
  }
}

}  // namespace
}  // namespace support
