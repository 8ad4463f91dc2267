#include "render/style.hpp"

#include <gtest/gtest.h>

namespace tarvik::render {
namespace {

TEST(VisibleWidth, CountsCharactersOutsideEscapeSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"plain", "abc", 3},
      {"colour sequence", "\x1b[38;5;13m\x1b[3mword\x1b[0m", 4},
      {"wide characters count one", "日本", 2},
      {"lone escape keeps the next character", "\x1b" "7a", 2},
      {"unterminated sequence drops the rest", "ab\x1b[38;5", 2},
      {"escape at the end", "ab\x1b", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_width(c.text), c.width);
  }
}

TEST(Styled, WritesColourAttributesAndTheMatchingEnd) {
  struct Case {
    const char* name;
    Style style;
    bool no_color;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", Style{}, false, "w"},
      {"colour only", Style{PaletteColor{12}}, false, "\x1b[38;5;12mw\x1b[39m"},
      {"colour and bold", Style{PaletteColor{11}, true}, false, "\x1b[38;5;11m\x1b[1mw\x1b[0m"},
      {"bold, italic, underline in order", Style{std::nullopt, true, true, true}, false, "\x1b[1m\x1b[3m\x1b[4mw\x1b[0m"},
      {"no colour: emphasis", Style{PaletteColor{13}, false, true}, true, "\x1b[m\x1b[3mw\x1b[0m"},
      {"no colour: colour only", Style{PaletteColor{8}}, true, "\x1b[mw\x1b[m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(styled("w", c.style, c.no_color), c.expected);
  }
}

TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode("\u3000 a b\u00a0\n\t"), "a b");
  EXPECT_EQ(trim_end_unicode("x\u2028\r\n"), "x");
  EXPECT_EQ(trim_unicode("\u200b"), "\u200b");  // zero width space is not white space
}

}  // namespace
}  // namespace tarvik::render
