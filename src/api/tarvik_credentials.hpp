#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "api/error.hpp"
#include "support/http_client.hpp"
#include "support/json_decode.hpp"

// The credential the gateway client sends, and where it comes from: the
// TARVIK_API_KEY / TARVIK_AUTH_TOKEN variables, else the OAuth token set of
// the saved login. Nothing here is cached; every call reads the environment,
// the credential store and the clock anew.
namespace api {

/// The gateway's base URL when the environment names none.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.tarvik.dev/api";

struct AuthSource {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct ApiKey {
    std::string key;
    friend bool operator==(const ApiKey&, const ApiKey&) = default;
  };
  struct BearerToken {
    std::string token;
    friend bool operator==(const BearerToken&, const BearerToken&) = default;
  };
  struct ApiKeyAndBearer {
    std::string api_key;
    std::string bearer_token;
    friend bool operator==(const ApiKeyAndBearer&, const ApiKeyAndBearer&) = default;
  };
  using Kind = std::variant<None, ApiKey, BearerToken, ApiKeyAndBearer>;
  Kind kind;

  friend bool operator==(const AuthSource&, const AuthSource&) = default;

  /// Appends the credential's headers: "x-api-key", then "authorization:
  /// Bearer ..."; nothing for None. A value that is not a valid header value
  /// makes the request fail when it is sent.
  void apply(support::HttpHeaders& headers) const;

  /// False for None.
  bool has_credential() const;

  /// The credential of the environment (TARVIK_API_KEY wins over
  /// TARVIK_AUTH_TOKEN), else the bearer token of the saved login. Fails with
  /// InvalidApiKeyEnv when either variable is not UTF-8 (both are read even
  /// when the key alone would do), MissingCredentials when there is nothing,
  /// Io when the store can't be read, ExpiredOAuthToken for an expired saved
  /// set without a refresh token and Auth for one that has one: this path
  /// never refreshes.
  static tl::expected<AuthSource, ApiError> from_env_or_saved();
};

/// The OAuth token set of the saved login, and the record a token endpoint
/// answers with (keys `access_token`, `refresh_token`, `expires_at`,
/// `scopes`).
struct OAuthTokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  // seconds since the epoch; none: never expires
  std::vector<std::string> scopes;

  friend bool operator==(const OAuthTokenSet&, const OAuthTokenSet&) = default;
};

/// Reads a token endpoint's answer: `access_token` required; `refresh_token`
/// and `expires_at` may be missing or null; `scopes` may be missing but not
/// null. Other keys are skipped, a key given twice fails.
support::DecodeStatus decode_json(support::JsonSource& src, OAuthTokenSet& out);

/// The BearerToken of the set's access token.
AuthSource auth_from_token_set(const OAuthTokenSet& tokens);

/// TARVIK_API_KEY (preferred) or TARVIK_AUTH_TOKEN as the credential they
/// carry; none when neither holds a value; InvalidApiKeyEnv when either is
/// not valid UTF-8.
tl::expected<std::optional<AuthSource>, ApiError> env_auth_source();

/// A credential variable's raw `value`, unchanged; none when unset or empty;
/// InvalidApiKeyEnv when it is not valid UTF-8.
tl::expected<std::optional<std::string>, ApiError> env_credential(std::optional<std::string> value);

/// TARVIK_BASE_URL when set (even empty), else ARDENT_BASE_URL, else
/// kDefaultBaseUrl. A value that is not UTF-8 counts as unset. Cannot fail.
std::string read_base_url();

/// Whether a credential is at hand: a key or token in the environment, or a
/// saved set, expired or not. InvalidApiKeyEnv for a variable that is not
/// UTF-8 and is read (a key makes the token unread); Io when the store can't
/// be read.
tl::expected<bool, ApiError> has_auth_from_env_or_saved();

/// The saved token set; none when the store holds none; Io when the store
/// can't be read or the entry can't be decrypted.
tl::expected<std::optional<OAuthTokenSet>, ApiError> load_saved_oauth_token();

/// True when `expires_at` is present and the current second has reached it;
/// a token is usable up to its last second.
bool oauth_token_is_expired(const OAuthTokenSet& tokens);

/// The same test against `now_seconds` instead of the clock.
bool oauth_token_is_expired(const OAuthTokenSet& tokens, std::uint64_t now_seconds);

/// The MissingCredentials error of the gateway: provider "Tarvik", variables
/// TARVIK_AUTH_TOKEN then TARVIK_API_KEY.
ApiError missing_tarvik_credentials();

/// An Auth error when `url` is plain http to a host other than loopback, so
/// that a secret would cross the network readable; none otherwise (a URL
/// that does not parse is left for the HTTP client to refuse).
std::optional<ApiError> refuse_plain_http_secret(std::string_view url);

}  // namespace api
