#include "orchestrator/user_files.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace orchestrator {
namespace {

using namespace std::chrono;

// The fraction is shown only when there is one, in the fewest of 3, 6 or 9
// digits that hold it exactly.
TEST(UserFiles, ConnectedAtTimeShowsTheShortestExactFraction) {
  const system_clock::time_point base{seconds{1781234567}};  // 2026-06-12T03:22:47Z
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2026-06-12T03:22:47+00:00"},
      {milliseconds{120}, "2026-06-12T03:22:47.120+00:00"},
      {microseconds{5}, "2026-06-12T03:22:47.000005+00:00"},
      {nanoseconds{123456789}, "2026-06-12T03:22:47.123456789+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.extra)), c.text);
  }
}

}  // namespace
}  // namespace orchestrator
