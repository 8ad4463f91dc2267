#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api/account_error.hpp"
#include "support/http_client.hpp"

// The maker's account service: where it lives, and how a sign-in or refresh
// request is sent to it and its reply read. The service hands the user's
// refresh credential out as an HTTP cookie and expects it back by name.
namespace api {

/// The account web service (sign-in and refresh) when TARVIK_AUTH_URL names
/// none.
inline constexpr std::string_view kDefaultAccountAuthBase = "https://account.tarvik.dev";
/// The account API and billing base when the environment names none.
inline constexpr std::string_view kDefaultAccountApiBase = "https://api.tarvik.dev/api";
/// The host names the reports show for the two services.
inline constexpr std::string_view kAccountApiHost = "api.tarvik.dev";
inline constexpr std::string_view kAccountWebHost = "account.tarvik.dev";

inline constexpr std::string_view kRefreshCookieName = "_h2p_xinzq_dutubwc";
inline constexpr std::chrono::seconds kAccountRequestTimeout{20};

/// TARVIK_AUTH_URL, else the default; trailing "/" removed, and the default
/// again when nothing is left. Read anew on every call.
std::string account_auth_base_url();
/// TARVIK_ACCOUNT_API_URL by the same rule.
std::string account_api_base_url();
/// TARVIK_BILLING_URL by the same rule (its default is the API base's
/// default, not an overridden API base).
std::string account_billing_base_url();

/// True when `text` holds a C0 control character or DEL: such a value would
/// split or forge the header it is sent in.
bool has_control_chars(std::string_view text);

/// The percent-decoded value of the refresh cookie in the first `set-cookie`
/// header that carries a usable one; none when no header does. Headers with
/// bytes outside TAB and printable ASCII, and values that decode to control
/// characters, are passed over.
std::optional<std::string> extract_refresh_cookie(const support::HttpHeaders& headers);

/// The parsed JSON reply of a sign-in or refresh request and the refresh
/// cookie it set, if any.
struct AccountExchange {
  nlohmann::json reply;
  std::optional<std::string> refresh_cookie;
};

/// POSTs `body` as JSON to `base` + `path` with `extra` headers and a 20 s
/// limit, and returns the reply whatever its status. Errors: plain http to a
/// host other than loopback (refused before anything is sent) and the HTTP
/// client's text.
tl::expected<support::HttpResponse, AccountError> account_post(const std::string& base, std::string_view path,
                                                               std::string body, support::HttpHeaders extra = {});

/// POSTs as `account_post` does and reads the reply. Errors: plain http to a host other than
/// loopback (refused before anything is sent), the HTTP client's text, "<label>
/// failed: HTTP <status>: <body>" for a status outside 200-299, the JSON
/// reader's text for a body that is not JSON.
tl::expected<AccountExchange, AccountError> account_exchange(const std::string& base, std::string_view path,
                                                             std::string body, std::string_view label,
                                                             support::HttpHeaders extra = {});

/// An error when `url` is plain http to a host other than loopback, where a
/// token or cookie would cross the network readable; none otherwise.
std::optional<AccountError> refuse_plain_http(std::string_view url);

}  // namespace api
