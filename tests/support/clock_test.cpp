/*
 * Checks UTC text built from epoch milliseconds against fixed instants, and the live clock only by
 * a lower bound and a length.
 */
#include "support/clock.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Clock, Rfc3339FormatsUtc) {
  struct Case {
    std::int64_t millis;
    bool with_millis;
    const char* want;
  };
  // The -1 row needs rounding down: second -1 plus 999 ms, where truncation would give second 0
  // and -1 ms.
  const Case cases[] = {
      {0, false, "1970-01-01T00:00:00Z"},
      {1'700'000'000'123, false, "2023-11-14T22:13:20Z"},
      {1'700'000'000'123, true, "2023-11-14T22:13:20.123Z"},
      {951'782'400'000, false, "2000-02-29T00:00:00Z"},  // leap day
      {-1, true, "1969-12-31T23:59:59.999Z"},           // before the epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(support::rfc3339_utc(c.millis, c.with_millis), c.want);
  }
}

TEST(Clock, NowIsAfter2024) {
  // The bound is 2024-01-01T00:00:00Z in milliseconds; a clock returning seconds would fail it.
  EXPECT_GT(support::now_millis(), 1'704'067'200'000);
  EXPECT_EQ(support::today_utc().size(), 10u);
}

}  // namespace
