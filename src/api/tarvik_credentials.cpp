/*
 * Turns the credential variables or the saved login into an AuthSource, and an AuthSource into
 * request headers. Raw variable values go through env_credential, so unset, empty and non-UTF-8
 * values are judged alike by env_auth_source and has_auth_from_env_or_saved. from_env_or_saved
 * turns to the store only when the environment yields nothing, and tests the expiry before it
 * builds a bearer token. Store failures become Io errors in load_saved_oauth_token.
 */
#include "api/tarvik_credentials.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/service_settings.hpp"
#include "config/oauth.hpp"
#include "support/clock.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"
#include "support/overloaded.hpp"

namespace api {

namespace {

using support::overloaded;

// These names only fill the MissingCredentials error; the values come from
// runtime::account_credential_variables.
constexpr std::string_view kApiKeyVar = "TARVIK_API_KEY";
constexpr std::string_view kAuthTokenVar = "TARVIK_AUTH_TOKEN";

// A clock set before the epoch reads as 0. Cast directly, -1 would become the largest 64-bit value
// and make every token with an expiry look expired.
std::uint64_t clock_seconds() {
  const std::int64_t now = support::now_seconds();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

// Both variables are checked before either is used, so a broken token fails
// the call even where the key alone would have served.
tl::expected<std::optional<AuthSource>, ApiError> env_auth_source() {
  auto vars = runtime::account_credential_variables();
  auto key = env_credential(std::move(vars.api_key));
  if (!key) return tl::make_unexpected(std::move(key.error()));
  auto token = env_credential(std::move(vars.auth_token));
  if (!token) return tl::make_unexpected(std::move(token.error()));
  if (*key) return AuthSource{AuthSource::ApiKey{std::move(**key)}};
  if (*token) return AuthSource{AuthSource::BearerToken{std::move(**token)}};
  return std::optional<AuthSource>();
}

// Headers are appended, not replaced, so applying a credential twice to one list leaves two copies
// in it.
void AuthSource::apply(support::HttpHeaders& headers) const {
  // Only the names are ever logged or shown by the engine; the values of
  // these headers are secrets and stay out of every debug text.
  std::visit(overloaded{
                 [](const None&) {},
                 [&](const ApiKey& a) { headers.emplace_back("x-api-key", a.key); },
                 [&](const BearerToken& b) { headers.emplace_back("authorization", "Bearer " + b.token); },
                 [&](const ApiKeyAndBearer& both) {
                   headers.emplace_back("x-api-key", both.api_key);
                   headers.emplace_back("authorization", "Bearer " + both.bearer_token);
                 },
             },
             kind);
}

bool AuthSource::has_credential() const { return !std::holds_alternative<None>(kind); }

tl::expected<AuthSource, ApiError> AuthSource::from_env_or_saved() {
  auto from_env = env_auth_source();
  if (!from_env) return tl::make_unexpected(std::move(from_env.error()));
  // An environment credential hides the saved login completely: the store is not even read.
  if (*from_env) return std::move(**from_env);

  auto saved = load_saved_oauth_token();
  if (!saved) return tl::make_unexpected(std::move(saved.error()));
  if (!*saved) return tl::make_unexpected(missing_tarvik_credentials());
  if (oauth_token_is_expired(**saved)) {
    // Both cases fail, but the error tells them apart: ExpiredOAuthToken means there is nothing to
    // renew the set with, Auth that a renewal is still possible.
    if (!(*saved)->refresh_token) return tl::make_unexpected(ApiError{ApiError::ExpiredOAuthToken{}});
    return tl::make_unexpected(
        ApiError{ApiError::Auth{"saved OAuth token is expired; load runtime OAuth config to refresh it"}});
  }
  return auth_from_token_set(**saved);
}

support::DecodeStatus decode_json(support::JsonSource& src, OAuthTokenSet& out) {
  return support::read_record(src, out, "OAuthTokenSet", support::field("access_token", &OAuthTokenSet::access_token),
                              support::field("refresh_token", &OAuthTokenSet::refresh_token),
                              support::field("expires_at", &OAuthTokenSet::expires_at),
                              support::field("scopes", &OAuthTokenSet::scopes).or_default());
}

AuthSource auth_from_token_set(const OAuthTokenSet& tokens) {
  return AuthSource{AuthSource::BearerToken{tokens.access_token}};
}

// Because empty counts as unset, an empty TARVIK_API_KEY lets TARVIK_AUTH_TOKEN or the saved login
// take over instead of sending a blank key.
tl::expected<std::optional<std::string>, ApiError> env_credential(std::optional<std::string> value) {
  if (!value || value->empty()) return std::optional<std::string>();
  if (!support::is_valid_utf8(*value)) {
    return tl::make_unexpected(ApiError{ApiError::InvalidApiKeyEnv{EnvVarError{std::move(*value)}}});
  }
  return value;
}

// Trailing slashes stay in the result; fetch_catalog_model_ids and
// TarvikApiClient::message_request strip them before they append a path.
std::string read_base_url() {
  return runtime::provider_base_url().value_or(std::string(kDefaultBaseUrl));
}

tl::expected<bool, ApiError> has_auth_from_env_or_saved() {
  auto vars = runtime::account_credential_variables();
  // Stops at the first usable value, unlike env_auth_source, so with a good key and a broken token
  // this returns true while from_env_or_saved fails.
  for (auto* raw : {&vars.api_key, &vars.auth_token}) {
    auto value = env_credential(std::move(*raw));
    if (!value) return tl::make_unexpected(std::move(value.error()));
    if (*value) return true;
  }
  auto saved = load_saved_oauth_token();
  if (!saved) return tl::make_unexpected(std::move(saved.error()));
  // The expiry is not looked at, so true does not promise that from_env_or_saved succeeds.
  return saved->has_value();
}

tl::expected<std::optional<OAuthTokenSet>, ApiError> load_saved_oauth_token() {
  auto loaded = runtime::load_oauth_credentials();
  if (!loaded) return tl::make_unexpected(ApiError{ApiError::Io{support::IoError{std::move(loaded.error().message)}}});
  if (!*loaded) return std::optional<OAuthTokenSet>();
  runtime::OAuthTokenSet& saved = **loaded;
  return OAuthTokenSet{std::move(saved.access_token), std::move(saved.refresh_token), saved.expires_at,
                       std::move(saved.scopes)};
}

bool oauth_token_is_expired(const OAuthTokenSet& tokens) { return oauth_token_is_expired(tokens, clock_seconds()); }

// With expires_at 100 the token is valid at 99 and expired at 100.
bool oauth_token_is_expired(const OAuthTokenSet& tokens, std::uint64_t now_seconds) {
  return tokens.expires_at && now_seconds >= *tokens.expires_at;
}

ApiError missing_tarvik_credentials() {
  return ApiError{ApiError::MissingCredentials{"Tarvik", {kAuthTokenVar, kApiKeyVar}}};
}

std::optional<ApiError> refuse_plain_http_secret(std::string_view url) {
  const auto parsed = support::parse_url(url);
  if (!parsed || parsed->scheme != "http" || support::is_loopback_host(parsed->host)) return std::nullopt;
  // The text holds the host alone, so nothing from the URL's path or query ends up in the error.
  return ApiError{ApiError::Auth{
      fmt::format("refusing to send credentials over plain http to {}; use an https URL", parsed->host)}};
}

}  // namespace api
