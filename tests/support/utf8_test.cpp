#include "support/utf8.hpp"

#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace support {
namespace {

TEST(Utf8, Validity) {
  struct Case { const char* name; std::string text; bool valid; };
  const Case cases[] = {
      {"ascii", "hello", true},
      {"two byte", "caf\xC3\xA9", true},
      {"four byte", "\xF0\x9F\x98\x80", true},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past max", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x82", false},
      {"lone continuation", "\x80", false},
      // Long ASCII runs are checked a word at a time; what lies around and
      // inside a word must still be seen.
      {"runs around a character", "abcdefghcaf\xC3\xA9" "abcdefgh", true},
      {"bad byte after a word", "abcdefgh\x80", false},
      {"bad byte last in a word", "abcdefg\xFF" "abcdefgh", false},
      {"truncated after a run", "abcdefghij\xE2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// The check reads ASCII sixteen bytes at a time; it must agree with the
// byte-by-byte decoder behind utf8_lossy, which leaves only well-formed text
// as it is.
TEST(Utf8, ValidityAgreesWithTheDecoder) {
  const std::string ascii(40, 'a');
  const std::string texts[] = {
      "",
      ascii,
      ascii + "\xff",
      ascii.substr(0, 20) + "\x80" + ascii,  // a stray byte inside the fast ASCII stretch
      "h\xc3\xa9llo",
      "\xc3",              // cut short
      "\xc0\x80",          // overlong
      "\xe0\x80\x80",      // overlong
      "\xed\xa0\x80",      // surrogate
      "\xf0\x9f\x98\x80",  // U+1F600
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf5\x80\x80\x80",
      "\xe2\x82",
      ascii + "\xe2\x82\xac" + ascii,
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(is_valid_utf8(t), utf8_lossy(t) == t);
  }
}

TEST(Utf8, SplitsAtSeparatorCharacters) {
  using V = std::vector<std::string_view>;
  const auto comma = [](char32_t cp) { return cp == U','; };
  struct Case { const char* name; std::string text; bool (*is_separator)(char32_t); V pieces; };
  const Case cases[] = {
      {"empty", "", is_unicode_whitespace, V{}},
      {"runs of separators", "  a \t b\n", is_unicode_whitespace, V{"a", "b"}},
      {"no-break space is white space", "a\xC2\xA0" "b", is_unicode_whitespace, V{"a", "b"}},
      {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", is_unicode_whitespace, V{"x"}},
      {"only the given separator", "a, b,,c", comma, V{"a", " b", "c"}},
      {"ill-formed bytes kept in a piece", "a\xFF b", is_unicode_whitespace, V{"a\xFF", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_unicode(c.text, c.is_separator), c.pieces);
  }
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // A truncated three-byte sequence is one subpart; each stray byte is its own.
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string text = "ab\xE2\x82\xAC" "c";  // "ab€c"
  EXPECT_EQ(utf8_prefix(text, 2), "ab");
  EXPECT_EQ(utf8_prefix(text, 3), "ab");
  EXPECT_EQ(utf8_prefix(text, 4), "ab");
  EXPECT_EQ(utf8_prefix(text, 5), "ab\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix(text, 100), text);
  EXPECT_LE(utf8_prefix("\xFF\xFF\xFF", 2).size(), 2u);
}

TEST(Utf8, CountsScalarValues) {
  EXPECT_EQ(utf8_char_count("ab\xE2\x82\xAC" "c"), 4u);
  EXPECT_EQ(utf8_char_count("a\xE2\x82"), 2u);
  EXPECT_EQ(utf8_prefix_bytes_for_chars("ab\xE2\x82\xAC" "c", 3), 5u);
  EXPECT_EQ(utf8_prefix_bytes_for_chars("ab", 10), 2u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  // U+3000 ideographic space and U+00A0 no-break space are White_Space;
  // U+200B zero-width space is not.
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 x y\t\xC2\xA0\n"), "x y");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_start_unicode("  a "), "a ");
  EXPECT_EQ(trim_end_unicode("  a "), "  a");
  EXPECT_EQ(trim_unicode("   "), "");

  // The end is found from the last ASCII byte that is not white space;
  // what follows it is still decoded as a whole.
  struct Case {
    const char* text;
    const char* trimmed;
  };
  const Case cases[] = {
      {"x\xE3\x80\x80 \t\xC2\xA0", "x"},
      {"\xE3\x80\x80 \xE3\x80\x80", ""},
      {"a\xFF ", "a\xFF"},
      {"a \xE3\x80", "a \xE3\x80"},  // a cut sequence is no white space
      {"\xE2\x82\xAC\n", "\xE2\x82\xAC"},
      {"a\x1C", "a\x1C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_end_unicode(c.text), c.trimmed);
  }
}

TEST(Utf8, AsciiWhiteSpaceIsThePropertysAnswer) {
  for (char32_t cp = 0; cp < 0x80; ++cp) {
    EXPECT_EQ(is_unicode_whitespace(cp), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(cp)))) << int(cp);
  }
}

TEST(Utf8, TruncatesWithAnEllipsisByCharacters) {
  EXPECT_EQ(utf8_truncate_with_ellipsis("ab\xE2\x82\xAC" "cd", 5), "ab\xE2\x82\xAC" "cd");
  EXPECT_EQ(utf8_truncate_with_ellipsis("ab\xE2\x82\xAC" "cde", 5), "ab...");
  EXPECT_EQ(utf8_truncate_with_ellipsis("\xE2\x82\xAC\xE2\x82\xAC", 2), "\xE2\x82\xAC\xE2\x82\xAC");
  EXPECT_EQ(utf8_truncate_with_ellipsis("abcdef", 3), "abc");
  EXPECT_EQ(utf8_truncate_with_ellipsis(std::string(1 << 20, 'x'), 10), "xxxxxxx...");
}

TEST(Utf8, CaseMapping) {
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
  EXPECT_EQ(ascii_lower("Hello-WORLD"), "hello-world");
  EXPECT_EQ(ascii_upper("straße"), "STRAßE");
  EXPECT_EQ(unicode_lower("ÄBC"), "äbc");
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  // Final sigma depends on context.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, cp);
  std::size_t pos = 0;
  std::u32string back;
  while (pos < out.size()) back.push_back(decode_utf8_at(out, pos));
  EXPECT_EQ(back, U"a\u00E9\u20AC\U0001F600");
}

}  // namespace
}  // namespace support
