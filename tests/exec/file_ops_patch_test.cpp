#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "exec/file_ops.hpp"
#include "exec/line_diff.hpp"

namespace runtime {
namespace {

using Hunks = std::vector<StructuredPatchHunk>;

// "1\n2\n...n\n" with the lines listed in `changed` replaced by "X".
std::string numbered(int n, std::initializer_list<int> changed = {}) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    bool x = std::find(changed.begin(), changed.end(), i) != changed.end();
    out += x ? "X" : std::to_string(i);
    out += '\n';
  }
  return out;
}

TEST(MakePatchTest, Hunks) {
  struct Case {
    const char* name;
    std::string old_text, new_text;
    Hunks hunks;
  };
  const Case cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", {}},
      {"two empty texts", "", "", {}},
      {"new file", "", "x\ny\n", {{1, 0, 1, 2, {"+x", "+y"}}}},
      {"everything removed", "a\nb\n", "", {{1, 2, 1, 0, {"-a", "-b"}}}},
      {"final newline added", "a", "a\n", {{1, 1, 1, 1, {"-a", "+a"}}}},
      {"crlf lines keep their cr", "a\r\nb\r\n", "a\r\nc\r\n", {{1, 2, 1, 2, {" a\r", "-b\r", "+c\r"}}}},
      {"context of three at both ends",
       numbered(10),
       numbered(10, {5}),
       {{2, 7, 2, 7, {" 2", " 3", " 4", "-5", "+X", " 6", " 7", " 8"}}}},
      {"change on the last line",
       numbered(10),
       numbered(10, {10}),
       {{7, 4, 7, 4, {" 7", " 8", " 9", "-10", "+X"}}}},
      {"removed lines come before inserted ones",
       "a\nb\nc\n",
       "x\ny\nc\n",
       {{1, 3, 1, 3, {"-a", "-b", "+x", "+y", " c"}}}},
      {"insertion in the middle", "a\nc\n", "a\nb\nc\n", {{1, 2, 1, 3, {" a", "+b", " c"}}}},
      {"six unchanged lines between changes stay in one hunk",
       numbered(20),
       numbered(20, {3, 10}),
       {{1, 13, 1, 13, {" 1", " 2", "-3", "+X", " 4", " 5", " 6", " 7", " 8", " 9", "-10", "+X", " 11", " 12",
                        " 13"}}}},
      {"seven unchanged lines split the hunk",
       numbered(20),
       numbered(20, {3, 11}),
       {{1, 6, 1, 6, {" 1", " 2", "-3", "+X", " 4", " 5", " 6"}},
        {8, 7, 8, 7, {" 8", " 9", " 10", "-11", "+X", " 12", " 13", " 14"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(make_patch(c.old_text, c.new_text), c.hunks);
  }
}

// A run of removed lines that could sit at several places is slid so that
// it joins the neighbouring change instead of making a second run.
TEST(MakePatchTest, SlidesRunsTogether) {
  const Hunks hunks = make_patch("a\nb\nb\nc\n", "a\nX\nb\nc\n");
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0].lines, (std::vector<std::string>{" a", "-b", "+X", " b", " c"}));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Applies the hunks to the old lines; fails the test when a hunk's context or
// removed lines do not sit where its header says.
std::vector<std::string> apply(const std::vector<std::string>& old_lines, const Hunks& hunks) {
  std::vector<std::string> out;
  std::size_t next = 0;  // first old line not yet copied
  for (const auto& h : hunks) {
    const std::size_t start = h.old_start - 1;
    EXPECT_GE(start, next);
    while (next < start) out.push_back(old_lines[next++]);
    for (const auto& line : h.lines) {
      const std::string text = line.substr(1);
      if (line[0] == '+') {
        out.push_back(text);
        continue;
      }
      EXPECT_LT(next, old_lines.size());
      if (next >= old_lines.size()) return out;
      EXPECT_EQ(old_lines[next], text);
      if (line[0] == ' ') out.push_back(text);
      ++next;
    }
  }
  while (next < old_lines.size()) out.push_back(old_lines[next++]);
  return out;
}

std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  return a.size() + b.size() - 2 * lcs[0][0];
}

// Random texts over a tiny alphabet have many equal lines, the case where a
// diff most easily goes wrong: the hunks must rebuild the new text and make
// no more changes than the shortest edit needs.
TEST(MakePatchTest, RandomTextsRoundTripWithShortestEdits) {
  std::mt19937 rng(12345);
  const char* alphabet[] = {"a", "b", "c", "}"};
  for (int iteration = 0; iteration < 400; ++iteration) {
    std::string texts[2];
    for (auto& t : texts) {
      const int n = static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) t += std::string(alphabet[rng() % 4]) + "\n";
    }
    SCOPED_TRACE(texts[0] + "=>\n" + texts[1]);
    const Hunks hunks = make_patch(texts[0], texts[1]);
    const auto old_lines = lines_of(texts[0]);
    const auto new_lines = lines_of(texts[1]);
    EXPECT_EQ(apply(old_lines, hunks), new_lines);
    std::size_t changes = 0;
    for (const auto& h : hunks) {
      for (const auto& line : h.lines) changes += line[0] != ' ';
    }
    EXPECT_EQ(changes, edit_distance(old_lines, new_lines));
  }
}

TEST(MakePatchTest, LargeRewriteFinishes) {
  std::string a, b;
  for (int i = 0; i < 20000; ++i) {
    a += "old " + std::to_string(i) + "\n";
    b += "new " + std::to_string(i) + "\n";
  }
  const Hunks hunks = make_patch(a, b);
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0].old_lines, 20000u);
  EXPECT_EQ(hunks[0].new_lines, 20000u);
}


// The new text as the hunks make it of the old one, every line checked
// against the old text where a hunk says it stands. Whether the last line
// ends in "\n" is the one thing lines without their "\n" cannot say.
std::string rebuilt(const std::string& old_text, const Hunks& hunks, bool final_newline) {
  const auto lines = (apply)(lines_of(old_text), hunks);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  if (!final_newline && !out.empty()) out.pop_back();
  return out;
}

// Lines drawn from a few, so that they recur throughout.
std::string drawn(std::size_t lines, unsigned kinds, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += "l" + std::to_string(rng() % kinds) + "\n";
  return out;
}

// Every other line of a source-like text changed, the rest recurring ("}"
// and blank lines).
std::string source(std::size_t lines, const char* verb) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += i % 2 ? (i % 4 == 1 ? "}\n" : "\n") : "  x" + std::to_string(i) + " = " + verb + "();\n";
  }
  return out;
}

// Texts far enough apart that the search gives up and marks what is left
// changed: the hunks must still turn the old text into the new one.
TEST(MakePatchTest, BoundedSearchStillRebuildsTheNewText) {
  const std::string recurring = drawn(30000, 4, 1);
  std::string interleaved;
  for (int i = 0; i < 20000; ++i) interleaved += i % 3 ? "}\n" : "new " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string old_text, new_text;
  };
  const Case cases[] = {
      {"recurring lines, two texts drawn apart", recurring, drawn(30000, 4, 2)},
      {"recurring lines, a few kinds more", drawn(20000, 16, 3), drawn(26000, 16, 4)},
      {"every other line changed", source(40000, "f"), source(40000, "g")},
      {"every line changed", source(20000, "f"), drawn(20000, 1000, 5)},
      {"lines inserted between recurring ones", drawn(20000, 2, 6), interleaved},
      {"all of it removed", recurring, ""},
      {"all of it new", "", recurring},
      {"no final newline on the old text", recurring.substr(0, recurring.size() - 1), drawn(30000, 4, 7)},
      {"no final newline on the new text", drawn(30000, 4, 8), recurring.substr(0, recurring.size() - 1)},
      {"crlf lines", "a\r\n}\r\nb\r\n}\r\n", "}\r\na\r\n}\r\nc\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Hunks hunks = make_patch(c.old_text, c.new_text);
    const bool final_newline = !c.new_text.empty() && c.new_text.back() == '\n';
    EXPECT_EQ(rebuilt(c.old_text, hunks, final_newline), c.new_text);
    for (const auto& h : hunks) {
      std::size_t old_lines = 0, new_lines = 0;
      for (const auto& line : h.lines) {
        old_lines += line[0] != '+';
        new_lines += line[0] != '-';
      }
      EXPECT_EQ(h.old_lines, old_lines);
      EXPECT_EQ(h.new_lines, new_lines);
    }
  }
}

// The search's steps grow with the lines, not with their square: four
// times the lines of recurring text redrawn cost well under sixteen times
// the work (a search without a bound does sixteen times).
TEST(MakePatchTest, SearchWorkGrowsWithTheLinesNotTheirSquare) {
  struct Shape {
    const char* name;
    std::function<std::pair<std::string, std::string>(std::size_t)> make;
  };
  const Shape shapes[] = {
      {"two texts drawn apart", [](std::size_t n) { return std::make_pair(drawn(n, 4, 11), drawn(n, 4, 12)); }},
      {"every other line changed",
       [](std::size_t n) { return std::make_pair(source(n, "f"), source(n, "g")); }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto [a1, b1] = shape.make(20000);
    const auto [a4, b4] = shape.make(80000);
    const std::uint64_t small = diff_lines(a1, b1).work;
    const std::uint64_t large = diff_lines(a4, b4).work;
    EXPECT_LE(large, 6 * std::max<std::uint64_t>(small, 20000)) << small << " then " << large;
  }
}

// `from` replaced by `to`, at the first place or everywhere, left to right
// without overlap; an empty `from` at every character (these texts are
// ASCII) and the end.
std::string replaced(const std::string& text, const std::string& from, const std::string& to, bool all) {
  if (from.empty()) {
    if (!all) return to + text;
    std::string out = to;
    for (char c : text) out += std::string(1, c) + to;
    return out;
  }
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out += text.substr(pos, hit - pos) + to;
    pos = hit + from.size();
    if (!all) break;
  }
  return out + text.substr(pos);
}

// An edit's diff looks only around the places it changed; its patch must
// still turn the old text into the new one, however the replacement meets
// the line ends around it.
TEST(MakePatchTest, AnEditsPatchRebuildsTheEditedText) {
  const std::string code = source(2000, "f");
  const std::string recurring = drawn(3000, 3, 21);
  struct Case {
    const char* name;
    std::string text, from, to;
    bool all;
  };
  const Case cases[] = {
      {"every other line", code, " = f(", " = g(", true},
      {"the first place only", code, " = f(", " = g(", false},
      {"a line end removed", "a\nb\nc\n", "a\n", "x", false},
      {"line ends removed everywhere", "a\nb\nc\nd", "\n", "", true},
      {"line ends added", "a b c\nd e\n", " ", "\n", true},
      {"two places on one line", "ab ab\ncd\nab\n", "ab", "xyz", true},
      {"places on lines next to each other", "k1\nk2\nk3\nzz\nk4\n", "k", "K\n", true},
      {"across three lines", "a\nb\nc\nd\ne\n", "b\nc\nd", "B", false},
      {"the last line without a newline", "a\nb\nlast", "last", "first\nlast", false},
      {"an empty string at the start", "a\nb\n", "", "top\n", false},
      {"an empty string everywhere", "ab\ncd\n", "", "-", true},
      {"a recurring line", recurring, "l1\n", "", true},
      {"a recurring line made two", recurring, "l2\n", "l2\nl2\n", true},
      {"a newline made two", recurring, "\n", "\n\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string after = replaced(c.text, c.from, c.to, c.all);
    const LineDiff diff = diff_edited_lines(c.text, after, c.from, c.to, c.all);
    const Hunks hunks = patch_hunks(diff, c.text, after);
    const bool final_newline = !after.empty() && after.back() == '\n';
    EXPECT_EQ(rebuilt(c.text, hunks, final_newline), after);
    for (const auto& h : hunks) {
      // Each hunk's counts are the lines it shows of either side.
      std::size_t old_lines = 0, new_lines = 0;
      for (const auto& line : h.lines) {
        old_lines += line[0] != '+';
        new_lines += line[0] != '-';
      }
      EXPECT_EQ(old_lines, h.old_lines);
      EXPECT_EQ(new_lines, h.new_lines);
      EXPECT_LE(h.old_start + h.old_lines, diff.old_lines + 1);
    }
    EXPECT_EQ(diff.old_lines, lines_of(c.text).size());
    EXPECT_EQ(diff.new_lines, lines_of(after).size());
  }
}

}  // namespace
}  // namespace runtime
