#include "support/env.hpp"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Env, TextReadTreatsInvalidUtf8AsUnset) {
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
  EXPECT_FALSE(set_env("A=B", "x"));
  EXPECT_FALSE(env_raw("A=B"));
}

TEST(Env, SnapshotSeesChanges) {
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
