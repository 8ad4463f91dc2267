#include "api/failover.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace api {

namespace {

// Tested in this order; the first hit decides. Status numbers match anywhere,
// also inside longer numbers. Authentication, billing, bad-request and
// unserved-model failures are here too: another candidate may hold another
// credential or serve another model.
constexpr std::array<std::string_view, 28> kFailoverPhrases = {
    "retryable provider error",
    "request timed out",
    "timed out",
    "network error",
    "could not connect",
    "stream error",
    "failed after",
    "503",
    "502",
    "504",
    "429",
    "402",
    "401",
    "400",
    "unauthorized",
    "authentication_error",
    "invalid x-api-key",
    "invalid api key",
    "model not supported",
    "model_not_found",
    "invalid_request_error",
    "payment required",
    "billing",
    "insufficient credit",
    "quota exceeded",
    "rate limit",
    "provider client",
    "no credentials configured",
};

// Notices name the fixed provider word for the candidate left and the one
// switched to alike: every candidate is served by the same gateway.
constexpr std::string_view kNoticeProvider = "tarvik";

}  // namespace

bool is_retryable_failover_error_message(std::string_view text) {
  const std::string lowered = support::ascii_lower(text);
  for (const std::string_view phrase : kFailoverPhrases) {
    if (lowered.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string truncate_utf8(std::string_view text, std::size_t max_chars) {
  return support::utf8_truncate_with_ellipsis(text, max_chars);
}

FailoverNotice worker_retry_notice(const FailoverAttempt& attempt, std::string_view failure) {
  return {"retrying", fmt::format("{} retry {}/{} after {}", kNoticeProvider, attempt.attempt, attempt.max_attempts,
                                  truncate_utf8(failure, 80))};
}

FailoverNotice worker_switch_notice(const FailoverAttempt& attempt, std::string_view failure) {
  return {"failover", fmt::format("{} failed after {}/{}; switching to {} ({})", kNoticeProvider, attempt.attempt,
                                  attempt.max_attempts, kNoticeProvider, truncate_utf8(failure, 72))};
}

FailoverNotice server_retry_notice(const FailoverAttempt& attempt, std::string_view failure) {
  return {"retrying", fmt::format("provider `{}` attempt {}/{} failed: {}", kNoticeProvider, attempt.attempt,
                                  attempt.max_attempts, truncate_utf8(failure, 96))};
}

FailoverNotice server_switch_notice(const FailoverAttempt& attempt, std::string_view failure) {
  return {"retrying", fmt::format("provider `{}` failed after attempt {}/{}; switching to `{}` ({})", kNoticeProvider,
                                  attempt.attempt, attempt.max_attempts, kNoticeProvider, truncate_utf8(failure, 80))};
}

}  // namespace api
