#include "gateway/account.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace gateway {
namespace {

// Only the request's header name is lowered, so `name` must be given in lower case. The first
// match wins, and an empty value still counts as present.
std::optional<std::string> header_of(const AccountRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (support::ascii_lower(key) == name) return value;
  }
  return std::nullopt;
}

std::string email_of(const AccountRequest& request) {
  // A body that does not parse becomes null, which is no object, so it ends at the fixed address
  // just as a missing or non-string "email" does.
  const auto body = support::parse_json_bounded(request.body).value_or(nlohmann::json());
  if (body.is_object() && body.contains("email") && body["email"].is_string()) return body["email"];
  return "user@example.com";
}

AccountReply refused(std::string message) {
  return AccountReply{401, nlohmann::json{{"error", std::move(message)}}, std::nullopt, {}, {}};
}

AccountReply json_reply(nlohmann::json body) { return AccountReply{200, std::move(body), std::nullopt, {}, {}}; }

std::string cookie_header(std::string_view value) {
  return fmt::format("{}={}; Path=/; HttpOnly; Secure", kRefreshCookie, value);
}

}  // namespace

std::string route_key(const AccountRoute& route) { return fmt::format("{} {}", route.method, route.path); }

// The whole key must match exactly, method included: "GET /keys" is a route, "POST /keys" is not.
bool is_account_route(std::string_view key) {
  for (const auto& route : kAccountRoutes) {
    if (route_key(route) == key) return true;
  }
  return false;
}

std::optional<AccountReply> default_account_reply(std::string_view key, const AccountRequest& request, std::size_t serial) {
  // Any Authorization header counts here, whatever its scheme or value.
  const bool bearer = header_of(request, "authorization").has_value();
  if (key == "POST /v2/auth/passwordless/start") {
    return json_reply({{"session", fmt::format("session-{}", serial)},
                       {"codeDelivery", {{"destination", email_of(request)}, {"medium", "EMAIL"}}}});
  }
  if (key == "POST /v2/auth/passwordless/confirm") {
    auto reply = json_reply({{"tarVik",
                              {{"accessToken", fmt::format("standin.jwt.{}", serial)},
                               {"expiresIn", 3600},
                               {"userEmail", email_of(request)}}}});
    reply.cookies.push_back(cookie_header(fmt::format("refresh-{}", serial)));
    return reply;
  }
  if (key == "POST /v2/auth/refresh") {
    const auto cookie = header_of(request, "cookie");
    // A search within the whole header, so the cookie may stand among others and its value is not
    // looked at.
    if (!cookie || cookie->find(std::string(kRefreshCookie) + "=") == std::string::npos) {
      return refused("no refresh cookie");
    }
    // The "r" keeps these tokens apart from those of the confirm route: serials are counted per
    // route, so the first answer of each has serial 1.
    auto reply = json_reply({{"accessToken", fmt::format("standin.jwt.r{}", serial)}, {"expiresIn", 3600}});
    reply.cookies.push_back(cookie_header(fmt::format("refreshed-{}", serial)));
    return reply;
  }
  // Returned before the bearer check, so the model list needs no token.
  if (key == "GET /ai/models") return std::nullopt;
  if (key == "GET /v1/me" || key == "GET /v1/organizations") {
    if (!header_of(request, "x-api-key")) return refused("no API key");
    return json_reply({{"name", "Stand-in User"}, {"email", "user@example.com"}});
  }
  if (!bearer) return refused("no bearer token");
  if (key == "GET /ai/account") {
    return json_reply({{"email", "user@example.com"}, {"plan", "Stand-in"}, {"credits", 42}});
  }
  if (key == "GET /credits/balance") {
    // The billing service's shape, which the server's account status reads:
    // a success flag and the balance as plan, purchases and total. The
    // amount is also given as a plain number, which the start-up banner
    // reads.
    return json_reply({{"success", true},
                       {"balance",
                        {{"plan", {{"name", "Stand-in"}, {"limit", 20.0}, {"used", 7.5}, {"remaining", 12.5}}},
                         {"purchases", {{"totalCredits", 0.0}, {"totalRemaining", 0.0}}},
                         {"total", {{"available", 12.5}}}}},
                       {"credits", 12.5}});
  }
  // Among the listed routes only "GET /keys" gets this far.
  return json_reply({{"name", "Stand-in User"},
                     {"email", "user@example.com"},
                     {"plan", "Stand-in"},
                     {"organization", "Stand-in Org"}});
}

std::string account_reply_body(const AccountReply& reply) {
  // Tests whether `text` is set, not whether it has content, so an empty text sends an empty body.
  if (reply.text) return *reply.text;
  return reply.body.is_null() ? "{}" : reply.body.dump();
}

}  // namespace gateway
