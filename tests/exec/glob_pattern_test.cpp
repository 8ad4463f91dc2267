/*
 * Checks compile_glob, glob_matches and glob_literal, first with fixed tables of error texts and
 * match results, then with random patterns, and last with very large ones. Matching works on
 * compiled patterns, so each test compiles first and asserts on the result before using it. The
 * random test hands the compiled tokens to a slow matcher written here and wants the same answer
 * from both. The large patterns are matched on a thread with a small stack and under a time limit,
 * which holds the matcher to bounded stack use and bounded work.
 */
#include "exec/glob_pattern.hpp"

#include <pthread.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(GlobPatternTest, SyntaxErrors) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case cases[] = {
      {"a***", "Pattern syntax error near position 3: wildcards are either regular `*` or recursive `**`"},
      {"a**/b", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"[a", "Pattern syntax error near position 0: invalid range pattern"},
      {"x[]", "Pattern syntax error near position 1: invalid range pattern"},
      {"x[!]", "Pattern syntax error near position 1: invalid range pattern"},
      {"é[ab", "Pattern syntax error near position 1: invalid range pattern"},  // counted in characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = compile_glob(c.pattern);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST(GlobPatternTest, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A "]" right after the opening bracket is a member of the set, which is why "[]]" compiles here
  // while "x[]" is an unclosed range above. The long "*a" row ends in a "b" that its text lacks,
  // so a matcher trying every split would go through a huge number of them before answering no.
  const Case cases[] = {
      {"*.rs", "/a/b/c.rs", true},  // "*" crosses separators when matching whole paths
      {"*.rs", "/a/b/c.rsx", false},
      {"src/*.rs", "/abs/src/a.rs", false},  // must cover the whole path
      {"**/src/*.rs", "/abs/src/a.rs", true},
      {"/abs/**/a.rs", "/abs/a.rs", true},
      {"/abs/**/a.rs", "/abs/x/y/a.rs", true},
      {"/abs/**/a.rs", "/absx/a.rs", false},
      {"?", "é", true},  // one character, not one byte
      {"?", "ab", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[-a]", "-", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"*", "", true},
      {"*", ".hidden", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"Abc", "abc", false},  // case-sensitive
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"src/**", "src/a/b.rs", true},  // a trailing "**" takes the rest of the path
      {"src/**", "src/a.rs", true},
      {"src/**", "src", false},
      {"**", "a/b", true},
      {"a/**/b", "a/x/yb", false},  // "**" ends right after a separator
      {"a/**/b", "a/x/y/b", true},
      {"*.rs", "bad\xff.rs", true},  // a byte that is not UTF-8 is one character
      {"bad?.rs", "bad\xff.rs", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    auto p = compile_glob(c.pattern);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(glob_matches(*p, c.text), c.matches);
  }
}

// The matcher as the pattern language defines it, trying every way a star
// can split the text: "*" takes any run, "**" nothing, a run that ends
// right after a "/", or the whole rest of the text.
bool reference_match(const std::vector<GlobToken>& tokens, std::size_t ti, std::u32string_view text) {
  // With no tokens left, the match holds only if the text is used up too, which makes a pattern
  // cover the whole text.
  if (ti == tokens.size()) return text.empty();
  const GlobToken& token = tokens[ti];
  switch (token.kind) {
    case GlobToken::Kind::any_sequence:
      // The end is included, so a star may take nothing (n = 0) or everything that is left.
      for (std::size_t n = 0; n <= text.size(); ++n) {
        if (reference_match(tokens, ti + 1, text.substr(n))) return true;
      }
      return false;
    case GlobToken::Kind::any_recursive_sequence:
      for (std::size_t n = 0; n <= text.size(); ++n) {
        // The test for n == 0 comes first and keeps text[n - 1] inside the text. With "x/yb" left,
        // n may be 0, 2 or 4, leaving "x/yb", "yb" or nothing, but never "b" alone.
        const bool allowed = n == 0 || text[n - 1] == U'/' || n == text.size();
        if (allowed && reference_match(tokens, ti + 1, text.substr(n))) return true;
      }
      return false;
    default: {
      // The remaining kinds each take exactly one character, and text[0] below needs one to be
      // there.
      if (text.empty()) return false;
      bool in = false;
      // Both ends of a range belong to it. The result counts only for the two bracket kinds; the
      // others ignore it.
      for (const auto& r : token.ranges) in = in || (r.first <= text[0] && text[0] <= r.last);
      const bool ok = token.kind == GlobToken::Kind::literal    ? text[0] == token.ch
                      : token.kind == GlobToken::Kind::any_char ? true
                      : token.kind == GlobToken::Kind::any_within ? in
                                                                  : !in;
      return ok && reference_match(tokens, ti + 1, text.substr(1));
    }
  }
}

TEST(GlobPatternTest, AgreesWithTryingEverySplit) {
  const std::string pattern_alphabet[] = {"*", "**/", "/", "a", "b", "?", "[ab]", "[!a]"};
  const char text_alphabet[] = {'a', 'b', '/', 'c'};
  // The seed is fixed and values are drawn with % rather than a library distribution, so a failing
  // round comes back on the next run.
  std::mt19937 random(20240611);
  int compiled = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern = random() % 4 == 0 ? "**/" : "";
    // From 0 to 6 pieces, and texts of 0 to 8 characters below, keep the try-everything matcher
    // fast enough for 20000 rounds.
    const std::size_t parts = random() % 7;
    for (std::size_t i = 0; i < parts; ++i) pattern += pattern_alphabet[random() % std::size(pattern_alphabet)];
    if (random() % 5 == 0) pattern += "/**";
    auto compiled_pattern = compile_glob(pattern);
    if (!compiled_pattern) continue;
    ++compiled;
    std::string text;
    const std::size_t length = random() % 9;
    for (std::size_t i = 0; i < length; ++i) text += text_alphabet[random() % std::size(text_alphabet)];
    // The text alphabet is ASCII, so widening byte by byte gives the right characters.
    std::u32string wide(text.begin(), text.end());
    SCOPED_TRACE(pattern + " vs " + text);
    ASSERT_EQ(glob_matches(*compiled_pattern, text), reference_match(compiled_pattern->tokens, 0, wide));
  }
  // Without this floor the test would still pass if compile_glob refused nearly every pattern.
  EXPECT_GT(compiled, 10000);
}

// Runs `work` on a thread with a small stack, as a worker pool may give it.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB for a pattern of 200000 characters leaves little more than one byte of stack for each,
  // so a matcher that recursed once per token would overflow.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets only the address of `work`; the join below keeps the caller's object alive
  // until the thread is done with it.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(GlobPatternTest, HundredThousandStarsNeitherRecurseNorCrawl) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "*x";
  auto pattern = compile_glob(many);
  ASSERT_TRUE(pattern) << pattern.error().message;
  // As many "x" as the pattern has, so it fits only if each star takes nothing; with one fewer
  // there is no match.
  const std::string fits(100000, 'x');
  const std::string one_short(99999, 'x');
  std::string dirs;
  std::string path;
  for (int i = 0; i < 50000; ++i) {
    dirs += "a/**/";
    path += "a/";
  }
  auto recursive = compile_glob(dirs + "b");
  ASSERT_TRUE(recursive) << recursive.error().message;
  // Each entry starts as the opposite of what is expected, so the test fails if the thread never
  // ran.
  bool results[4] = {false, true, false, true};
  // Started after compiling, so the limit covers the matching and not compile_glob.
  const auto start = std::chrono::steady_clock::now();
  on_small_stack([&] {
    results[0] = glob_matches(*pattern, fits);
    results[1] = glob_matches(*pattern, one_short);
    results[2] = glob_matches(*recursive, path + "b");
    // Everything but the last character fits, so the failure shows up only at the end of the path.
    results[3] = glob_matches(*recursive, path + "c");
  });
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_TRUE(results[2]);
  EXPECT_FALSE(results[3]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(GlobPatternTest, LiteralsAndRecursion) {
  EXPECT_EQ(glob_literal(*compile_glob("main.rs")), "main.rs");
  EXPECT_EQ(glob_literal(*compile_glob("ma?n.rs")), std::nullopt);
  // A set of one character matches just "m", yet it still keeps the pattern from being a literal.
  EXPECT_EQ(glob_literal(*compile_glob("[m]ain.rs")), std::nullopt);
  EXPECT_TRUE(compile_glob("**")->is_recursive);
  EXPECT_TRUE(compile_glob("a/**/b")->is_recursive);
  EXPECT_FALSE(compile_glob("a/*/b")->is_recursive);
}

}  // namespace
}  // namespace runtime
