#pragma once

#include <string>
#include <string_view>

namespace support {

/// The registered reason phrase for an HTTP status code ("Not Found" for
/// 404); empty when the code has none.
std::string_view reason_phrase(int status);

/// The status as it reads in messages: "404 Not Found", or just the number
/// ("599") when the code has no registered phrase.
std::string status_line_text(int status);

}  // namespace support
