#include "config/process_settings.hpp"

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

}  // namespace
}  // namespace runtime
