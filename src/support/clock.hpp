#pragma once

#include <cstdint>
#include <string>

namespace support {

/// Milliseconds since the Unix epoch, from the system clock.
std::int64_t now_millis();

/// Seconds since the Unix epoch, from the system clock.
std::int64_t now_seconds();

/// RFC 3339 text in UTC for a time in milliseconds since the epoch:
/// "2026-12-12T04:46:50Z", or with milliseconds ("…50.123Z") when asked.
std::string rfc3339_utc(std::int64_t millis, bool with_millis = false);

/// Today's date in UTC as "YYYY-MM-DD".
std::string today_utc();

}  // namespace support
