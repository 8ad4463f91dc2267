/*
 * Feeds lines through LineHighlighter with a tiny grammar and theme, and checks the colour given
 * to each character. highlight_all builds a SyntaxSet, runs the lines in order through one
 * highlighter so that open rules carry over, and has colour_map reduce the escape sequences to
 * letters. Further tests cover lines that exceed a limit, languages without a grammar, and how
 * HighlightTheme picks a colour among competing selectors.
 */
#include "render/highlighter.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvik::render {
namespace {

// A small grammar that exercises each rule kind, with one colour per scope,
// so the tests don't depend on the embedded packages.
constexpr std::string_view kGrammar = R"json({
  "scopeName": "source.t",
  "patterns": [
    {"include": "#comment"},
    {"begin": "<<(\\w+)$", "end": "^\\1$", "name": "string.heredoc"},
    {"begin": "^>", "while": "^>", "name": "markup.quote"},
    {"match": "\\b(let)\\s+(\\w+)", "captures": {"1": {"name": "keyword"}, "2": {"name": "variable"}}},
    {"match": "(a|aa)+c", "name": "keyword"},
    {"match": "[unclosed", "name": "keyword"},
    {"begin": "\\(", "end": "\\)", "name": "group", "patterns": [{"include": "$self"}]},
    {"match": "\\bk\\b", "name": "keyword"}
  ],
  "repository": {
    "comment": {"begin": "/\\*", "end": "\\*/", "name": "comment"}
  }
})json";

// Each colour repeats one number from 1 to 7 in all three channels, and that number is the index
// of the scope's letter in colour_map. A new colour needs a new letter there. "group" alone has no
// rule, so its brackets show as plain.
constexpr std::string_view kTheme = R"json({
  "colors": {"editor.foreground": "#010101"},
  "tokenColors": [
    {"scope": "keyword", "settings": {"foreground": "#020202"}},
    {"scope": "variable", "settings": {"foreground": "#030303"}},
    {"scope": "comment", "settings": {"foreground": "#040404"}},
    {"scope": "string", "settings": {"foreground": "#050505"}},
    {"scope": "markup.quote", "settings": {"foreground": "#060606"}},
    {"scope": "group keyword", "settings": {"foreground": "#070707"}}
  ]
})json";

const EmbeddedGrammar kGrammars[] = {{"t", "source.t", "tt", kGrammar}};

// "P" plain, "K" keyword, ... : the colour of each character, so a line's
// highlighting reads as one short text.
std::string colour_map(const std::string& highlighted) {
  std::string out;
  // Text ahead of the first colour sequence shows as '?', which no expectation contains.
  char current = '?';
  for (std::size_t i = 0; i < highlighted.size();) {
    if (highlighted.compare(i, 7, "\x1b[38;2;") == 0) {
      const std::size_t m = highlighted.find('m', i);
      // stoi stops at the first semicolon, so "2;2;2" gives 2 and the letter K; the red channel is
      // enough.
      const int v = std::stoi(highlighted.substr(i + 7, m - i - 7));
      current = "?PKVCSQG"[v];
      i = m + 1;
      continue;
    }
    if (highlighted[i] != '\n') out += current;
    ++i;
  }
  return out;
}

std::vector<std::string> highlight_all(const std::vector<std::string>& lines, TokenizerLimits limits = {}) {
  const SyntaxSet set(kGrammars, kTheme);
  // One highlighter serves all the lines, since a comment or heredoc opened on one line must still
  // be open on the next.
  LineHighlighter highlighter(set, "tt", limits);
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const auto h = highlighter.highlight(line);
    out.push_back(h ? colour_map(*h) : "<plain>");
  }
  return out;
}

TEST(LineHighlighter, RuleKinds) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> colours;
  };
  // In "(k) k" the first k has the scope group above it, so "group keyword" beats "keyword" and
  // gives G, while the k after the bracket gives K. In the heredoc case the end pattern becomes
  // ^EOF$, so the k in between stays S and the k after it is a keyword again.
  const Case cases[] = {
      {"captures", {"x let y\n"}, {"PPKKKPV"}},
      {"begin/end across lines via the repository", {"a /* b\n", "c\n", "d */ e\n"}, {"PPCCCC", "C", "CCCCPP"}},
      {"end refers to the begin's capture", {"<<EOF\n", "k\n", "EOF\n", "k\n"}, {"SSSSS", "S", "SSS", "K"}},
      {"while keeps a rule open line by line", {"> k\n", "> k\n", "k\n"}, {"QQQ", "QQQ", "K"}},
      {"$self inside a group, selector with a parent", {"(k) k\n"}, {"PGPPK"}},
      {"last line without a newline", {"k"}, {"K"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(highlight_all(c.lines), c.colours);
  }
}

TEST(LineHighlighter, FailedLineIsPlainAndTheNextLinesAreHighlighted) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    TokenizerLimits limits;
    std::vector<std::string> colours;
  };
  TokenizerLimits short_lines;
  short_lines.max_line_bytes = 8;
  TokenizerLimits few_steps;
  // Forty a's can be split into a and aa in over 165 million ways, all of which fail at the "-",
  // so 1000 retries run out quickly.
  few_steps.retry_limit = 1000;
  TokenizerLimits no_time;
  // A budget of zero is spent by the first check, so the outcome does not depend on the machine's
  // speed: 200 tokens reach a check, a few do not.
  no_time.line_budget = std::chrono::milliseconds(0);
  std::string many_tokens;
  for (int i = 0; i < 200; ++i) many_tokens += "k ";
  const Case cases[] = {
      {"too long", {"/* k\n", "k k k k k k\n", "k */ k\n"}, short_lines, {"CCCC", "<plain>", "CCCCPK"}},
      // Exponential backtracking hits the search limit; the line holds the
      // "c" the pattern ends with, or the search would be skipped.
      {"runaway pattern", {"k\n", std::string(40, 'a') + "-c\n", "k\n"}, few_steps, {"K", "<plain>", "K"}},
      // The budget is looked at every few dozen steps, so a short line fits.
      {"time budget spent", {"k\n", many_tokens + "\n", "/* k\n", "*/k\n"}, no_time, {"K", "<plain>", "CCCC", "CCK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(highlight_all(c.lines, c.limits), c.colours);
  }
}

TEST(LineHighlighter, PatternsOnigurumaRejectsNeverMatch) {
  // "[unclosed" can't compile; the other rules still work.
  EXPECT_EQ(highlight_all({"[unclosed k\n"}), (std::vector<std::string>{"PPPPPPPPPPK"}));
}

TEST(LineHighlighter, NoGrammarsMeansNoHighlighting) {
  // Without any grammar the result is nullopt, unlike the next test, where an unknown language
  // still gets the theme's plain colour.
  const SyntaxSet empty({}, "");
  LineHighlighter highlighter(empty, "tt");
  EXPECT_EQ(highlighter.highlight("k\n"), std::nullopt);
  EXPECT_FALSE(empty.has_grammars());
}

TEST(LineHighlighter, PlainTextTakesTheThemesPlainColour) {
  const SyntaxSet set(kGrammars, kTheme);
  LineHighlighter highlighter(set, "unknown");
  // One colour sequence covers the whole line: k is no keyword here because no grammar applies.
  EXPECT_EQ(highlighter.highlight("k k\n"), "\x1b[38;2;1;1;1mk k\n");
}

TEST(HighlightTheme, DeeperAndMoreSpecificSelectorsWin) {
  const auto theme = HighlightTheme::parse(R"json({"tokenColors": [
      {"settings": {"foreground": "#111111"}},
      {"scope": "string", "settings": {"foreground": "#222222"}},
      {"scope": ["string.quoted", "x"], "settings": {"foreground": "#333333"}},
      {"scope": "meta.embedded, source", "settings": {"foreground": "#444444"}},
      {"scope": "comment - string", "settings": {"foreground": "#555555"}},
      {"scope": "keyword", "settings": {"fontStyle": "bold"}}
  ]})json");
  // The colours repeat one byte in all channels, so red alone tells which rule won.
  auto fg = [&](std::vector<std::string_view> scopes) { return theme.foreground(scopes).value_or(Rgb{}).r; };
  // Both "string" and "string.quoted" match here; the longer selector wins.
  EXPECT_EQ(fg({"source.x", "string.quoted.double"}), 0x33);
  EXPECT_EQ(fg({"source.x", "string.unquoted"}), 0x22);
  EXPECT_EQ(fg({"string.quoted", "meta.embedded"}), 0x44);  // the deeper scope decides
  EXPECT_EQ(fg({"stringy"}), 0x11);                        // a prefix must end at a dot
  EXPECT_EQ(fg({"comment"}), 0x11);                        // exclusions are left out
  EXPECT_EQ(fg({"keyword"}), 0x11);                        // no foreground, no say
  // Text that is not JSON gives a theme without rules, not an exception, so there is not even a
  // default colour.
  EXPECT_EQ(HighlightTheme::parse("not json").foreground({"string"}), std::nullopt);
}

}  // namespace
}  // namespace tarvik::render
