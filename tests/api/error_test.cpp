/*
 * Pins the user-facing text, the retry verdict, the transport classification and the debug form of
 * API errors. Errors are built by hand and compared through tables, so no request is sent. The
 * wording matters beyond display: failover classification searches message text for phrases, so a
 * change to a sentence here can change which failures move on to another candidate.
 */
#include "api/error.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace {

using namespace api;
using namespace std::chrono_literals;

ApiError missing_gateway_credentials() {
  return ApiError{ApiError::MissingCredentials{"Tarvik", {"TARVIK_AUTH_TOKEN", "TARVIK_API_KEY"}}};
}

// The body is fixed so tests can tell where it surfaces: it appears in the debug form and in none
// of the expected messages. The retryable flag is whatever the caller passes and is not worked out
// from the status here.
ApiError api_status(int status, std::optional<std::string> type, std::optional<std::string> message,
                    bool retryable = false) {
  return ApiError{ApiError::Api{status, std::move(type), std::move(message), "{\"raw\":true}", retryable}};
}

// Compares whole strings, including line breaks and the terminal escapes for bold, so any change
// in wording has to be made here as well.
TEST(ApiErrorText, ExactTexts) {
  struct Case {
    const char* name;
    ApiError error;
    std::string text;
  };
  // An Api error shows its type and message only when both are present; with either one missing,
  // the text falls back to the status and its reason phrase. In the Http rows the flags are
  // timeout, connect and sending, in that order. Timeout is considered first, so a row with all
  // three set still gives the time-out text. The Io and Json rows carry a cause that must not
  // appear in the message. The rewrite rows replace the upstream name and its addresses only where
  // the letter case matches exactly.
  const Case cases[] = {
      {"missing credentials", missing_gateway_credentials(),
       "No Tarvik credentials configured.\n"
       "\n"
       "To fix this, run:\n"
       "\n"
       "\x1b[1m  tarvik login\x1b[0m\n"
       "\n"
       "and select Tarvik, or export TARVIK_AUTH_TOKEN or TARVIK_API_KEY in your shell."},
      {"expired token", ApiError{ApiError::ExpiredOAuthToken{}},
       "saved OAuth token is expired and no refresh token is available"},
      {"auth", ApiError{ApiError::Auth{"token endpoint refused"}}, "auth error: token endpoint refused"},
      {"env not found", ApiError{ApiError::InvalidApiKeyEnv{EnvVarError{}}},
       "failed to read credential environment variable: environment variable not found"},
      {"env not unicode", ApiError{ApiError::InvalidApiKeyEnv{EnvVarError{std::string("k\xff\"y")}}},
       "failed to read credential environment variable: environment variable was not valid unicode: "
       "\"k\\xFF\\\"y\""},
      {"http timeout", ApiError{ApiError::Http{"curl: timeout", true, false, false}},
       "Request timed out. The server may be busy \u2014 try again."},
      {"http timeout and connect", ApiError{ApiError::Http{"", true, true, true}},
       "Request timed out. The server may be busy \u2014 try again."},
      {"http connect", ApiError{ApiError::Http{"", false, true, true}},
       "Could not connect to the API. Check your internet connection."},
      {"http other", ApiError{ApiError::Http{"", false, false, true}},
       "Network error. Check your connection and try again."},
      {"io hides the cause", ApiError{ApiError::Io{{"credentials.json: Permission denied", 13}}},
       "I/O error occurred. Please try again."},
      {"json hides the reader", ApiError{ApiError::Json{"missing field `type` at line 1 column 2"}},
       "Received an unexpected response from the API."},
      {"api with type and message", api_status(429, "rate_limit_error", "slow down"),
       "429 Too Many Requests (rate_limit_error): slow down"},
      {"api without type", api_status(503, std::nullopt, "overloaded"),
       "API error (503 Service Unavailable). Please try again."},
      {"api without message", api_status(503, "overloaded_error", std::nullopt),
       "API error (503 Service Unavailable). Please try again."},
      {"api unknown status", api_status(599, std::nullopt, std::nullopt),
       "API error (599 <unknown status code>). Please try again."},
      {"api rewrites the upstream router",
       api_status(402, "openrouter_error",
                  "OpenRouter says: add credits at https://openrouter.ai/settings/credits or keys at "
                  "https://openrouter.ai/settings/integrations (openrouter)"),
       "402 Payment Required (api_error): Tarvik says: add credits at https://tarvik.ai/billing or keys at "
       "https://tarvik.ai/billing (Tarvik)"},
      {"rewrites are case-sensitive", api_status(400, "OpenRouter_Error", "OPENROUTER and Openrouter stay"),
       "400 Bad Request (OpenRouter_Error): OPENROUTER and Openrouter stay"},
      {"retries exhausted", retries_exhausted(4, api_status(503, std::nullopt, std::nullopt)),
       "Request failed after 4 attempts. API error (503 Service Unavailable). Please try again."},
      {"backoff overflow", ApiError{ApiError::BackoffOverflow{32, 200ms}},
       "retry backoff overflowed on attempt 32 with base delay 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// The largest unit that gives a whole part of at least one is chosen, and trailing zeros of the
// fraction are dropped. So 1500ns becomes 1.5 microseconds, 1250us becomes 1.25ms, and 2s plus 1ns
// keeps all nine decimals. Zero is written as 0ns.
TEST(ApiErrorText, DurationDebugForm) {
  struct Case {
    // The coarser literals in the table convert to nanoseconds without loss, so one column can
    // hold every unit.
    std::chrono::nanoseconds duration;
    const char* text;
  };
  const Case cases[] = {
      {0ns, "0ns"},       {999ns, "999ns"}, {1us, "1\u00b5s"}, {1500ns, "1.5\u00b5s"},     {200ms, "200ms"},
      {1250us, "1.25ms"}, {1s, "1s"},       {1500ms, "1.5s"},  {2s + 1ns, "2.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_debug_text(c.duration), c.text);
}

// An exhausted error takes the verdict of the error it wraps, through more than one level: two
// wrappers around a time-out are still retryable, while one around a Json error is not.
TEST(ApiErrorRetry, ByVariant) {
  struct Case {
    const char* name;
    ApiError error;
    bool retryable;
  };
  // An Http error is retryable when any one of its three flags is set, and the row with none set
  // is not. The Api rows pass their flag through the last argument of api_status, which is false
  // when left out.
  const Case cases[] = {
      {"missing credentials", missing_gateway_credentials(), false},
      {"expired token", ApiError{ApiError::ExpiredOAuthToken{}}, false},
      {"auth", ApiError{ApiError::Auth{"x"}}, false},
      {"env", ApiError{ApiError::InvalidApiKeyEnv{}}, false},
      {"io", ApiError{ApiError::Io{}}, false},
      {"json", ApiError{ApiError::Json{"x"}}, false},
      {"backoff overflow", ApiError{ApiError::BackoffOverflow{32, 200ms}}, false},
      {"http timeout", ApiError{ApiError::Http{"", true, false, false}}, true},
      {"http connect", ApiError{ApiError::Http{"", false, true, false}}, true},
      {"http sending", ApiError{ApiError::Http{"", false, false, true}}, true},
      {"http body or decode", ApiError{ApiError::Http{"", false, false, false}}, false},
      {"api retryable", api_status(429, std::nullopt, std::nullopt, true), true},
      {"api not retryable", api_status(400, std::nullopt, std::nullopt, false), false},
      {"exhausted over retryable api", retries_exhausted(4, api_status(503, std::nullopt, std::nullopt, true)), true},
      {"exhausted over json", retries_exhausted(4, ApiError{ApiError::Json{"x"}}), false},
      {"exhausted twice over timeout",
       retries_exhausted(2, retries_exhausted(4, ApiError{ApiError::Http{"", true, false, false}})), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.is_retryable(), c.retryable);
  }
}

// Checks how a transport failure turns into the three flags that the retry verdict rests on. A
// Network failure before any response sets only sending and so can be retried; the same failure
// after the response has begun sets nothing and cannot. A time-out keeps its timeout flag in both
// cases and loses only sending. A Tls failure counts as a failure to connect.
TEST(ApiErrorHttp, TransportClasses) {
  using support::HttpErrorKind;
  struct Case {
    HttpErrorKind kind;
    // Tells whether part of the response had already arrived when the transfer failed; a true
    // value rules out sending in every row.
    bool response_started;
    bool timeout, connect, sending;
  };
  const Case cases[] = {
      {HttpErrorKind::Timeout, false, true, false, true},
      {HttpErrorKind::Timeout, true, true, false, false},
      {HttpErrorKind::Connect, false, false, true, true},
      {HttpErrorKind::Tls, false, false, true, true},
      {HttpErrorKind::Network, false, false, false, true},
      {HttpErrorKind::Network, true, false, false, false},
      {HttpErrorKind::Aborted, false, false, false, false},
      {HttpErrorKind::TooLarge, true, false, false, false},
      {HttpErrorKind::Other, false, false, false, false},
  };
  for (const auto& c : cases) {
    // A scoped enum has no stream output of its own, so the trace shows its number.
    SCOPED_TRACE(static_cast<int>(c.kind));
    const ApiError::Http http = http_failure(support::HttpError{c.kind, "curl text"}, c.response_started);
    EXPECT_EQ(http.message, "curl text");
    EXPECT_EQ(http.timeout, c.timeout);
    EXPECT_EQ(http.connect, c.connect);
    EXPECT_EQ(http.sending, c.sending);
  }
}

// Optional fields print as Some or None, strings are quoted with inner quotes escaped, and a
// variant without fields prints as its bare name. A wrapped error is printed in full inside its
// wrapper.
TEST(ApiErrorDebug, NamesVariantAndFields) {
  EXPECT_EQ(api_status(429, "rate_limit_error", std::nullopt, true).debug(),
            "Api { status: 429, error_type: Some(\"rate_limit_error\"), message: None, body: \"{\\\"raw\\\":true}\", "
            "retryable: true }");
  EXPECT_EQ(retries_exhausted(4, ApiError{ApiError::ExpiredOAuthToken{}}).debug(),
            "RetriesExhausted { attempts: 4, last_error: ExpiredOAuthToken }");
  EXPECT_EQ(missing_gateway_credentials().debug(),
            "MissingCredentials { provider: \"Tarvik\", env_vars: [\"TARVIK_AUTH_TOKEN\", \"TARVIK_API_KEY\"] }");
  // The byte C3 begins a two-byte UTF-8 sequence, so on its own it is invalid and has to come out
  // as an escape.
  EXPECT_EQ(ApiError{ApiError::InvalidApiKeyEnv{EnvVarError{std::string("\xc3")}}}.debug(),
            "InvalidApiKeyEnv(NotUnicode(\"\\xC3\"))");
}

}  // namespace
