/*
 * Pins down how styled text is measured, wrapped, written and trimmed. Widths are terminal
 * columns, not bytes or characters, and escape sequences take none, so text can be wrapped after
 * its styling has been added.
 */
#include "render/style.hpp"

#include <gtest/gtest.h>

#include "support/terminal_text.hpp"

namespace tarvik::render {
namespace {

TEST(VisibleWidth, CountsTerminalColumnsOutsideEscapeSequences) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
  };
  // The lone-escape text is split into two literals because \x1b7a would be read as a single hex
  // escape. The escape itself takes no column there, while 7 and a count one each.
  const Case cases[] = {
      {"plain", "abc", 3},
      {"colour sequence", "\x1b[38;5;13m\x1b[3mword\x1b[0m", 4},
      {"wide characters count two", "日本", 4},
      {"an emoji counts two", "😀!", 3},
      {"a combining mark counts none", "e\u0301", 1},
      {"full-width letters in a colour", "\x1b[38;5;14mＡＢ\x1b[39m", 4},
      {"lone escape keeps the next character", "\x1b" "7a", 2},
      {"unterminated sequence drops the rest", "ab\x1b[38;5", 2},
      {"escape at the end", "ab\x1b", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_width(c.text), c.width);
  }
}

TEST(WrapStyled, BreaksAtSpacesThenInsideLongWordsAndCarriesTheStyle) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  const std::string it = "\x1b[38;5;13m\x1b[3m";
  const std::string end = "\x1b[0m";
  // At width 5, 日本 fills four columns and a third wide character would need six, so the line ends
  // one column short. A styled run that is cut gets a reset at the line's end and its opening
  // sequences again on the next line.
  const Case cases[] = {
      {"fits", "one two", 7, {"one two"}},
      {"breaks at the space", "one two three", 8, {"one two", "three"}},
      {"a long word is cut", "abcdefgh", 3, {"abc", "def", "gh"}},
      {"wide characters are not split", "日本語です", 5, {"日本", "語で", "す"}},
      {"styling is closed and reopened", it + "one two" + end + " x", 5, {it + "one" + end, it + "two" + end + " x"}},
      {"empty", "", 4, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = wrap_styled(c.text, c.width);
    EXPECT_EQ(lines, c.lines);
    for (const auto& line : lines) EXPECT_LE(visible_width(line), c.width) << line;
  }
}

TEST(Styled, WritesColourAttributesAndTheMatchingEnd) {
  struct Case {
    const char* name;
    Style style;
    bool no_color;
    std::string expected;
  };
  // Colour alone ends with 39, which restores just the default foreground; once bold, italic or
  // underline is on, the full reset 0 ends the text. With colour off, a bare \x1b[m stands where
  // the colour would be.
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
  // The ideographic space U+3000 and the no-break space U+00A0 count as white space at the ends;
  // the space between the letters stays.
  EXPECT_EQ(trim_unicode("\u3000 a b\u00a0\n\t"), "a b");
  EXPECT_EQ(trim_end_unicode("x\u2028\r\n"), "x");
  EXPECT_EQ(trim_unicode("\u200b"), "\u200b");  // zero width space is not white space
}

}  // namespace
}  // namespace tarvik::render
