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

}  // namespace
}  // namespace support
