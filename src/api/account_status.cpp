/*
 * Fetches the account's status payload and keeps the credential usable while doing so.
 * run_account_status drives it: it renews a token close to its expiry through refresh_into, calls
 * fetch_tarvik_account_payload, and on failure may renew and fetch once more. The credential is
 * passed by value, updated in place by refresh_into and returned with the payload, so the caller
 * gets the token that was last used. pick_f64 stands apart as a helper for reading numbers out of
 * JSON.
 */
#include "api/account_status.hpp"

#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "api/account_service.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace api {
namespace {

struct Endpoint {
  std::string_view label;
  std::string url;
};

// The caller must make sure refresh_cookie is set. The new token is saved before the credential
// changes, so a failed save leaves the caller's copy as it was. Optional fields that the new token
// lacks keep their old values.
tl::expected<void, AccountError> refresh_into(TarvikAccountCredential& credential) {
  auto token = refresh_tarvik_account_token(credential.email, *credential.refresh_cookie);
  if (!token) return tl::make_unexpected(std::move(token.error()));
  if (auto saved = save_oauth_credential(*token); !saved) return saved;
  credential.token = token->access_token;
  if (token->refresh_cookie) credential.refresh_cookie = token->refresh_cookie;
  if (token->expires_at_ms) credential.expires_at_ms = token->expires_at_ms;
  if (token->email) credential.email = token->email;
  return {};
}

}  // namespace

std::optional<double> pick_f64(const nlohmann::json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (auto name : names) {
    const auto it = value.find(name);
    if (it == value.end()) continue;
    if (it->is_number()) return it->get<double>();
    if (!it->is_string()) continue;
    const std::string_view text = support::trim_unicode(it->get_ref<const std::string&>());
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole trimmed text must be a number: "12.5" gives 12.5, while "12.5 USD" stops short of
    // the end and the search moves to the next name. A leading "+" fails too, since from_chars
    // accepts none.
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return number;
  }
  return std::nullopt;
}

tl::expected<nlohmann::json, AccountError> fetch_tarvik_account_payload(const TarvikAccountCredential& credential) {
  const std::string api = account_api_base_url();
  const Endpoint endpoints[] = {
      {"ai/account", api + "/ai/account"},
      {"ai/models", api + "/ai/models"},
      {"credits/balance", account_billing_base_url() + "/credits/balance"},
  };
  if (has_control_chars(credential.token)) {
    return tl::make_unexpected(AccountError{"the account token holds control characters; run `tarvik login` again"});
  }
  std::string last_error;
  for (const auto& endpoint : endpoints) {
    if (auto refused = refuse_plain_http(endpoint.url)) {
      return tl::make_unexpected(AccountError{fmt::format("{} request failed: {}", endpoint.label, refused->message)});
    }
    support::HttpRequest request;
    request.url = endpoint.url;
    request.headers = {{"content-type", "application/json"},
                       {"accept", "application/json"},
                       {"authorization", "Bearer " + credential.token}};
    request.total_timeout = kAccountRequestTimeout;
    auto response = support::send(request);
    if (!response) {
      return tl::make_unexpected(
          AccountError{fmt::format("{} request failed: {}", endpoint.label, response.error().message)});
    }
    if (response->status < 200 || response->status > 299) {
      last_error = fmt::format("{} returned HTTP {}: {}", endpoint.label, support::status_line_text(response->status),
                               response->body);
      continue;
    }
    // A 2xx body that can't be parsed becomes {} and so still gets the two markers below. Arrays
    // and scalars are returned untouched, since indexing them by a string key would throw.
    nlohmann::json payload = support::parse_json_bounded(response->body).value_or(nlohmann::json::object());
    if (payload.is_object()) {
      payload["success"] = true;
      payload["source"] = std::string(endpoint.label);
    }
    return payload;
  }
  return tl::make_unexpected(AccountError{std::move(last_error)});
}

tl::expected<AccountStatus, AccountError> run_account_status(TarvikAccountCredential credential) {
  bool refreshed = false;
  // With now_ms() at 1,000,000, an expiry of 1,059,999 triggers the refresh and 1,060,000 does
  // not. Without an expiry or a cookie the token is tried as it stands.
  if (credential.expires_at_ms && credential.refresh_cookie && *credential.expires_at_ms < now_ms() + 60'000) {
    if (auto done = refresh_into(credential); !done) return tl::make_unexpected(std::move(done.error()));
    refreshed = true;
  }
  auto payload = fetch_tarvik_account_payload(credential);
  if (payload) return AccountStatus{std::move(*payload), std::move(credential)};
  // The flag holds the call to one refresh: a token renewed above is not renewed again, and the
  // fetch's own error is returned.
  if (refreshed || !credential.refresh_cookie) return tl::make_unexpected(std::move(payload.error()));
  // Reached after a refused status as well as a request that could not be sent. If this refresh
  // fails, its error replaces the fetch error.
  if (auto done = refresh_into(credential); !done) return tl::make_unexpected(std::move(done.error()));
  payload = fetch_tarvik_account_payload(credential);
  if (!payload) return tl::make_unexpected(std::move(payload.error()));
  return AccountStatus{std::move(*payload), std::move(credential)};
}

}  // namespace api
