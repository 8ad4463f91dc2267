#include "engine/loop_detection.hpp"

#include <gtest/gtest.h>

namespace runtime::loop_detection {
namespace {

TEST(LoopDetection, FifthIdenticalCallTrips) {
  LoopDetectionService guard;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(guard.check_tool_call("bash", R"({"command":"ls"})").stop());
  }
  const LoopCheck fifth = guard.check_tool_call("bash", R"({"command":"ls"})");
  ASSERT_TRUE(fifth.stop());
  EXPECT_EQ(fifth.detections, 1u);
  EXPECT_EQ(fifth.message, "Repeated tool call: bash (5 identical calls in a row)");
  EXPECT_EQ(loop_error_text(fifth),
            "Loop detected — aborting to prevent infinite execution. Repeated tool call: bash (5 identical calls "
            "in a row)");

  // Tripped for good: another tool gets the same refusal.
  const LoopCheck later = guard.check_tool_call("read_file", "{}");
  EXPECT_TRUE(later.stop());
  EXPECT_EQ(later.message, fifth.message);
  EXPECT_EQ(later.detections, 1u);
}

TEST(LoopDetection, OnlyConsecutiveIdenticalCallsCount) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> calls;
    bool last_stops;
  };
  const Case cases[] = {
      {"A A B A A A A", {{"t", "a"}, {"t", "a"}, {"t", "b"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}}, false},
      {"one extra space", {{"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a "}}, false},
      {"same input, other tool", {{"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"u", "a"}}, false},
      // Calls are compared by their "name:input" key.
      {"same key, split differently", {{"t", "a:b"}, {"t", "a:b"}, {"t", "a:b"}, {"t", "a:b"}, {"t:a", "b"}}, true},
      {"five in a row", {{"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopDetectionService guard;
    LoopCheck check;
    for (const auto& [tool, input] : c.calls) check = guard.check_tool_call(tool, input);
    EXPECT_EQ(check.stop(), c.last_stops);
  }
}

TEST(LoopDetection, HashIsFnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(LoopDetection, MissingMessageHasAFallbackText) {
  EXPECT_EQ(loop_error_text(LoopCheck{std::nullopt, 1}),
            "Loop detected — aborting to prevent infinite execution. Infinite loop detected");
}

}  // namespace
}  // namespace runtime::loop_detection
