/*
 * Checks reading, writing, bulk filling and listing of environment variables. The reads differ in
 * strictness over one stored value: the raw read returns its bytes, while the text, non-empty and
 * switch reads each turn some values away. Variables outlive the test that sets them, so tests
 * clear what they set.
 */
#include "support/env.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Env, TextReadTreatsInvalidUtf8AsUnset) {
  // The byte 0xFF cannot occur in UTF-8, so the text read finds nothing while the raw read still
  // returns both bytes.
  ASSERT_TRUE(set_env("TARVIK_TEST_ENV_BAD", "a\xFF"));
  EXPECT_FALSE(env_text("TARVIK_TEST_ENV_BAD"));
  EXPECT_EQ(env_raw("TARVIK_TEST_ENV_BAD"), std::optional<std::string>("a\xFF"));
  unset_env("TARVIK_TEST_ENV_BAD");
  EXPECT_FALSE(env_raw("TARVIK_TEST_ENV_BAD"));
}

TEST(Env, EmptyIsSetButNotNonEmpty) {
  ASSERT_TRUE(set_env("TARVIK_TEST_ENV_EMPTY", ""));
  EXPECT_EQ(env_text("TARVIK_TEST_ENV_EMPTY"), std::optional<std::string>(""));
  EXPECT_FALSE(env_non_empty("TARVIK_TEST_ENV_EMPTY"));
  unset_env("TARVIK_TEST_ENV_EMPTY");
}

TEST(Env, SwitchWords) {
  struct Case { const char* value; bool on; };
  // Letter case is ignored, but the whole word must match: " 1" is not trimmed and "y" is no short
  // form.
  const Case cases[] = {{"1", true},   {"true", true}, {"TRUE", true}, {"Yes", true},
                        {"on", true},  {"0", false},   {"false", false}, {"", false},
                        {"y", false},  {" 1", false},  {"enabled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_switch_on(c.value), c.on);
    set_env("TARVIK_TEST_ENV_SWITCH", c.value);
    EXPECT_EQ(env_switch("TARVIK_TEST_ENV_SWITCH"), c.on);
  }
  unset_env("TARVIK_TEST_ENV_SWITCH");
  EXPECT_FALSE(env_switch("TARVIK_TEST_ENV_SWITCH"));
}

TEST(Env, RejectsMalformedNames) {
  EXPECT_FALSE(set_env("", "x"));
  // An entry is stored as name=value, so this one would read back as A holding "B=x".
  EXPECT_FALSE(set_env("A=B", "x"));
  EXPECT_FALSE(env_raw("A=B"));
}

TEST(Env, FillSetsOnlyVariablesWithoutAValueFirstEntryFirst) {
  const std::string A = "TARVIK_TEST_FILL_A", B = "TARVIK_TEST_FILL_B", C = "TARVIK_TEST_FILL_C";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // of A
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<std::string> after;   // of A
    // Counts entries set, not variables: {A, ""} then {A, "two"} gives 2, because the empty value
    // is stored first and then replaced.
    std::size_t count;
  };
  const Case cases[] = {
      {"unset is set", std::nullopt, {{A, "new"}}, "new", 1},
      {"a value wins", "mine", {{A, "new"}}, "mine", 0},
      {"blanks are a value", " ", {{A, "new"}}, " ", 0},
      {"empty is replaced", "", {{A, "new"}}, "new", 1},
      {"not UTF-8 is replaced", "\xFF", {{A, "new"}}, "new", 1},
      {"first entry wins", std::nullopt, {{A, "one"}, {A, "two"}}, "one", 1},
      {"an empty entry is replaced by a later one", std::nullopt, {{A, ""}, {A, "two"}}, "two", 2},
      {"refused names and values are skipped", std::nullopt, {{"", "x"}, {"A=B", "x"}, {A, std::string("a\0b", 3)}, {A, "ok"}},
       "ok", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves A with a value, so each case must set or clear it first.
    if (c.before) set_env(A, *c.before);
    else unset_env(A);
    EXPECT_EQ(fill_env(c.entries), c.count);
    EXPECT_EQ(env_raw(A), c.after);
  }
  // Changes made after a fill, by either path, are seen by both.
  unset_env(A);
  EXPECT_EQ(fill_env({{B, "b"}, {C, "c"}}), 2u);
  EXPECT_TRUE(set_env(B, "b2"));
  unset_env(C);
  EXPECT_EQ(env_raw(B), "b2");
  EXPECT_FALSE(env_raw(C));
  // C was cleared after the first fill, so it counts as missing again.
  EXPECT_EQ(fill_env({{C, "c2"}}), 1u);
  EXPECT_EQ(env_raw(C), "c2");
  for (const auto& name : {A, B, C}) unset_env(name);
}

TEST(Env, SnapshotSeesChanges) {
  // The value holds "=" itself, so the snapshot must split the entry at the first one only.
  set_env("TARVIK_TEST_ENV_SNAP", "v=1");
  bool found = false;
  for (const auto& [name, value] : env_snapshot()) {
    if (name == "TARVIK_TEST_ENV_SNAP") found = value == "v=1";
  }
  EXPECT_TRUE(found);
  unset_env("TARVIK_TEST_ENV_SNAP");
}

}  // namespace
}  // namespace support
