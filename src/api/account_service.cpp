/*
 * Works out the account service's base URLs, sends its JSON POST requests and reads the replies.
 * account_exchange builds on account_post, which lets refuse_plain_http judge the full URL before
 * sending; the exchange then takes the refresh cookie from the headers, checks the status and
 * parses the body, in that order. The functions keep no state between calls, and has_control_chars
 * and refuse_plain_http also serve callers that build their own requests.
 */
#include "api/account_service.hpp"

#include <utility>

#include <fmt/format.h>

#include "config/service_settings.hpp"
#include "support/http_status.hpp"
#include "support/json_parse.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace api {
namespace {

std::string base_or_default(const std::optional<std::string>& value, std::string_view fallback) {
  if (!value) return std::string(fallback);
  std::string_view text = *value;
  while (text.ends_with('/')) text.remove_suffix(1);
  return text.empty() ? std::string(fallback) : std::string(text);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%XY" stands for the code point XY, so "%E9" is "é" in UTF-8; a "%"
// without two hex digits after it is kept as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. In "%E9" the index 0 + 2 is below the size 3, so E and
    // 9 give 14 * 16 + 9 = 233; a lone "%E" fails the test and is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        support::append_utf8(out, static_cast<char32_t>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool printable_header(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool ends_cookie_value(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t'; }

}  // namespace

std::string account_auth_base_url() {
  return base_or_default(runtime::account_service_settings().auth_url, kDefaultAccountAuthBase);
}

std::string account_api_base_url() {
  return base_or_default(runtime::account_service_settings().api_url, kDefaultAccountApiBase);
}

std::string account_billing_base_url() {
  return base_or_default(runtime::account_service_settings().billing_url, kDefaultAccountApiBase);
}

bool has_control_chars(std::string_view text) {
  // The unsigned type matters: in a signed char the bytes of non-ASCII UTF-8 text are negative, so
  // they would pass as below 0x20 and be taken for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::optional<std::string> extract_refresh_cookie(const support::HttpHeaders& headers) {
  const std::string search = std::string(kRefreshCookieName) + "=";
  for (const auto& [name, value] : headers) {
    if (support::ascii_lower(name) != "set-cookie" || !printable_header(value)) continue;
    const auto at = value.find(search);
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(value).substr(at + search.size());
    // The value runs up to the first separator, so the attributes after it are left out: "abc;
    // Path=/" gives "abc".
    std::size_t end = 0;
    while (end < rest.size() && !ends_cookie_value(rest[end])) ++end;
    const std::string_view raw = support::trim_unicode(rest.substr(0, end));
    if (raw.empty()) continue;
    std::string decoded = percent_decode(raw);
    // This test has to follow the decoding, since "%0D%0A" is printable in the header and becomes
    // a line break only once decoded. A rejected value does not end the search; the next header is
    // tried.
    if (has_control_chars(decoded)) continue;
    return decoded;
  }
  return std::nullopt;
}

std::optional<AccountError> refuse_plain_http(std::string_view url) {
  const auto parsed = support::parse_url(url);
  // None means only that this rule does not apply: a URL that can't be parsed also gives none.
  if (!parsed || parsed->scheme != "http" || support::is_loopback_host(parsed->host)) return std::nullopt;
  // Not "credentials": start-up would show that as the missing-credentials
  // notice instead of this reason.
  return AccountError{
      fmt::format("refusing to talk to the account service over plain http at {}; use an https URL", parsed->host)};
}

tl::expected<support::HttpResponse, AccountError> account_post(const std::string& base, std::string_view path,
                                                               std::string body, support::HttpHeaders extra) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = base + std::string(path);
  // Has to stay ahead of the send, because the extra headers and the body may carry the user's
  // credentials.
  if (auto refused = refuse_plain_http(request.url)) return tl::make_unexpected(std::move(*refused));
  request.headers.emplace_back("content-type", "application/json");
  for (auto& header : extra) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  request.total_timeout = kAccountRequestTimeout;
  auto response = support::send(request);
  if (!response) return tl::make_unexpected(AccountError{std::move(response.error().message)});
  return std::move(*response);
}

tl::expected<AccountExchange, AccountError> account_exchange(const std::string& base, std::string_view path,
                                                             std::string body, std::string_view label,
                                                             support::HttpHeaders extra) {
  auto response = account_post(base, path, std::move(body), std::move(extra));
  if (!response) return tl::make_unexpected(std::move(response.error()));
  // The cookie is handed on only if the status and the body both pass; on either error it is
  // dropped with the reply.
  auto cookie = extract_refresh_cookie(response->headers);
  if (response->status < 200 || response->status > 299) {
    return tl::make_unexpected(AccountError{fmt::format("{} failed: HTTP {}: {}", label,
                                                        support::status_line_text(response->status),
                                                        response->body)});
  }
  auto parsed = support::parse_json_bounded(response->body);
  if (!parsed) return tl::make_unexpected(AccountError{std::move(parsed.error().message)});
  return AccountExchange{std::move(*parsed), std::move(cookie)};
}

}  // namespace api
