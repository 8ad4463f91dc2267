#include "exec/text_search.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

namespace runtime {
namespace {

// What the grep tool promises, computed the slow and obvious way: every line
// on its own.
std::vector<std::size_t> naive_lines(const std::string& pattern, std::string_view text,
                                     const TextSearchOptions& options) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_dot_nl(options.dot_matches_newline);
  const re2::RE2 re(pattern, o);
  std::vector<std::size_t> out;
  const auto lines = split_text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (re2::RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), re)) out.push_back(i);
  }
  return out;
}

// The matcher skips lines by searching the whole text; these patterns and
// texts probe every way that could differ from testing each line alone:
// anchors, "\r" before "\n", classes that hold "\n", word boundaries at line
// ends, empty matches and the literal fast path.
TEST(TextMatcherTest, LinesMatchAsIfTestedOneByOne) {
  const std::string patterns[] = {
      "foo", "fo+", "^foo", "foo$", "^$", "^", "$", "\\Afoo", "foo\\z", "(?-m:^)foo", "(?m)^b",
      "a\\sb", "[^x]+", "\\bfoo\\b", "o\\b", "", "x*", "\\n", "[\\n]", "o\\r", "o\\r?$", "(?s).",
      "é", "[[:space:]]b", "\\Qa^b\\E", "a^b", "foo|^bar", "b\\z|x", "\\D\\D", "\\r", "(?i)FOO",
      "ar$|^b",
  };
  const std::string texts[] = {
      "foo\nbar\n",  "xfoo\r\nfoo\r\n", "a\nb",      "\n\n",         "",
      "a b\na\nb\n", "foofoo\nbar foo baz", "é\nx é\n", "\r\n\r",   "a^b\nb",
      "fo\no\r\r\n", "bar\r\nbaz\r",   "foo",      "\n",           "x\ny\nfoo bar\n",
  };
  const TextSearchOptions option_sets[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& options : option_sets) {
    for (const auto& pattern : patterns) {
      auto matcher = TextMatcher::compile(pattern, options);
      ASSERT_TRUE(matcher) << pattern << ": " << matcher.error();
      for (const auto& text : texts) {
        SCOPED_TRACE("pattern '" + pattern + "' text '" + text + "' i=" +
                     std::to_string(options.case_insensitive) + " s=" + std::to_string(options.dot_matches_newline));
        std::vector<std::size_t> got;
        matcher->matching_lines(text, got);
        EXPECT_EQ(got, naive_lines(pattern, text, options));
      }
    }
  }
}

TEST(TextMatcherTest, MatchingLinesStopsAtTheLimit) {
  auto m = TextMatcher::compile("a", {});
  ASSERT_TRUE(m);
  std::vector<std::size_t> got;
  m->matching_lines("a\nb\na\na\n", got, 2);
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 2}));
}

TEST(TextMatcherTest, CountsNonOverlappingMatches) {
  struct Case {
    const char* pattern;
    std::string text;
    bool dot_nl;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"a", "aaa", false, 3},
      {"aa", "aaa", false, 1},
      {"ab", "abab", false, 2},
      {"a*", "baaa", false, 2},  // "" at 0 and "aaa"; not the "" right after it
      {"", "abc", false, 4},     // every character boundary
      {"", "é", false, 2},       // never inside a character
      {"x*", "", false, 1},
      {"a.b", "a\nb", true, 1},  // may cross a line end
      {"a.b", "a\nb", false, 0},
      {"^a", "a\na", false, 1},  // "^" is the start of the text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " in '" + c.text + "'");
    auto m = TextMatcher::compile(c.pattern, {false, c.dot_nl});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->count_matches(c.text), c.count);
  }
}

TEST(TextMatcherTest, RejectedPatternGivesTheEngineText) {
  auto m = TextMatcher::compile("(abc", {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "missing ): (abc");
}

TEST(TextLinesTest, SplitsAsTheFileToolsDo) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_text_lines(""), V{});
  EXPECT_EQ(split_text_lines("\n"), V{""});
  EXPECT_EQ(split_text_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(split_text_lines("a\r\r\n\r"), (V{"a\r", "\r"}));
}

}  // namespace
}  // namespace runtime
