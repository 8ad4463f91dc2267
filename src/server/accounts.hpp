#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "server/router.hpp"
#include "server/state.hpp"
#include "store/server_keys.hpp"

namespace api {
struct TarvikAccountToken;
}

// Server accounts: a user signs in with an e-mail one-time password that the
// maker's account service sends and checks; the server only forwards the
// code. The account's access token and refresh cookie become the user's
// "tarvik" provider credential, and the user gets a server API key. The
// status reports that credential (refreshing a token about to run out) with
// its credit balance; logout deletes it and withdraws the key.
namespace server {

/// The e-mail as accounts are keyed by it: Unicode blanks trimmed, fully
/// lower-cased (a character may become several).
std::string normalize_email(std::string_view email);

/// "qx_" and the first 32 hex digits of the SHA-256 of `email` as passed.
std::string hosted_user_id_for_email(std::string_view email);

/// In hosted mode a new key for the user (created when missing), which
/// replaces the user's earlier key at once; none in local mode. Fails with
/// the store's error (a refusal for room among them).
tl::expected<std::optional<std::string>, server_store::Error> issue_hosted_user_token(const AppState& state,
                                                                                      std::string_view user_id,
                                                                                      std::string_view display_name);

/// In hosted mode makes the user's key unusable at once; nothing in local
/// mode. A missing user is no error. Fails with the store's text.
tl::expected<void, std::string> revoke_hosted_user_token(const AppState& state, std::string_view user_id);

/// The seconds of a "retry-after" value: visible ASCII decimal digits, one
/// leading "+" allowed, that fit 64 bits; none for anything else (an HTTP
/// date included).
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

/// A stored "expires_at_ms" setting: an optional sign and decimal digits
/// that fit a signed 64-bit integer; none otherwise.
std::optional<std::int64_t> parse_stored_expiry(std::string_view text);

/// True when a token expiring at `expires_at_ms` is to be refreshed at
/// `now_ms`: it ends within the next minute (or has ended).
bool token_needs_refresh(std::int64_t expires_at_ms, std::int64_t now_ms);

/// Writes `token` as the user's "tarvik" credential (auth method "oauth"),
/// replacing the row: the settings are `kept` plus the token's cookie,
/// expiry and e-mail. The server's environment key no longer stands for it.
/// Fails with the store's error (a refusal for room among them).
tl::expected<void, server_store::Error> store_oauth_credential(const AppState& state, std::string_view user_id,
                                                               const api::TarvikAccountToken& token,
                                                               server_store::ProviderSettings kept);

/// Refreshes the user's stored account token when it has a refresh cookie
/// and ends within a minute; nothing to do is success. A refresh the
/// service refuses with 401 or 403 deletes the credential. Fails with a
/// display text (never holding the token or cookie).
tl::expected<void, std::string> ensure_fresh_oauth_token(const AppState& state, std::string_view user_id);

class OutsideCalls;
class OtpStartLimiter;

/// Adds the sign-in, status, logout and preferred-source routes. Their calls
/// to the account service run on `outside`; sign-in starts are limited by
/// `otp_starts`.
void add_account_routes(Router& router, const AppState& state, std::shared_ptr<OutsideCalls> outside,
                        std::shared_ptr<OtpStartLimiter> otp_starts);

}  // namespace server
