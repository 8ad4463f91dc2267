/*
 * Checks the cursor and deletion helpers of the text input. Offsets are byte positions in UTF-8
 * text, while columns and deletions go by whole characters.
 */
#include "repl/text_ops.hpp"

#include <gtest/gtest.h>

namespace tarvik::input {
namespace {

TEST(MoveVertical, KeepsTheColumnInCharactersAndStopsAtTheEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t offset;
    int delta;
    std::size_t expected;
  };
  // In the multi-byte row, offset 4 lies after two characters of two bytes each, so the column is
  // 2. The next line starts at byte 6, which gives 8.
  const Case cases[] = {
      {"down to a shorter line lands at its end", "abcdefg\nxy", 5, 1, 10},
      {"up from the first line stays", "abc\ndef", 2, -1, 2},
      {"down from the last line stays", "abc\ndef", 5, 1, 5},
      {"up keeps the column", "abc\ndef", 6, -1, 2},
      {"columns count characters, not bytes", "\xc3\xa9\xc3\xa9x\nabc", 4, 1, 8},
      {"onto the empty line after a final newline", "ab\n", 1, 1, 3},
      {"down onto an empty middle line", "ab\n\ncd", 2, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(move_vertical(c.text, c.offset, c.delta), c.expected);
  }
}

TEST(CurrentLineDeleteRange, LastLineTakesTheNewlineBeforeIt) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t offset;
    LineDeleteRange expected;
  };
  // removal_start differs from line_start only when no line follows. For "ab\ncd" at 4 the line is
  // bytes 3 to 5, but removal starts at 2, so no empty line is left behind.
  const Case cases[] = {
      {"one line", "hello", 2, {0, 5, 0}},
      {"second of two lines without final newline", "ab\ncd", 4, {3, 5, 2}},
      {"first of two lines", "ab\ncd", 1, {0, 3, 0}},
      {"cursor on the newline belongs to its line", "ab\ncd", 2, {0, 3, 0}},
      {"middle line", "a\nb\nc", 2, {2, 4, 2}},
      {"line whose newline ends the text", "a\nb\n", 2, {2, 4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = current_line_delete_range(c.text, c.offset);
    EXPECT_EQ(r.line_start, c.expected.line_start);
    EXPECT_EQ(r.line_end, c.expected.line_end);
    EXPECT_EQ(r.removal_start, c.expected.removal_start);
  }
}

TEST(RemovePreviousChar, RemovesAWholeMultiByteCharacter) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xac
  // escape.
  std::string text = "a\xe2\x82\xac" "b";  // a, euro sign, b
  std::size_t offset = 4;
  remove_previous_char(text, offset);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(offset, 1u);
  // At the start there is nothing to remove, and the offset must not wrap below zero.
  offset = 0;
  remove_previous_char(text, offset);
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(offset, 0u);
}

}  // namespace
}  // namespace tarvik::input
