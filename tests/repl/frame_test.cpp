/*
 * Pins down the exact bytes the prompt drawing code sends to a terminal, and the row it reports
 * for the cursor. A test builds an edit session, hands it to one function and compares the
 * returned string, escape sequences included, so a harmless-looking reorder of output fails here.
 * One drawing depends on the one before: the session's rendered_cursor_row says how many rows to
 * climb before clearing. Two tests look at limits instead of bytes: positions beyond 16 bits, and
 * cost on a huge input.
 */
#include "repl/frame.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tarvik::input {
namespace {

// The cursor is a byte offset into the buffer, not a character count, and is not checked here.
// Fields such as the anchor or command text keep their defaults until a test sets them.
EditSession session_with(std::string buffer, std::size_t cursor, EditorMode mode = EditorMode::Plain) {
  EditSession s;
  s.buffer = std::move(buffer);
  s.cursor = cursor;
  s.mode = mode;
  return s;
}

TEST(RenderFrame, DrawsPromptTextAndPlacesTheCursor) {
  struct Case {
    const char* name;
    EditSession session;
    bool vim;
    ScreenSize screen;
    std::string bytes;
    // Counted from the first row drawn, not from the start of the buffer, so it stays below the
    // screen height when rows are cut.
    std::size_t cursor_row;
  };
  // Offset 5 is the end of the five-byte buffer. The earlier drawing left its cursor on row 2,
  // hence the leading "\x1b[2A".
  EditSession after_last_line = session_with("a\nb\nc", 5);
  after_last_line.rendered_cursor_row = 2;
  EditSession command = session_with("", 0, EditorMode::Command);
  command.command_buffer = ":wq";
  command.command_cursor = 2;
  // Columns count from 1 and include the prompt: "> " plus two characters puts the cursor in
  // column 5. An empty screen size neither wraps nor cuts. At width 6, "> abcdefgh" fills one row
  // with "> abcd" and leaves "efgh" on the next, so the cursor lands on row 1, column 5.
  const Case cases[] = {
      {"one line", session_with("hello", 2), false, {}, "\x1b[1G\x1b[J> hello\x1b[5G", 0},
      {"cursor on the first of three lines moves up two", session_with("a\nb\nc", 1), false, {},
       "\x1b[1G\x1b[J> a\nb\nc\x1b[2A\x1b[4G", 0},
      {"cursor on the last line: no move up, next drawing starts two up", after_last_line, false, {},
       "\x1b[2A\x1b[1G\x1b[J> a\nb\nc\x1b[2G", 2},
      {"vim tag counts in the first line's column", session_with("ab", 1, EditorMode::Normal), true, {},
       "\x1b[1G\x1b[J[NORMAL] > ab\x1b[13G", 0},
      {"a multi-byte character is one column", session_with("\xc3\xa9x", 2), false, {},
       "\x1b[1G\x1b[J> \xc3\xa9x\x1b[4G", 0},
      {"a wide character takes two cells", session_with("\xe4\xb8\xad" "x", 3), false, {},
       "\x1b[1G\x1b[J> \xe4\xb8\xadx\x1b[5G", 0},
      {"Command mode draws the command line", command, true, {}, "\x1b[1G\x1b[J[COMMAND] > :wq\x1b[15G", 0},
      {"control characters are shown, not sent", session_with("a\x1b[2Jb\x07", 0), false, {},
       "\x1b[1G\x1b[J> a\xef\xbf\xbd[2Jb\xef\xbf\xbd\x1b[3G", 0},
      {"a line longer than the width wraps onto a second row", session_with("abcdefgh", 8), false, {6, 0},
       "\x1b[1G\x1b[J> abcdefgh\x1b[5G", 1},
      {"cursor at the end of a full row goes to the next row", session_with("abcd", 4), false, {6, 0},
       "\x1b[1G\x1b[J> abcd\n\x1b[1G", 1},
      {"rows above the cursor that do not fit are not drawn", session_with("1\n2\n3\n4\n5", 9), false, {80, 3},
       "\x1b[1G\x1b[J3\n4\n5\x1b[2G", 2},
      {"rows below the cursor that do not fit are not drawn", session_with("1\n2\n3\n4\n5", 0), false, {80, 2},
       "\x1b[1G\x1b[J> 1\n2\x1b[1A\x1b[3G", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = render_frame(c.session, "> ", c.vim, c.screen);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, c.bytes);
    EXPECT_EQ(frame->cursor_row, c.cursor_row);
  }
}

TEST(RenderFrame, PositionPastSixteenBitsFails) {
  // The cursor stays at offset 0, yet 70,000 newlines push the end of the text past row 65,535.
  // With no screen size given, nothing is cut to bring it back in range.
  std::string text(70000, '\n');
  auto frame = render_frame(session_with(text, 0), "> ", false, {});
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message, "terminal position overflowed u16");
}

TEST(RenderFrame, CostFollowsTheScreenNotTheInput) {
  // A huge multi-line paste: each key must redraw one screenful, not all of it.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "line of pasted text\n";
  EditSession s = session_with(text, text.size() / 2);
  // Puts the cursor at the start of a line; with no newline found, npos + 1 wraps to 0.
  s.cursor = text.rfind('\n', s.cursor) + 1;
  auto frame = render_frame(s, "> ", false, {80, 24});
  ASSERT_TRUE(frame);
  // Each of the 24 rows may hold 80 one-byte cells and a newline; 64 bytes are left for escape
  // sequences.
  EXPECT_LT(frame->bytes.size(), 24u * 81 + 64);
  EXPECT_LT(frame->cursor_row, 24u);

  // A whole-input redraw decodes 4 MB per frame, a hundred times what it
  // decodes for an input of 2,000 lines; a windowed one costs the same for
  // both. Each is timed at its best of five rounds, measured in this run,
  // so a busy machine's pauses do not count.
  std::string smaller;
  for (int i = 0; i < 2000; ++i) smaller += "line of pasted text\n";
  EditSession small = session_with(smaller, smaller.size() / 2);
  small.cursor = smaller.rfind('\n', small.cursor) + 1;
  const auto best_of_five = [](const EditSession& session) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 5; ++round) {
      const auto started = std::chrono::steady_clock::now();
      // EXPECT, since ASSERT returns nothing and cannot be used in a lambda that returns a
      // duration.
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(render_frame(session, "> ", false, {80, 24}));
      best = std::min(best, std::chrono::steady_clock::now() - started);
    }
    return best;
  };
  const auto small_cost = best_of_five(small);
  const auto large_cost = best_of_five(s);
  // A ratio holds on slow and fast machines alike. Ten leaves room for noise yet stays far below
  // the hundredfold gap in input size.
  EXPECT_LT(large_cost, 10 * small_cost) << "2,000 lines: " << small_cost.count() << " ns, 200,000 lines: "
                                         << large_cost.count() << " ns";
}

TEST(VisibleBuffer, VisualSelectionIsReversed) {
  struct Case {
    const char* name;
    std::string buffer;
    std::size_t anchor;
    std::size_t cursor;
    std::string shown;
  };
  // The selection includes the characters under both ends, whichever comes first: anchor 2 and
  // cursor 0 in "abcd" reverse bytes 0 to 2. An end past the last character is cut to the buffer.
  const Case cases[] = {
      {"anchor and cursor on one character", "abc", 1, 1, "a\x1b[7mb\x1b[0m" "c"},
      {"cursor before the anchor", "abcd", 2, 0, "\x1b[7mabc\x1b[0m" "d"},
      {"selection to the end", "abc", 1, 2, "a\x1b[7mbc\x1b[0m"},
      {"cursor at the end", "abc", 1, 3, "a\x1b[7mbc\x1b[0m"},
      {"selection that starts at the end writes nothing", "abc", 3, 3, "abc"},
      {"selection across a newline", "ab\ncd", 1, 3, "a\x1b[7mb\nc\x1b[0m" "d"},
      {"selection that starts on a newline", "ab\ncd", 2, 3, "ab\x1b[7m\nc\x1b[0m" "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditSession s = session_with(c.buffer, c.cursor, EditorMode::Visual);
    s.visual_anchor = c.anchor;
    EXPECT_EQ(visible_buffer(s), c.shown);
  }
}

TEST(FinalizeFrame, DrawsEverythingThenANewline) {
  EditSession s = session_with("a\nb", 0);
  // The final drawing must also climb from where the last one left the cursor. It then ends below
  // the text, with no move back to the cursor at offset 0.
  s.rendered_cursor_row = 1;
  EXPECT_EQ(finalize_frame(s, "> ", false), "\x1b[1A\x1b[1G\x1b[J> a\nb\n");
  // Row 0 must leave out the upward move altogether, as terminals commonly take a count of 0 as 1.
  EXPECT_EQ(clear_sequence(0), "\x1b[1G\x1b[J");
}

}  // namespace
}  // namespace tarvik::input
