/*
 * Reads the system clock and formats epoch milliseconds as UTC text, with the seconds and date
 * helpers built on now_millis.
 */
#include "support/clock.hpp"

#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace support {

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_seconds() { return now_millis() / 1000; }

std::string rfc3339_utc(std::int64_t millis, bool with_millis) {
  using namespace std::chrono;
  // Floor division keeps times before 1970 on the right second.
  std::int64_t secs = millis / 1000;
  std::int64_t ms = millis % 1000;
  // For millis = -1 the split gives 0 s and -1 ms, which becomes -1 s and 999 ms:
  // 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const sys_seconds tp{seconds{secs}};
  // floor rounds down for negative times too, so tp - day is never negative.
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (with_millis) out += fmt::format(".{:03}", ms);
  out += 'Z';
  return out;
}

// The date fills the first ten characters for four-digit years.
std::string today_utc() { return rfc3339_utc(now_millis()).substr(0, 10); }

}  // namespace support
