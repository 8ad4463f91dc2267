/*
 * Checks the text helpers that turn HTML into plain text: dropping tags, decoding entities,
 * joining white space and cutting a preview to length. They are pure string functions, so the
 * tests are tables or single comparisons with no setup.
 */
#include "exec/web_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(HtmlToText, KeepsTextOutsideTagsOnly) {
  // The quoted ">" case shows how simple the tag rule is: the tag ends at the first ">", leaving '
  // y">link', and the second ">" is swallowed too.
  const Case cases[] = {
      {"tags dropped", "<p>Hello <b>world</b></p>", "Hello world"},
      {"a tag writes no space", "one<br>two", "onetwo"},
      {"white space runs collapse", "<p>\n  a \t\n b  </p>", "a b"},
      {"script text is kept", "<script>var x = 1;</script>ok", "var x = 1;ok"},
      {"entities decoded", "<p>Fish &amp; chips &lt;3</p>", "Fish & chips <3"},
      {"entity decoding runs in sequence", "<i>&amp;lt;</i>", "<"},
      // A ">" is never written, not even outside a tag.
      {"a quoted > ends the tag", "<a href=\"x > y\">link</a>", "y\"link"},
      {"unicode white space", "a\u00a0\u2003b", "a b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::html_to_text(c.input), c.expected);
  }
}

// "&amp;" is replaced first, so "&amp;lt;" becomes "&lt;" and then "<". In "&lt;amp;" the new "<"
// comes after that step and nothing more changes.
TEST(DecodeHtmlEntities, SixEntitiesInOrder) {
  const Case cases[] = {
      {"all six", "&amp;&lt;&gt;&quot;&#39;&nbsp;", "&<>\"' "},
      {"amp then lt", "&amp;lt;", "<"},
      {"others untouched", "&copy; &#x27; &apos;", "&copy; &#x27; &apos;"},
      {"lt does not produce amp", "&lt;amp;", "<amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::decode_html_entities(c.input), c.expected);
  }
}

TEST(CollapseWhitespace, JoinsWordsWithSingleSpaces) {
  EXPECT_EQ(tools::collapse_whitespace("  a\n\n b\t c  "), "a b c");
  EXPECT_EQ(tools::collapse_whitespace(" \u3000 "), "");
  EXPECT_EQ(tools::collapse_whitespace("x"), "x");
}

// The limit does not count the mark. Cutting "ab   cdef" at four leaves "ab" and two spaces, which
// are trimmed.
TEST(PreviewText, CutsByCharactersAndMarksTheCut) {
  EXPECT_EQ(tools::preview_text("short", 5), "short");
  EXPECT_EQ(tools::preview_text("abcdef", 3), "abc\u2026");
  // White space at the cut is dropped before the mark.
  EXPECT_EQ(tools::preview_text("ab   cdef", 4), "ab\u2026");
  // Characters, not bytes: five two-byte letters fit in a limit of five.
  EXPECT_EQ(tools::preview_text("\u00e9\u00e9\u00e9\u00e9\u00e9", 5), "\u00e9\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(tools::preview_text("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

}  // namespace
