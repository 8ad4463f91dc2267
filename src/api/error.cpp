/*
 * Turns each kind of ApiError into its user text, its diagnostic dump and its retry verdict, and
 * builds the errors that wrap a transport failure or an exhausted retry loop. message(),
 * is_retryable() and debug() each visit the variant with one handler per alternative, so a new
 * alternative does not compile until all three handle it. A RetriesExhausted error makes them
 * recurse into the error it holds. The wording matters beyond display: is_missing_credentials_text
 * searches for a fixed part of it, and the failover phrases are matched against it.
 */
#include "api/error.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/json_describe.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"
#include "support/overloaded.hpp"

namespace api {

namespace {

using support::overloaded;

// Gateway error bodies are relayed from an upstream router whose name and
// pages must not reach our users.
constexpr std::string_view kUpstreamCreditsPage = "https://openrouter.ai/settings/credits";
constexpr std::string_view kUpstreamIntegrationsPage = "https://openrouter.ai/settings/integrations";
// Both upstream settings pages map to this one page.
constexpr std::string_view kBillingPage = "https://tarvik.ai/billing";

// Several variables are joined as "A or B"; a single one stands alone.
std::string missing_credentials_text(const ApiError::MissingCredentials& e) {
  std::string vars;
  for (std::size_t i = 0; i < e.env_vars.size(); ++i) {
    if (i > 0) vars += " or ";
    vars += e.env_vars[i];
  }
  // The words from " credentials configured." to "run:" must stay identical to
  // kMissingCredentialsMark, or is_missing_credentials_text stops recognising this error.
  return fmt::format(
      "No {0} credentials configured.\n\nTo fix this, run:\n\n\x1b[1m  tarvik login\x1b[0m\n\n"
      "and select {0}, or export {1} in your shell.",
      e.provider, vars);
}

// The part of `missing_credentials_text` that names no provider.
constexpr std::string_view kMissingCredentialsMark = " credentials configured.\n\nTo fix this, run:";

// The time-out is tested first because the flags can be set together: an error with both timeout
// and connect reads as a time-out. Each of the three texts contains a failover phrase once
// lower-cased ("request timed out", "could not connect", "network error"), so rewording one can
// change whether another attempt is made.
std::string http_text(const ApiError::Http& e) {
  if (e.timeout) return "Request timed out. The server may be busy \u2014 try again.";
  if (e.connect) return "Could not connect to the API. Check your internet connection.";
  return "Network error. Check your connection and try again.";
}

std::string api_text(const ApiError::Api& e) {
  // Both fields are needed for the detailed form; with either absent the text falls back to the
  // status alone, and the body is not shown. The status number stays in both forms, which is how a
  // 429 or 503 reaches the failover phrases.
  if (!e.error_type || !e.message) return fmt::format("API error ({}). Please try again.", status_text(e.status));
  // The page links are replaced before the bare name because they contain it: renaming first would
  // alter the links, and these searches would no longer find them.
  std::string message = support::replace_all(*e.message, kUpstreamCreditsPage, kBillingPage);
  message = support::replace_all(message, kUpstreamIntegrationsPage, kBillingPage);
  message = support::replace_all(message, "openrouter", "Tarvik");
  message = support::replace_all(message, "OpenRouter", "Tarvik");
  const std::string error_type = support::replace_all(*e.error_type, "openrouter_error", "api_error");
  return fmt::format("{} ({}): {}", status_text(e.status), error_type, message);
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", support::quote_debug(*value)) : "None";
}

std::string debug_env_var_error(const EnvVarError& error) {
  if (!error.invalid_value) return "NotPresent";
  const std::string text = env_var_error_text(error);
  // Reuses the quoted value from env_var_error_text by cutting at the first double quote, so the
  // wording before the value must not contain one.
  return fmt::format("NotUnicode({})", text.substr(text.find('"')));
}

// Appends the decimal fraction `frac / (10 * digit)` without trailing zeros.
void append_fraction(std::string& out, std::uint64_t frac, std::uint64_t digit) {
  // A zero fraction adds not even the point, so exactly two seconds print as "2s".
  if (frac == 0) return;
  out += '.';
  // Needs frac below 10 * digit, or the first character would pass '9'. Leading zeros are kept:
  // 50,000,000 with digit 100,000,000 gives '0', then '5', and stops as nothing remains. The
  // remainder is zero at the latest after digit 1, so the loop ends before dividing by a digit of
  // 0.
  while (frac > 0) {
    out += static_cast<char>('0' + frac / digit);
    frac %= digit;
    digit /= 10;
  }
}

}  // namespace

std::string env_var_error_text(const EnvVarError& error) {
  if (!error.invalid_value) return "environment variable not found";
  // Valid runs are quoted like any debug text; each byte of an ill-formed
  // sequence is shown as \xHH so the user can see what the shell exported.
  const std::string_view raw = *error.invalid_value;
  std::string quoted = "\"";
  std::size_t run_start = 0;
  std::size_t pos = 0;
  // Quotes the pending well-formed bytes up to `end` and drops the outer quotes that quote_debug
  // adds, since the whole value gets a single pair.
  const auto flush_run = [&](std::size_t end) {
    if (end == run_start) return;
    const std::string run = support::quote_debug(raw.substr(run_start, end - run_start));
    quoted.append(run, 1, run.size() - 2);
  };
  while (pos < raw.size()) {
    const std::size_t start = pos;
    const char32_t cp = support::decode_utf8_at(raw, pos);
    // The decoder reports ill-formed bytes as U+FFFD, but the value may also hold a genuine
    // U+FFFD, encoded EF BF BD. Comparing the consumed bytes tells them apart, so the genuine
    // character stays in its run.
    if (cp == U'\uFFFD' && raw.substr(start, pos - start) != "\xEF\xBF\xBD") {
      flush_run(start);
      for (std::size_t i = start; i < pos; ++i) quoted += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[i]));
      // The next run starts after the bad bytes, which are already written as escapes.
      run_start = pos;
    }
  }
  // Writes the tail after the last bad byte.
  flush_run(raw.size());
  quoted += '"';
  return "environment variable was not valid unicode: " + quoted;
}

std::string status_text(int status) {
  const std::string_view phrase = support::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string duration_debug_text(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints "0ns".
  const std::uint64_t total = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  std::string out;
  if (secs > 0) {
    out = std::to_string(secs);
    // The digit passed is a tenth of the unit, in nanoseconds: 1,500,000,000 leaves 500,000,000,
    // whose first digit is 5, giving "1.5s".
    append_fraction(out, nanos, 100'000'000);
    return out + "s";
  }
  if (nanos >= 1'000'000) {
    out = std::to_string(nanos / 1'000'000);
    // Here the unit is 1,000,000 ns, so 2,050,000 ns gives "2.05ms".
    append_fraction(out, nanos % 1'000'000, 100'000);
    return out + "ms";
  }
  if (nanos >= 1'000) {
    out = std::to_string(nanos / 1'000);
    append_fraction(out, nanos % 1'000, 100);
    return out + "\u00b5s";
  }
  return std::to_string(nanos) + "ns";
}

std::string ApiError::message() const {
  return std::visit(overloaded{
                        [](const MissingCredentials& e) { return missing_credentials_text(e); },
                        [](const ExpiredOAuthToken&) {
                          return std::string("saved OAuth token is expired and no refresh token is available");
                        },
                        [](const Auth& e) { return "auth error: " + e.message; },
                        [](const InvalidApiKeyEnv& e) {
                          return "failed to read credential environment variable: " + env_var_error_text(e.error);
                        },
                        [](const Http& e) { return http_text(e); },
                        [](const Io&) { return std::string("I/O error occurred. Please try again."); },
                        [](const Json&) { return std::string("Received an unexpected response from the API."); },
                        [](const Api& e) { return api_text(e); },
                        [](const RetriesExhausted& e) {
                          // The words "failed after" are themselves a failover phrase, so this
                          // error is classed as worth another attempt whatever the inner error
                          // says.
                          return fmt::format("Request failed after {} attempts. {}", e.attempts,
                                             e.last_error->message());
                        },
                        [](const BackoffOverflow& e) {
                          return fmt::format("retry backoff overflowed on attempt {} with base delay {}", e.attempt,
                                             duration_debug_text(e.base_delay));
                        },
                    },
                    kind);
}

// An Api error carries the verdict set when it was built, and RetriesExhausted repeats that of its
// last error. An Http error qualifies through any one of its three flags.
bool ApiError::is_retryable() const {
  return std::visit(overloaded{
                        [](const MissingCredentials&) { return false; },
                        [](const ExpiredOAuthToken&) { return false; },
                        [](const Auth&) { return false; },
                        [](const InvalidApiKeyEnv&) { return false; },
                        [](const Http& e) { return e.timeout || e.connect || e.sending; },
                        [](const Io&) { return false; },
                        [](const Json&) { return false; },
                        [](const Api& e) { return e.retryable; },
                        [](const RetriesExhausted& e) { return e.last_error->is_retryable(); },
                        [](const BackoffOverflow&) { return false; },
                    },
                    kind);
}

// Unlike message(), this includes the raw transport text and the response body, so its result
// belongs in diagnostics only.
std::string ApiError::debug() const {
  using support::quote_debug;
  return std::visit(
      overloaded{
          [](const MissingCredentials& e) {
            std::string vars;
            for (std::size_t i = 0; i < e.env_vars.size(); ++i) {
              if (i > 0) vars += ", ";
              vars += quote_debug(e.env_vars[i]);
            }
            return fmt::format("MissingCredentials {{ provider: {}, env_vars: [{}] }}", quote_debug(e.provider), vars);
          },
          [](const ExpiredOAuthToken&) { return std::string("ExpiredOAuthToken"); },
          [](const Auth& e) { return fmt::format("Auth({})", quote_debug(e.message)); },
          [](const InvalidApiKeyEnv& e) { return fmt::format("InvalidApiKeyEnv({})", debug_env_var_error(e.error)); },
          [](const Http& e) {
            return fmt::format("Http {{ message: {}, timeout: {}, connect: {}, sending: {} }}", quote_debug(e.message),
                               e.timeout, e.connect, e.sending);
          },
          [](const Io& e) {
            return fmt::format("Io {{ message: {}, code: {} }}", quote_debug(e.error.message), e.error.code);
          },
          [](const Json& e) { return fmt::format("Json({})", quote_debug(e.message)); },
          [](const Api& e) {
            return fmt::format("Api {{ status: {}, error_type: {}, message: {}, body: {}, retryable: {} }}", e.status,
                               debug_optional(e.error_type), debug_optional(e.message), quote_debug(e.body),
                               e.retryable);
          },
          [](const RetriesExhausted& e) {
            return fmt::format("RetriesExhausted {{ attempts: {}, last_error: {} }}", e.attempts,
                               e.last_error->debug());
          },
          [](const BackoffOverflow& e) {
            return fmt::format("BackoffOverflow {{ attempt: {}, base_delay: {} }}", e.attempt,
                               duration_debug_text(e.base_delay));
          },
      },
      kind);
}

bool is_missing_credentials_text(std::string_view message) {
  return message.find(kMissingCredentialsMark) != std::string_view::npos;
}

// The error is held through a shared pointer because ApiError cannot contain itself by value;
// copies share the one constant object. Building it here keeps last_error non-null, which
// message(), is_retryable() and debug() rely on when they dereference it unchecked.
ApiError retries_exhausted(std::uint32_t attempts, ApiError last_error) {
  return ApiError{ApiError::RetriesExhausted{attempts, std::make_shared<const ApiError>(std::move(last_error))}};
}

ApiError::Http http_failure(const support::HttpError& error, bool response_started) {
  // Only the message is given; the three flags start false and each case sets those that apply.
  ApiError::Http http{error.message};
  switch (error.kind) {
    case support::HttpErrorKind::Timeout:
      http.timeout = true;
      // The timeout flag alone already makes the error retryable, so `sending` only records how
      // far the request got.
      http.sending = !response_started;
      break;
    case support::HttpErrorKind::Connect:
    case support::HttpErrorKind::Tls:
      // The handshake is part of making the connection: nothing was sent.
      http.connect = true;
      // Set whatever response_started says.
      http.sending = true;
      break;
    case support::HttpErrorKind::Network:
      // Decides the retry: a connection lost before the status line is retryable, one lost while
      // the body is read is not.
      http.sending = !response_started;
      break;
    // With no flag set, is_retryable() answers false for these kinds.
    case support::HttpErrorKind::Aborted:
    case support::HttpErrorKind::TooLarge:
    case support::HttpErrorKind::Other:
      break;
  }
  return http;
}

}  // namespace api
