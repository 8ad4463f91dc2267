/*
 * Forwards JSON layout and system error text to the support helpers, and renders a clock instant
 * as decimal epoch seconds.
 */
#include "tools/dispatch_util.hpp"

#include <nlohmann/json.hpp>

#include "support/json_write.hpp"
#include "support/os_error.hpp"

namespace tools {

std::string to_pretty_json(const nlohmann::json& value) { return support::to_pretty(value); }

std::string to_pretty_json(const nlohmann::ordered_json& value) { return support::to_pretty(value); }

std::string iso8601_now() { return epoch_seconds_text(std::chrono::system_clock::now()); }

std::string epoch_seconds_text(std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // The cast cuts toward zero, so 1.9 s gives "1" and both 0.9 s and -0.9 s give "0"; larger
  // negative counts become "0" here.
  return seconds <= 0 ? std::string("0") : std::to_string(seconds);
}

std::string io_to_string(const support::IoError& error) { return error.message; }

std::string io_to_string(const std::error_code& error) { return support::os_error_text(error); }

}  // namespace tools
