#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The stand-in for the maker's account service, served by the same gateway
// under its prefix, so that TARVIK_AUTH_URL, TARVIK_ACCOUNT_API_URL,
// TARVIK_BILLING_URL and TARVIK_BASE_URL can all name its base URL:
//
//   POST /v2/auth/passwordless/start    a verification session for the e-mail
//   POST /v2/auth/passwordless/confirm  a token and a refresh cookie
//   POST /v2/auth/refresh               a new token for the refresh cookie
//   GET  /ai/account                    the account's status
//   GET  /ai/models                     the model list (shared with the model side)
//   GET  /credits/balance               the credit balance
//   GET  /keys                          what the bearer token belongs to
//   GET  /v1/me, /v1/organizations      what an API key belongs to
//
// Its own answers are fixed and plausible; a script's "account" replies come
// first. Credentials are never checked beyond being present.
namespace gateway {

inline constexpr std::string_view kRefreshCookie = "_h2p_xinzq_dutubwc";

/// One answer of an account-service route.
struct AccountReply {
  int status = 200;
  nlohmann::json body;              // null: {}
  std::optional<std::string> text;  // replaces the body when given
  std::map<std::string, std::string> headers;
  std::vector<std::string> cookies;
};

struct AccountRoute {
  std::string_view method;
  std::string_view path;
};

inline constexpr AccountRoute kAccountRoutes[] = {
    {"POST", "/v2/auth/passwordless/start"},
    {"POST", "/v2/auth/passwordless/confirm"},
    {"POST", "/v2/auth/refresh"},
    {"GET", "/ai/account"},
    {"GET", "/ai/models"},
    {"GET", "/credits/balance"},
    {"GET", "/keys"},
    {"GET", "/v1/me"},
    {"GET", "/v1/organizations"},
};

/// "METHOD /path" of a route.
std::string route_key(const AccountRoute& route);

/// True for the key of a route in `kAccountRoutes`.
bool is_account_route(std::string_view key);

/// The request as an account route sees it.
struct AccountRequest {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The stand-in's own answer on the route `key` to the `serial`th request it
/// takes there (counting from 1); for "GET /ai/models" none, the model side
/// answers that.
std::optional<AccountReply> default_account_reply(std::string_view key, const AccountRequest& request, std::size_t serial);

/// The body a reply sends: `text` when given, else the JSON body ({} for
/// null).
std::string account_reply_body(const AccountReply& reply);

}  // namespace gateway
