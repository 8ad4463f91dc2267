#include "exec/glob_pattern.hpp"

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    auto p = compile_glob(c.pattern);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(glob_matches(*p, c.text), c.matches);
  }
}

TEST(GlobPatternTest, LiteralsAndRecursion) {
  EXPECT_EQ(glob_literal(*compile_glob("main.rs")), "main.rs");
  EXPECT_EQ(glob_literal(*compile_glob("ma?n.rs")), std::nullopt);
  EXPECT_EQ(glob_literal(*compile_glob("[m]ain.rs")), std::nullopt);
  EXPECT_TRUE(compile_glob("**")->is_recursive);
  EXPECT_TRUE(compile_glob("a/**/b")->is_recursive);
  EXPECT_FALSE(compile_glob("a/*/b")->is_recursive);
}

}  // namespace
}  // namespace runtime
