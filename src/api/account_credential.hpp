#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "api/account_error.hpp"

// The account token that a one-time-password sign-in yields: how it is read
// out of the service's reply, saved beside its refresh cookie in the
// credential store (entry "Tarvik"), found again (environment first), and
// refreshed.
namespace api {

/// A token as the account service handed it out.
struct TarvikAccountToken {
  std::optional<std::int64_t> expires_at_ms;
  std::string access_token;  // trimmed
  std::optional<std::string> refresh_cookie;
  std::optional<std::string> email;

  bool operator==(const TarvikAccountToken&) const = default;
};

/// The account credential in force.
struct TarvikAccountCredential {
  std::optional<std::int64_t> expires_at_ms;
  std::string token;
  std::string env_var;  // the variable the token stands for
  std::optional<std::string> refresh_cookie;
  std::optional<std::string> email;
  bool is_api_key = false;  // then the three optional fields are absent

  bool operator==(const TarvikAccountCredential&) const = default;
};

/// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::int64_t now_ms();

/// The first of `keys` whose value in `node` reads as a signed 64-bit
/// integer (a fraction truncated, out-of-range numbers saturated, a string of
/// an optional sign and digits parsed); none when no key gives one.
std::optional<std::int64_t> pick_i64(const nlohmann::json& node, std::initializer_list<std::string_view> keys);

/// The token of a reply (under "tarVik", else "tar_vik", else at the top),
/// with its expiry and e-mail from the same node; none when there is no
/// access token. `cookie` is moved into the token unchanged.
std::optional<TarvikAccountToken> extract_tarvik_account_token(const nlohmann::json& reply,
                                                               std::optional<std::string> fallback_email,
                                                               std::optional<std::string> cookie);

/// Saves the token as the active provider "Tarvik" with its cookie
/// (encrypted), expiry, e-mail and the service bases, then exports it as
/// TARVIK_AUTH_TOKEN and removes TARVIK_API_KEY. The file is written
/// atomically with mode 0600. Fails with the store's error.
tl::expected<void, AccountError> save_oauth_credential(const TarvikAccountToken& token);

/// The credential in force: TARVIK_AUTH_TOKEN (with the saved extras), else
/// TARVIK_API_KEY, else the saved entry of the product's provider; none when
/// there is none. Fails when the store can't be read or a secret decrypted.
tl::expected<std::optional<TarvikAccountCredential>, AccountError> load_tarvik_account_credential();

/// Asks the account service for a new token with `cookie`; the new token
/// keeps `cookie` when the reply sets none. Not saved. Fails on a cookie
/// holding control characters (nothing is sent), on the exchange's error,
/// and with "JWT refresh did not return an Tarvik access token".
tl::expected<TarvikAccountToken, AccountError> refresh_tarvik_account_token(std::optional<std::string> fallback_email,
                                                                            const std::string& cookie);

/// Refreshes and saves.
tl::expected<void, AccountError> refresh_tarvik_jwt_for_startup(std::optional<std::string> email,
                                                                std::string cookie);

/// Whether start-up leaves `credential` alone: an API key, no cookie, or a
/// three-part token whose saved expiry is at least a minute after `now`.
bool startup_refresh_needed(const TarvikAccountCredential& credential, std::int64_t now);

/// The start-up rule: loads the credential and, when it needs it, refreshes
/// and saves it once. Every failure is silent; the old credential stays.
void refresh_account_token_at_startup();

}  // namespace api
