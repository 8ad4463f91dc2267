#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/files.hpp"

namespace support {
struct HttpError;
}

// The one error type of the model provider client. Its display text is shown
// to users and stored as a turn's error, and the failover loop classifies a
// failed attempt by searching that text, so every text here is interface.
namespace api {

/// Why a credential environment variable could not be used.
struct EnvVarError {
  /// The raw value when it was set but not valid UTF-8; none when unset.
  std::optional<std::string> invalid_value;
};

/// "environment variable not found", or "environment variable was not valid
/// unicode: " and the value in quotes with its bad bytes as \xHH.
std::string env_var_error_text(const EnvVarError& error);

struct ApiError {
  /// No credential was found. `provider` and `env_vars` are static texts.
  struct MissingCredentials {
    std::string_view provider;
    std::vector<std::string_view> env_vars;
  };
  /// The saved OAuth token has expired and no refresh token is saved.
  struct ExpiredOAuthToken {};
  /// An authentication or configuration refusal with its own message.
  struct Auth {
    std::string message;
  };
  struct InvalidApiKeyEnv {
    EnvVarError error;
  };
  /// A transport failure, reduced to the classes that the text and the retry
  /// decision depend on. The flags are independent: a connect time-out is
  /// both a time-out and a failure to connect.
  struct Http {
    std::string message;  // the HTTP client's own text, never displayed
    bool timeout = false;
    bool connect = false;
    bool sending = false;  // failed while sending the request, before any answer
  };
  struct Io {
    support::IoError error;
  };
  /// A JSON text did not read as the expected record.
  struct Json {
    std::string message;  // the reader's text, never displayed
  };
  /// The gateway or its token endpoint answered outside 200..=299.
  struct Api {
    int status = 0;
    std::optional<std::string> error_type;
    std::optional<std::string> message;
    std::string body;  // for diagnostics; never displayed
    bool retryable = false;
  };
  struct RetriesExhausted {
    std::uint32_t attempts = 0;
    std::shared_ptr<const ApiError> last_error;  // never null
  };
  /// The exponent of the retry delay would pass 31.
  struct BackoffOverflow {
    std::uint32_t attempt = 0;
    std::chrono::nanoseconds base_delay{0};
  };

  using Kind = std::variant<MissingCredentials, ExpiredOAuthToken, Auth, InvalidApiKeyEnv, Http, Io, Json, Api,
                            RetriesExhausted, BackoffOverflow>;
  Kind kind;

  /// The display text shown to the user.
  std::string message() const;
  /// Whether the gateway's retry loop may try the request again.
  bool is_retryable() const;
  /// The variant name and its fields by name, for diagnostics.
  std::string debug() const;
};

/// Whether `message` carries the text of a MissingCredentials error, however
/// a caller wrapped it: what start-up answers with its sign-in advice, and
/// nothing else is.
bool is_missing_credentials_text(std::string_view message);

/// A RetriesExhausted error wrapping `last_error`.
ApiError retries_exhausted(std::uint32_t attempts, ApiError last_error);

/// The Http error for a failure of the HTTP client. `response_started` tells
/// whether the status line had arrived: a broken connection before it counts
/// as a failure while sending the request, after it as a body failure.
ApiError::Http http_failure(const support::HttpError& error, bool response_started);

/// "429 Too Many Requests"; a code without a standard reason phrase prints
/// "<unknown status code>" as its phrase.
std::string status_text(int status);

/// A duration as the provider's messages print one: the largest unit that
/// keeps an integer part (s, ms, µs, ns) and the exact fraction without
/// trailing zeros, as in "200ms", "1.5s", "0ns".
std::string duration_debug_text(std::chrono::nanoseconds duration);

}  // namespace api
