#include "api/account_credential.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/account_service.hpp"
#include "config/environment.hpp"
#include "config/secret_store.hpp"
#include "config/service_settings.hpp"
#include "support/clock.hpp"
#include "support/utf8.hpp"

namespace api {
namespace {

constexpr std::string_view kProviderId = "Tarvik";
constexpr std::string_view kAuthTokenVar = "TARVIK_AUTH_TOKEN";
constexpr std::string_view kApiKeyVar = "TARVIK_API_KEY";
constexpr std::int64_t kFreshMarginMs = 60'000;

// An optional sign and one or more decimal digits that fit the signed range.
std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  text = support::trim_unicode(text);
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits too.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::int64_t saturate(double value) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  if (value <= static_cast<double>(lo)) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(std::trunc(value));
}

// A JSON string that is not blank, trimmed.
std::optional<std::string> text_member(const nlohmann::json& node, std::string_view key) {
  if (!node.is_object()) return std::nullopt;
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = support::trim_unicode(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> first_text(const nlohmann::json& node, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto text = text_member(node, key)) return text;
  }
  return std::nullopt;
}

std::int64_t plus_seconds(std::int64_t now, std::int64_t seconds) {
  std::int64_t ms = 0;
  std::int64_t at = 0;
  if (__builtin_mul_overflow(seconds, 1000, &ms) || __builtin_add_overflow(now, ms, &at)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return at;
}

// The variable's value trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_nonempty(const std::optional<std::string>& raw) {
  if (!raw || !support::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = support::trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct SavedExtras {
  std::optional<std::string> refresh_cookie;
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> email;
};

tl::expected<SavedExtras, AccountError> saved_extras(const nlohmann::json& root) {
  SavedExtras extras;
  const auto providers = root.find("providers");
  if (providers == root.end() || !providers->is_object()) return extras;
  const auto entry = providers->find(kProviderId);
  if (entry == providers->end() || !entry->is_object()) return extras;

  const nlohmann::json* cookie = nullptr;
  if (auto it = entry->find("refresh_cookie_encrypted"); it != entry->end() && it->is_string()) {
    cookie = &*it;
  } else if (auto plain = entry->find("refresh_cookie"); plain != entry->end() && plain->is_string()) {
    cookie = &*plain;
  }
  if (cookie) {
    auto decrypted = runtime::decrypt_secret(cookie->get_ref<const std::string&>());
    if (!decrypted) return tl::make_unexpected(AccountError{std::move(decrypted.error().message)});
    if (!support::trim_unicode(*decrypted).empty()) extras.refresh_cookie = std::move(*decrypted);
  }
  if (auto it = entry->find("expires_at_ms"); it != entry->end()) {
    if (it->is_number_integer() && !(it->is_number_unsigned() &&
                                     it->get<std::uint64_t>() >
                                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      extras.expires_at_ms = it->get<std::int64_t>();
    } else if (it->is_string()) {
      extras.expires_at_ms = parse_i64_text(it->get_ref<const std::string&>());
    }
  }
  extras.email = text_member(*entry, "email");
  return extras;
}

TarvikAccountCredential with_extras(std::string token, std::string env_var, SavedExtras extras) {
  return TarvikAccountCredential{extras.expires_at_ms, std::move(token), std::move(env_var),
                                 std::move(extras.refresh_cookie), std::move(extras.email), false};
}

}  // namespace

std::int64_t now_ms() { return std::max<std::int64_t>(0, support::now_millis()); }

std::optional<std::int64_t> pick_i64(const nlohmann::json& node, std::initializer_list<std::string_view> keys) {
  if (!node.is_object()) return std::nullopt;
  for (auto key : keys) {
    const auto it = node.find(key);
    if (it == node.end()) continue;
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
      return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return saturate(it->get<double>());
    if (it->is_string()) {
      if (auto value = parse_i64_text(it->get_ref<const std::string&>())) return value;
    }
  }
  return std::nullopt;
}

std::optional<TarvikAccountToken> extract_tarvik_account_token(const nlohmann::json& reply,
                                                               std::optional<std::string> fallback_email,
                                                               std::optional<std::string> cookie) {
  const nlohmann::json* node = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("tarVik"); it != reply.end()) {
      node = &*it;
    } else if (auto alt = reply.find("tar_vik"); alt != reply.end()) {
      node = &*alt;
    }
  }
  std::optional<std::string> token;
  if (node) token = first_text(*node, {"accessToken", "access_token"});
  if (!token) {
    node = &reply;
    token = first_text(reply, {"accessToken", "access_token"});
  }
  if (!token) return std::nullopt;

  TarvikAccountToken out;
  out.access_token = std::move(*token);
  out.refresh_cookie = std::move(cookie);
  if (auto at = pick_i64(*node, {"expiresAt", "expires_at"})) {
    out.expires_at_ms = at;
  } else if (auto in = pick_i64(*node, {"expiresIn", "expires_in"})) {
    out.expires_at_ms = plus_seconds(now_ms(), *in);
  }
  out.email = first_text(*node, {"userEmail", "user_email", "email"});
  if (!out.email) out.email = std::move(fallback_email);
  return out;
}

tl::expected<void, AccountError> save_oauth_credential(const TarvikAccountToken& token) {
  auto saved = runtime::save_managed_provider_credential(kProviderId, kAuthTokenVar, token.access_token, "oauth");
  if (!saved) return tl::make_unexpected(AccountError{std::move(saved.error().message)});
  auto root = runtime::load_credentials_root_json();
  if (!root) return tl::make_unexpected(AccountError{std::move(root.error().message)});
  if (!root->is_object()) return tl::make_unexpected(AccountError{"credentials root must be a JSON object"});
  auto providers = root->find("providers");
  if (providers == root->end() || !providers->is_object()) {
    return tl::make_unexpected(AccountError{"Tarvik credential entry was not written"});
  }
  auto entry = providers->find(kProviderId);
  if (entry == providers->end() || !entry->is_object()) {
    return tl::make_unexpected(AccountError{"Tarvik credential entry was not written"});
  }
  if (token.refresh_cookie) {
    const std::string_view cookie = support::trim_unicode(*token.refresh_cookie);
    if (!cookie.empty()) {
      auto encrypted = runtime::encrypt_secret(cookie);
      if (!encrypted) return tl::make_unexpected(AccountError{std::move(encrypted.error().message)});
      (*entry)["refresh_cookie_encrypted"] = std::move(*encrypted);
      (*entry)["refresh_cookie_preview"] = runtime::preview_secret(cookie);
    }
  }
  if (token.expires_at_ms) (*entry)["expires_at_ms"] = *token.expires_at_ms;
  if (token.email) {
    const std::string_view email = support::trim_unicode(*token.email);
    if (!email.empty()) (*entry)["email"] = std::string(email);
  }
  (*entry)["token_issuer"] = account_auth_base_url();
  (*entry)["api_base_url"] = account_api_base_url();
  auto written = runtime::write_credentials_root_json(*root);
  if (!written) return tl::make_unexpected(AccountError{std::move(written.error().message)});
  runtime::set_env(kAuthTokenVar, token.access_token);
  runtime::unset_env(kApiKeyVar);
  return {};
}

tl::expected<std::optional<TarvikAccountCredential>, AccountError> load_tarvik_account_credential() {
  auto root = runtime::load_credentials_root_json();
  nlohmann::json empty = nlohmann::json::object();
  if (!root && root.error().kind != runtime::CredentialErrorKind::NotFound) {
    return tl::make_unexpected(AccountError{std::move(root.error().message)});
  }
  auto extras = saved_extras(root ? *root : empty);
  if (!extras) return tl::make_unexpected(std::move(extras.error()));

  const auto vars = runtime::account_credential_variables();
  if (auto token = env_nonempty(vars.auth_token)) {
    return with_extras(std::move(*token), std::string(kAuthTokenVar), std::move(*extras));
  }
  if (auto key = env_nonempty(vars.api_key)) {
    return TarvikAccountCredential{std::nullopt, std::move(*key), std::string(kApiKeyVar), std::nullopt,
                                   std::nullopt, true};
  }
  auto saved = runtime::load_managed_provider_credentials();
  if (!saved) return tl::make_unexpected(AccountError{std::move(saved.error().message)});
  for (auto& entry : *saved) {
    const bool ours = support::ascii_lower(entry.provider) == "tarvik" || entry.env_var == kApiKeyVar ||
                      entry.env_var == kAuthTokenVar;
    if (!ours || support::trim_unicode(entry.api_key).empty()) continue;
    if (entry.env_var == kAuthTokenVar || support::ascii_lower(entry.auth_method) == "oauth") {
      return with_extras(std::move(entry.api_key), std::move(entry.env_var), std::move(*extras));
    }
    return TarvikAccountCredential{std::nullopt, std::move(entry.api_key), std::move(entry.env_var),
                                   std::nullopt, std::nullopt, true};
  }
  return std::optional<TarvikAccountCredential>();
}

tl::expected<TarvikAccountToken, AccountError> refresh_tarvik_account_token(std::optional<std::string> fallback_email,
                                                                            const std::string& cookie) {
  if (has_control_chars(cookie)) {
    return tl::make_unexpected(
        AccountError{"the saved refresh cookie holds control characters; run `tarvik login` to sign in again"});
  }
  auto exchange = account_exchange(account_auth_base_url(), "/v2/auth/refresh", "{}", "JWT refresh",
                                   {{"cookie", std::string(kRefreshCookieName) + "=" + cookie}});
  if (!exchange) return tl::make_unexpected(std::move(exchange.error()));
  auto token = extract_tarvik_account_token(exchange->reply, std::move(fallback_email),
                                            std::move(exchange->refresh_cookie));
  if (!token) return tl::make_unexpected(AccountError{"JWT refresh did not return an Tarvik access token"});
  if (!token->refresh_cookie) token->refresh_cookie = cookie;
  return std::move(*token);
}

tl::expected<void, AccountError> refresh_tarvik_jwt_for_startup(std::optional<std::string> email,
                                                                std::string cookie) {
  auto token = refresh_tarvik_account_token(std::move(email), cookie);
  if (!token) return tl::make_unexpected(std::move(token.error()));
  return save_oauth_credential(*token);
}

bool startup_refresh_needed(const TarvikAccountCredential& credential, std::int64_t now) {
  if (credential.is_api_key || !credential.refresh_cookie) return false;
  const bool three_parts = std::count(credential.token.begin(), credential.token.end(), '.') == 2;
  const bool fresh = three_parts && credential.expires_at_ms && *credential.expires_at_ms >= now + kFreshMarginMs;
  return !fresh;
}

void refresh_account_token_at_startup() {
  auto credential = load_tarvik_account_credential();
  if (!credential || !*credential || !startup_refresh_needed(**credential, now_ms())) return;
  // A failed refresh leaves the saved credential as it was; the next command
  // that needs the account says so.
  (void)refresh_tarvik_jwt_for_startup((*credential)->email, *(*credential)->refresh_cookie);
}

}  // namespace api
