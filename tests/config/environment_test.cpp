/*
 * Checks environment reads that pass through EnvOverride, a layer laid over the process
 * environment for the length of a scope. The readers ask the innermost override first, then outer
 * ones, then the process. The functions in support:: see the process alone, and the tests use them
 * to show that an override does not write through. EnvScope prepares the process side. The readers
 * differ in what they take for unset: empty text, blanks or bytes that are not UTF-8.
 */
#include "config/environment.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "env_scope.hpp"
#include "support/env.hpp"

namespace runtime {
namespace {

constexpr const char* kName = "TARVIK_ENVIRONMENT_TEST";
constexpr const char* kOther = "TARVIK_ENVIRONMENT_TEST_OTHER";

// Looks a name up in the merged snapshot and checks that it occurs at most once. A snapshot that
// listed the override beside the process value would fail here, whichever came first.
std::optional<std::string> in_snapshot(std::string_view name) {
  std::optional<std::string> found;
  int times = 0;
  for (const auto& [n, v] : env_snapshot()) {
    if (n == name) {
      found = v;
      ++times;
    }
  }
  EXPECT_LE(times, 1) << name;
  return found;
}

TEST(EnvOverride, ReadsSeeTheOverrideUntilTheScopeEnds) {
  testing_support::EnvScope process;
  process.set(kName, "process").unset(kOther);
  {
    EnvOverride over;
    over.set(kName, "override").set(kOther, "");
    EXPECT_EQ(env_text(kName), "override");
    EXPECT_EQ(env_raw(kOther), "");
    // The same empty override is a value to env_raw but none to env_non_empty.
    EXPECT_EQ(env_non_empty(kOther), std::nullopt);
    EXPECT_EQ(in_snapshot(kName), "override");
    EXPECT_EQ(in_snapshot(kOther), "");
    // The process environment itself is left alone.
    EXPECT_EQ(support::env_raw(kName), "process");
    {
      EnvOverride inner;
      // Unsetting in an inner scope hides the outer override and the process value alike; reads do
      // not fall through to either.
      inner.unset(kName).set(kOther, "\xFF");
      EXPECT_EQ(env_raw(kName), std::nullopt);
      EXPECT_EQ(in_snapshot(kName), std::nullopt);
      EXPECT_EQ(env_raw(kOther), "\xFF");
      EXPECT_EQ(env_text(kOther), std::nullopt);  // not UTF-8: unset as text
    }
    EXPECT_EQ(env_text(kName), "override");
    EXPECT_EQ(env_raw(kOther), "");
  }
  EXPECT_EQ(env_text(kName), "process");
  EXPECT_EQ(env_raw(kOther), std::nullopt);
  EXPECT_EQ(in_snapshot(kName), "process");
}

TEST(EnvOverride, SwitchWords) {
  struct Case {
    const char* value;
    bool on;
  };
  // Case does not matter but blanks do: " yes" is off because env_switch does not trim. Its
  // trimmed counterpart, tested below, accepts " TRUE ".
  const Case cases[] = {{"1", true}, {"TRUE", true}, {"on", true}, {"0", false}, {"", false}, {" yes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EnvOverride over;
    over.set(kName, c.value);
    EXPECT_EQ(env_switch(kName), c.on);
  }
}

TEST(EnvReadersTest, TrimmedValuesAndSwitchWords) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> value;
    bool truthy;
  };
  // Trimming covers Unicode white space such as U+3000, and whatever is empty afterwards counts as
  // unset. Only fixed words switch on, so "enabled" is a value but not a true one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {" \t\u3000", std::nullopt, false},
      {"\xff", std::nullopt, false},
      {" x y ", "x y", false},
      {"1", "1", true},
      {" TRUE ", "TRUE", true},
      {"Yes", "Yes", true},
      {"on\n", "on", true},
      {"0", "0", false},
      {"enabled", "enabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    testing_support::EnvScope env;
    if (c.raw) env.set("TARVIK_ENV_READER_TEST", *c.raw);
    else env.unset("TARVIK_ENV_READER_TEST");
    EXPECT_EQ(env_trimmed("TARVIK_ENV_READER_TEST"), c.value);
    EXPECT_EQ(env_trimmed_switch("TARVIK_ENV_READER_TEST"), c.truthy);
  }
}

TEST(EnvOverride, HomeIsHomeElseUserProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> home, profile;
    std::optional<std::string> text, raw;
  };
  // HOME decides as soon as it is set, even to nothing. The two forms part only when it is not
  // UTF-8: as text it counts as unset and the profile is used, while the raw form returns its
  // bytes.
  const Case cases[] = {
      {"home first", "/h", "/p", "/h", "/h"},
      {"profile without home", std::nullopt, "/p", "/p", "/p"},
      {"an empty home counts", "", "/p", "", ""},
      {"a home that is not UTF-8 is unset as text", "/h\xFF", "/p", "/p", "/h\xFF"},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride over;
    if (c.home) over.set("HOME", *c.home);
    else over.unset("HOME");
    if (c.profile) over.set("USERPROFILE", *c.profile);
    else over.unset("USERPROFILE");
    EXPECT_EQ(home_dir(EnvForm::Text), c.text);
    EXPECT_EQ(home_dir(EnvForm::Raw), c.raw);
  }
}

TEST(EnvOverride, FillTakesAnOverriddenValueAsHeld) {
  testing_support::EnvScope process;
  process.unset(kName).unset(kOther);
  EnvOverride over;
  over.set(kName, "held").set(kOther, "");
  // Whether a name is held is judged through the override, but the value is written to the
  // process. "held" therefore blocks its name, the empty override does not, and the count is 1.
  EXPECT_EQ(fill_env({{kName, "filled"}, {kOther, "filled"}}), 1u);
  EXPECT_EQ(support::env_raw(kName), std::nullopt);
  EXPECT_EQ(support::env_raw(kOther), "filled");
}

}  // namespace
}  // namespace runtime
