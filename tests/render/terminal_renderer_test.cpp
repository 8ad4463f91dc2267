/*
 * Renders small Markdown documents and compares the terminal text, in many cases byte for byte,
 * with the expected result. The tests cover inline and block elements, nested lists, tables, code
 * blocks, control characters in the input and writing to a stream. Helpers take a rendering apart
 * again: strip_sequences removes the styling, split_lines and border_columns give the table
 * geometry, and code_lines and line_colours give the highlighted code. Tests that need real
 * highlighting are skipped when the embedded set has no grammars.
 */
#include "render/terminal_renderer.hpp"

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "render/highlighter.hpp"
#include "render/style.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik::render {
namespace {

// Spelled-out sequences keep the expected texts readable.
const std::string E = "\x1b";

// Removes just the sequences that end in m with digits, semicolons or nothing before it, such as
// \x1b[0m and \x1b[m. Other escape sequences stay, which lets a test notice ones that came through
// from the input.
std::string strip_sequences(const std::string& text) {
  static const std::regex sequence("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sequence, "");
}

struct Golden {
  const char* name;
  std::string markdown;
  std::string rendered;
};

TEST(RenderMarkdown, InlineAndBlockElements) {
  // Headings 1 and 2 add bold and so end with the full reset 0, while headings 3 and 5 have colour
  // alone and end with 39. None of the renderings ends in a newline, whichever element comes last.
  const Golden cases[] = {
      {"empty document", "", ""},
      {"plain words", "plain word", "plain word"},
      {"emphasis", "*word*", E + "[38;5;13m" + E + "[3mword" + E + "[0m"},
      {"strong", "**word**", E + "[38;5;11m" + E + "[1mword" + E + "[0m"},
      {"strong and emphasis", "***word***", E + "[38;5;11m" + E + "[1m" + E + "[3mword" + E + "[0m"},
      {"heading 1", "# text", E + "[38;5;14m" + E + "[1mtext" + E + "[0m"},
      {"heading 2", "## text", E + "[38;5;15m" + E + "[1mtext" + E + "[0m"},
      {"heading 3", "### text", E + "[38;5;12mtext" + E + "[39m"},
      {"heading 5", "##### text", E + "[38;5;7mtext" + E + "[39m"},
      {"heading after a paragraph gets a newline before it", "para\n\n### H",
       "para\n\n\n" + E + "[38;5;12mH" + E + "[39m"},
      {"block quote", "> word", E + "[38;5;8m│ " + E + "[39m" + E + "[38;5;8mword" + E + "[39m"},
      {"strong in a quote is grey and bold", "> **b**",
       E + "[38;5;8m│ " + E + "[39m" + E + "[38;5;8m" + E + "[1mb" + E + "[0m"},
      {"inline code", "`x`", E + "[38;5;10m`x`" + E + "[39m"},
      {"link", "[t](u)", E + "[38;5;12m" + E + "[4m[t](u)" + E + "[0m"},
      {"link without text shows its destination", "[](u)", E + "[38;5;12m" + E + "[4m[u](u)" + E + "[0m"},
      {"link holds its styled text", "[*t*](u)",
       E + "[38;5;12m" + E + "[4m[" + E + "[38;5;13m" + E + "[3mt" + E + "[0m](u)" + E + "[0m"},
      {"image", "![alt](img.png)", E + "[38;5;12m[image:img.png]" + E + "[39malt"},
      {"paragraphs", "a\n\nb", "a\n\nb"},
      {"trailing blank lines are trimmed", "a\n\n\n\n", "a"},
      {"ordered list keeps its start", "3. x\n4. y", "3. x\n4. y"},
      {"bullet list", "- a\n- b", "• a\n• b"},
      {"nested item is indented on its own line", "- a\n  - b", "• a\n  • b"},
      {"task list", "- [x] done\n- [ ] todo", "• [x] done\n• [ ] todo"},
      {"strikethrough shows its text", "~~gone~~ x^2^", "gone x^2^"},
      {"smart punctuation", "\"q\" -- 'a' ...", "“q” – ‘a’ …"},
      {"footnote", "a[^1]\n\n[^1]: note", "a[1]\n\nnote"},
      {"horizontal rule", "a\n\n---\n\nb", "a\n\n---\nb"},
      {"hard break", "a  \nb", "a\nb"},
      {"autolink", "see www.example.com",
       "see " + E + "[38;5;12m" + E + "[4m[www.example.com](http://www.example.com)" + E + "[0m"},
  };
  const TerminalRenderer renderer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderer.render_markdown(c.markdown), c.rendered);
  }
}

TEST(RenderMarkdown, NestedBlocksStartOnTheirOwnLines) {
  // An empty grammar set keeps the code block case independent of which grammars were embedded.
  // The renderer gets the set by pointer, so the set is declared first and outlives it.
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  // Each level adds two spaces, up to sixteen: in the case with ten bullets, the ninth and the
  // tenth both stand sixteen columns in.
  const Golden cases[] = {
      {"a tight list nested in an ordered item", "1. Install\n   - run make\n   - run tests\n2. Test\n\nAfter.",
       "1. Install\n  • run make\n  • run tests\n2. Test\n\nAfter."},
      {"three levels, then the parent list goes on", "- a\n  - b\n    - c\n- d", "• a\n  • b\n    • c\n• d"},
      {"items nested past eight levels keep the eighth level's indentation", "- - - - - - - - - - a",
       "• \n  • \n    • \n      • \n        • \n          • \n            • \n              • \n"
       "                • \n                • a"},
      {"a loose list keeps a blank line between items", "- a\n\n- b", "• a\n\n• b"},
      {"a code block inside an item",
       "- item\n  ```\n  code\n  ```",
       "• item\n" + E + "[m" + E + "[1m╭─ code" + E + "[0m\n" + E + "[48;5;236mcode" + E + "[0m\n" + E + "[m" + E +
           "[1m╰─" + E + "[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderer.render_markdown(c.markdown), c.rendered);
  }
}

TEST(RenderMarkdown, DeeplyNestedListRendersToTextOfItsOwnSize) {
  // A few bytes of text a level: were each level indented further, the
  // rendering would grow with the square of the depth.
  std::string markdown;
  for (int level = 0; level < 3000; ++level) markdown += "- ";
  markdown += "deepest";
  const SyntaxSet no_grammars({}, "");
  const TerminalRenderer renderer(true, &no_grammars);
  const std::string out = renderer.render_markdown(markdown);
  // The input has 3000 * 2 + 7 = 6007 bytes, so the limit is 96,112. Two more spaces at each level
  // would add 2 * (0 + 1 + ... + 2999) = 8,997,000 bytes and go far past it.
  EXPECT_LT(out.size(), 16 * markdown.size());
  // The innermost text has to come through whole, so limiting the indentation must not drop
  // content.
  EXPECT_EQ(out.substr(out.size() - 7), "deepest");
}

TEST(RenderMarkdown, NoColorWritesTheBareColourSequence) {
  // With colour off, the start of a colour and its own end both become \x1b[m, while bold and
  // italic keep their sequences and the full reset.
  const Golden cases[] = {
      {"emphasis", "*word*", E + "[m" + E + "[3mword" + E + "[0m"},
      {"inline code", "`x`", E + "[m`x`" + E + "[m"},
      {"quote", "> q", E + "[m│ " + E + "[m" + E + "[mq" + E + "[m"},
      {"table", "| a |\n|---|\n| b |", E + "[m│" + E + "[m " + E + "[m" + E + "[1ma" + E + "[0m " + E + "[m│" + E +
                                            "[m\n" + E + "[m│" + E + "[m───" + E + "[m│" + E + "[m\n" + E + "[m│" +
                                            E + "[m b " + E + "[m│" + E + "[m"},
  };
  const TerminalRenderer renderer(/*no_color=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderer.render_markdown(c.markdown), c.rendered);
  }
  // Code-block frames keep their bold; only the palette colour goes.
  EXPECT_EQ(renderer.render_markdown("```\n```"), E + "[m" + E + "[1m╭─ code" + E + "[0m\n" + E + "[m" + E + "[1m╰─" + E + "[0m");
}

TEST(RenderMarkdown, TableWithWideAndNarrowCells) {
  const TerminalRenderer renderer;
  const std::string b = E + "[38;5;6m│" + E + "[39m";
  const std::string x = E + "[38;5;6m┼" + E + "[39m";
  // A header cell's styling ends right behind its text, so the padding that follows is unstyled.
  auto h = [&](const std::string& t) { return E + "[38;5;14m" + E + "[1m" + t + E + "[0m"; };
  const std::string md =
      "| n | a much wider cell | 日本 |\n"
      "|---|:---:|--:|\n"
      "|  *e*  | x | |\n"
      "| `c` |\n"
      "\n"
      "after";
  // Column widths come from the widest cell: 3 for `c` with its backquotes, 17 for the header text
  // and 4 for 日本. One space on each side makes the rules 5, 19 and 6 long. The colons in the
  // delimiter row don't move the text, so x stays at the left, and the row with one cell gets two
  // blank ones.
  const std::string expected =
      b + " " + h("n") + "   " + b + " " + h("a much wider cell") + " " + b + " " + h("日本") + " " + b + "\n" +
      // Wide characters take two columns each.
      b + "─────" + x + "───────────────────" + x + "──────" + b + "\n" +
      // Escape sequences in a cell don't widen it; spaces around it are dropped.
      b + " " + E + "[38;5;13m" + E + "[3me" + E + "[0m   " + b + " x                 " + b + "      " + b + "\n" +
      b + " " + E + "[38;5;10m`c`" + E + "[39m " + b + "                   " + b + "      " + b + "\n\nafter";
  EXPECT_EQ(renderer.render_markdown(md), expected);
}

// The columns of each table line, border positions included, as a terminal
// shows them.
std::vector<std::size_t> border_columns(const std::string& line) {
  // Positions count from 0 in columns, not bytes: with 日 two columns wide, "│日│" gives 0 and 3.
  std::vector<std::size_t> columns;
  std::size_t column = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    // decode_utf8_at moves pos past the character, so its start is kept in order to measure
    // exactly those bytes.
    const std::size_t start = pos;
    const char32_t cp = support::decode_utf8_at(line, pos);
    if (cp == U'│' || cp == U'┼') columns.push_back(column);
    column += support::display_width(std::string_view(line).substr(start, pos - start));
  }
  return columns;
}

// Keeps the last piece even when it is empty: "a\n" gives "a" and "", and an empty text gives one
// empty line. A check on the number of lines therefore also notices a stray newline at the end.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(RenderMarkdown, TableBordersLineUpWithWideCharactersAndEmoji) {
  const TerminalRenderer renderer;
  const std::string md =
      "| 名前 | 説明 | ok |\n|---|---|---|\n| 東京 | *首都* です | ✅ |\n| x | 😀😀 emoji | e\u0301 |\n| **ｆｕｌｌ** | `日本` | 🎉 |";
  // The styling goes first, since border_columns would count the visible characters of a sequence,
  // such as [ and the digits, as columns.
  const auto lines = split_lines(strip_sequences(renderer.render_markdown(md)));
  // The header, the rule and three rows; there is no line above or below the table.
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // The second line is the rule, so its crossings must stand under the header's borders as well.
    EXPECT_EQ(border_columns(line), border_columns(lines[0]));
  }
}

TEST(RenderMarkdown, WideTableWrapsCellsInsideItsColumns) {
  TerminalRenderer renderer;
  renderer.set_width(40);
  // This text alone takes 66 columns, well past the 40 set above, so its cell has to spread over
  // several lines.
  const std::string long_text = "a long explanation that cannot fit beside the other columns at all";
  const std::string md = "| key | value | 説明 |\n|---|---|---|\n| k1 | " + long_text + " | 日本語の説明文です |\n| k2 | *short* | x |";
  const std::string out = renderer.render_markdown(md);
  const auto lines = split_lines(strip_sequences(out));
  ASSERT_GT(lines.size(), 4u);
  std::string value_column, wide_column;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_LE(support::display_width(line), 40u);
    EXPECT_EQ(border_columns(line), border_columns(lines[0]));
    const auto borders = border_columns(line);
    // Three columns have four borders, on continuation lines too, where a cell that has run out of
    // text is left blank.
    ASSERT_EQ(borders.size(), 4u);
  }
  // The cells' words come back whole and in order, line after line.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    std::vector<std::string> cells;
    // find gives byte positions and │ takes three bytes in UTF-8, so adding 3 steps past the
    // border.
    std::size_t pos = lines[i].find("│") + 3;
    for (int c = 0; c < 3; ++c) {
      const std::size_t next = lines[i].find("│", pos);
      cells.push_back(std::string(trim_unicode(lines[i].substr(pos, next - pos))));
      pos = next + 3;
    }
    // The English text is broken at spaces, so a space joins its pieces again; the Japanese text
    // has none, and its pieces are put straight together. Blank pieces are skipped here, as they
    // would add extra spaces to value_column.
    if (!cells[1].empty()) value_column += (value_column.empty() ? "" : " ") + cells[1];
    wide_column += cells[2];
  }
  EXPECT_EQ(value_column, long_text);
  EXPECT_EQ(wide_column, "日本語の説明文です");
  // Styling in a wrapped cell is closed before each border.
  renderer.set_width(16);
  // Unwrapped, this table needs 21 columns: 13 and 1 for the text, 4 for the padding and 3 for the
  // borders. At 16 the italic cell must wrap.
  const std::string styled_out = renderer.render_markdown("| a | b |\n|---|---|\n| *one two three* | x |");
  for (const auto& line : split_lines(styled_out)) {
    SCOPED_TRACE(line);
    // Each line that opens italic needs a reset of its own behind it; without one, the border and
    // the next cell would turn italic too.
    const std::size_t italic = line.find(E + "[3m");
    if (italic != std::string::npos) {
      EXPECT_NE(line.find(E + "[0m", italic), std::string::npos);
    }
  }
  // Without a width, or when the table fits, nothing wraps.
  renderer.set_width(0);
  // Four lines are the header, the rule and two rows, with nothing wrapped.
  EXPECT_EQ(split_lines(renderer.render_markdown(md)).size(), 4u);
}

TEST(RenderTableRow, PadsShortRowsAndSkipsCellsPastTheWidths) {
  const TerminalRenderer renderer(true);
  const std::string b = E + "[m│" + E + "[m";
  // A missing cell is filled with spaces to its column's width, and even at width 0 the space on
  // each side remains. In the next call one width is given, so b and c are left out together with
  // their borders.
  EXPECT_EQ(renderer.render_table_row({"a"}, {3, 0}, false), b + " a   " + b + "  " + b);
  EXPECT_EQ(renderer.render_table_row({"a", "b", "c"}, {1}, false), b + " a " + b);
  // A cell wider than its column still gets one space after it.
  EXPECT_EQ(renderer.render_table_row({"wide"}, {2}, false), b + " wide " + b);
}

TEST(ApplyCodeBlockBackground, KeepsTheBackgroundAcrossResets) {
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  // A plain reset inside the line would end the background too, so it becomes 0;48;5;236, which
  // resets and sets the grey again in one sequence. The newline goes behind the closing reset, so
  // the grey doesn't carry over to the next line.
  const Case cases[] = {
      {"empty line", "\n", E + "[48;5;236m" + E + "[0m\n"},
      {"no newline", "x", E + "[48;5;236mx" + E + "[0m"},
      {"reset inside", "a" + E + "[0mb\n", E + "[48;5;236ma" + E + "[0;48;5;236mb" + E + "[0m\n"},
      {"several newlines become one", "a\n\n", E + "[48;5;236ma" + E + "[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_code_block_background(c.line), c.expected);
  }
}

// The opening has no reset because the label follows in the same style. Both constants are built
// from E at start-up, in the order of definition, so E has to stay above them.
const std::string kFrameOpen = E + "[38;5;8m" + E + "[1m╭─ ";
const std::string kFrameClose = E + "[38;5;8m" + E + "[1m╰─" + E + "[0m";

TEST(RenderMarkdown, CodeBlockLabels) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string label;
  };
  const Case cases[] = {
      {"fenced with a language", "```python\nx\n```", "python"},
      {"fenced without a language", "```\nx\n```", "code"},
      {"indented", "    x\n", "text"},
      {"info string taken whole", "~~~python extra\nx\n~~~", "python extra"},
  };
  const TerminalRenderer renderer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The paragraph behind the block shows that one blank line separates the two, for fenced and
    // indented blocks alike.
    const std::string out = renderer.render_markdown(c.markdown + "\n\nafter");
    // rfind with position 0 can match at the very start alone, so this is a starts-with check.
    EXPECT_EQ(out.rfind(kFrameOpen + c.label + E + "[0m\n", 0), 0u) << out;
    EXPECT_NE(out.find(kFrameClose + "\n\nafter"), std::string::npos) << out;
    EXPECT_EQ(strip_sequences(out), "╭─ " + c.label + "\nx\n╰─\n\nafter");
  }
}

// A macro, so the skip returns from the test itself.
#define SKIP_WITHOUT_GRAMMARS()                                                                                  \
  if (!SyntaxSet::embedded().has_grammars())                                                                     \
  GTEST_SKIP() << "no highlighting grammars were embedded (the npm registry was unreachable at configure time)"

// The colours of one rendered code line, in order.
std::vector<std::string> line_colours(const std::string& line) {
  // Matches 24-bit foreground colours, so the grey background 48;5;236 and the frame's palette
  // colour are passed over. What is returned is the three numbers as text, such as "1;2;3", with
  // repeats kept.
  static const std::regex colour("\x1b\\[38;2;(\\d{1,3};\\d{1,3};\\d{1,3})m");
  std::vector<std::string> out;
  for (std::sregex_iterator it(line.begin(), line.end(), colour), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Returns the lines between the header and the closing frame. The closing line is the loop's only
// way out, so the rendering must hold one, in the colours of kFrameClose. The comparison includes
// its escape sequences, so a code line that shows ╰─ on the grey background doesn't end the loop.
std::vector<std::string> code_lines(const std::string& rendered) {
  std::vector<std::string> lines;
  std::size_t pos = rendered.find('\n') + 1;  // past the header
  while (true) {
    const std::size_t nl = rendered.find('\n', pos);
    // When the frame ends the text, nl is npos, and substr cuts the huge length down to what is
    // left.
    const std::string line = rendered.substr(pos, nl - pos);
    if (line.rfind(kFrameClose, 0) == 0) break;
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

TEST(RenderMarkdown, FencedPythonIsHighlightedOnTheGreyBackground) {
  SKIP_WITHOUT_GRAMMARS();
  const TerminalRenderer renderer;
  const std::string code = "def f(x):\n    return x + 1  # note\n\nprint(\"hi\")\n";
  const std::string out = renderer.render_markdown("```python\n" + code + "```");
  EXPECT_EQ(out.rfind(kFrameOpen + "python" + E + "[0m\n", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - kFrameClose.size()), kFrameClose);
  const auto lines = code_lines(out);
  // The def line, the return line, the empty line and the print call; the empty one must not be
  // lost.
  ASSERT_EQ(lines.size(), 4u);
  std::set<std::string> colours;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.rfind(E + "[48;5;236m", 0), 0u);
    // The reset is four bytes long: the escape, [, 0 and m.
    EXPECT_EQ(line.substr(line.size() - 4), E + "[0m");
    for (const auto& c : line_colours(line)) colours.insert(c);
  }
  EXPECT_EQ(lines[2], E + "[48;5;236m" + E + "[0m");  // the empty line
  // Keywords, names, numbers, strings and comments don't all share a colour.
  EXPECT_GE(colours.size(), 4u);
  EXPECT_EQ(line_colours(lines[1]).front(), line_colours(lines[0])[1]);  // indentation and " " are plain
  EXPECT_EQ(strip_sequences(out), "╭─ python\n" + code + "╰─");
}

TEST(RenderMarkdown, LanguageMatchesExtensionThenNameIgnoringCase) {
  SKIP_WITHOUT_GRAMMARS();
  const SyntaxSet& set = SyntaxSet::embedded();
  // Two failed lookups would be equal as well, so the next line checks that Python is found at
  // all.
  EXPECT_EQ(set.find("PY"), set.find("python"));
  EXPECT_TRUE(set.find("py").has_value());
  EXPECT_TRUE(set.find("rs").has_value());
  EXPECT_TRUE(set.find("c++").has_value());
  // A name has to match as a whole, although a code block's label shows the full info string.
  EXPECT_FALSE(set.find("python extra").has_value());
  EXPECT_FALSE(set.find("").has_value());
}

TEST(RenderMarkdown, UnknownLanguageIsPlainTextInOneColour) {
  SKIP_WITHOUT_GRAMMARS();
  const TerminalRenderer renderer;
  for (const char* md : {"```nosuchlang\nif x: pass\n```", "```\nif x: pass\n```", "    if x: pass\n"}) {
    SCOPED_TRACE(md);
    const auto lines = code_lines(renderer.render_markdown(md));
    ASSERT_EQ(lines.size(), 1u);
    // One colour sequence for a line with a keyword, spaces and a colon shows that it was written
    // as a single piece.
    EXPECT_EQ(line_colours(lines[0]).size(), 1u) << lines[0];
  }
}

TEST(RenderMarkdown, LineTooLongToHighlightIsPlainAndTheNextLinesAreNot) {
  SKIP_WITHOUT_GRAMMARS();
  const TerminalRenderer renderer;
  const std::string long_line = "x = \"" + std::string(30000, 'a') + "\"\n";
  const auto lines = code_lines(renderer.render_markdown("```python\nx = 1\n" + long_line + "y = 2\n```"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_GE(line_colours(lines[0]).size(), 2u);
  // There is no text colour at all, just the background around the raw line. substr drops the
  // newline, which code_lines has taken off too.
  EXPECT_EQ(lines[1], E + "[48;5;236m" + long_line.substr(0, long_line.size() - 1) + E + "[0m");
  // y = 2 has the same shape as x = 1, so equal colours show that the long line didn't disturb the
  // highlighting after it.
  EXPECT_EQ(line_colours(lines[2]), line_colours(lines[0]));
}

TEST(RenderMarkdown, ModelControlCharactersAreNeutralised) {
  // Holds a window title sequence, a clear-screen sequence, a carriage return and a cursor save.
  // The last literal is split because \x1b7 would be read as one hex escape.
  const std::string hostile = "a\x1b]0;title\x07 b\x1b[2J c\rd\x1b" "7";
  // The same text goes into each kind of element, since text, link targets, image paths, code
  // labels, raw HTML and footnote names can each reach the output by a different route.
  const std::string docs[] = {
      "para " + hostile,
      "# " + hostile,
      "`" + hostile + "`",
      "[" + hostile + "](http://x/" + hostile + ")",
      "![i](" + hostile + ")",
      "| h |\n|---|\n| " + hostile + " |",
      "```py" + hostile + "\n" + hostile + "\n```",
      "    " + hostile + "\n",
      "<span>" + hostile + "</span>",
      "<div>\n" + hostile + "\n</div>",
      "x[^" + hostile + "]\n\n[^" + hostile + "]: n",
  };
  for (bool no_color : {false, true}) {
    const TerminalRenderer renderer(no_color);
    for (const auto& doc : docs) {
      SCOPED_TRACE(doc);
      const std::string out = renderer.render_markdown(doc);
      // The renderer's own styling ends in m and is removed here, in both colour modes, so an
      // escape that is left must have come from the document.
      const std::string bare = strip_sequences(out);
      EXPECT_EQ(bare.find('\x1b'), std::string::npos) << out;
      EXPECT_EQ(out.find('\x07'), std::string::npos);
      EXPECT_EQ(out.find('\r'), std::string::npos);
      // A replacement character must show up, so dropping the control characters silently would
      // fail too.
      EXPECT_NE(out.find("\uFFFD"), std::string::npos) << out;
    }
  }
}

TEST(StreamMarkdown, EndsWithOneNewlineAndReportsWriteErrors) {
  const TerminalRenderer renderer;
  // Even an empty document ends its line, and blank lines at the end shrink to a single newline.
  for (const auto& [md, expected] : std::vector<std::pair<std::string, std::string>>{{"", "\n"}, {"a\n\n", "a\n"}}) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(renderer.stream_markdown(md, file));
    std::rewind(file);
    char buf[64] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf, file);
    EXPECT_EQ(std::string(buf, n), expected);
    std::fclose(file);
  }
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  const auto result = renderer.stream_markdown("hello", full);
  ASSERT_FALSE(result);
  // /dev/full accepts the open but refuses the data. The short text waits in the stdio buffer, so
  // the error comes from the flush step, and the message names that step before the system's
  // reason.
  EXPECT_EQ(result.error().message, "flush the terminal: No space left on device");
  std::fclose(full);
}

}  // namespace
}  // namespace tarvik::render
