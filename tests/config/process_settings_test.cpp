#include "config/process_settings.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(NoColorRequested, AnyNonEmptyValueTurnsColoursOff) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool requested;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"one", "1", true},
      {"zero still asks", "0", true},
      {"bytes that are not UTF-8", "\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride over;
    if (c.value) {
      over.set("NO_COLOR", *c.value);
    } else {
      over.unset("NO_COLOR");
    }
    EXPECT_EQ(no_color_requested(), c.requested);
  }
}

// The stop grace an operator or a stop test sets: whole milliseconds up to
// the bound; anything else is refused, never read as a part of it.
TEST(CommandStopGraceSetting, WholeMillisecondsUpToTheBound) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<milliseconds> grace;  // when accepted
    bool accepted;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, true},
      {"empty", "", std::nullopt, true},
      {"ten seconds", "10000", milliseconds{10000}, true},
      {"none at all", "0", milliseconds{0}, true},
      {"the bound", "600000", kLongestCommandStopGrace, true},
      {"past the bound", "600001", std::nullopt, false},
      {"far past it", "99999999999999999999", std::nullopt, false},
      {"a unit", "10s", std::nullopt, false},
      {"negative", "-5", std::nullopt, false},
      {"a space", " 500", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride over;
    if (c.value) {
      over.set("TARVIK_COMMAND_STOP_GRACE_MS", *c.value);
    } else {
      over.unset("TARVIK_COMMAND_STOP_GRACE_MS");
    }
    const auto got = command_stop_grace_setting();
    ASSERT_EQ(got.has_value(), c.accepted) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(*got, c.grace);
    } else {
      EXPECT_NE(got.error().find("TARVIK_COMMAND_STOP_GRACE_MS"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace runtime
