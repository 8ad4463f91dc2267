/*
 * Gathers the optional facts for the start-up banner. fetch_startup_account_info takes credentials
 * and base URL from the runtime settings, has try_fetch_account ask the gateway with the web token
 * first and the API key second, and fills remaining gaps from the local user name and the company
 * name. The requests run one after another on the calling thread through get_json, which turns a
 * refused, failed or unreadable request into an absent value, so the next source can be tried.
 */
#include "api/account_facts.hpp"

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/account_service.hpp"
#include "api/tarvik_credentials.hpp"
#include "config/process_settings.hpp"
#include "config/service_settings.hpp"
#include "support/http_client.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace api {
namespace {

// Applies to each request by itself. With both credentials present, try_fetch_account can send
// four in a row (two per credential), so a gateway that hangs holds the caller for up to 4 x 5 =
// 20 s.
constexpr std::chrono::seconds kFactsTimeout{5};

// The member as given (even empty) when it is a JSON string.
std::optional<std::string> string_member(const nlohmann::json& node, std::string_view key) {
  if (!node.is_object()) return std::nullopt;
  const auto it = node.find(key);
  if (it == node.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Key order is preference order. A key that is missing or holds a non-string is passed over, but
// an empty string counts as found and ends the search.
std::optional<std::string> first_string(const nlohmann::json& node, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto text = string_member(node, key)) return text;
  }
  return std::nullopt;
}

// Reads the nested form, as in {"user": {"email": "a"}}. A "user" that is itself a string gives
// none, because string_member accepts only objects.
std::optional<std::string> user_member(const nlohmann::json& node, std::string_view key) {
  if (!node.is_object()) return std::nullopt;
  const auto user = node.find("user");
  if (user == node.end()) return std::nullopt;
  return string_member(*user, key);
}

// The decoded 2xx JSON body of a GET; none on any failure.
std::optional<nlohmann::json> get_json(const std::string& url, support::HttpHeaders headers) {
  if (refuse_plain_http(url)) return std::nullopt;
  // The header values carry credentials taken from the settings, so one with a stray line break
  // must stop the request before it is sent.
  for (const auto& [name, value] : headers) {
    if (has_control_chars(value)) return std::nullopt;
  }
  support::HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.total_timeout = kFactsTimeout;
  auto response = support::send(request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto body = support::parse_json_bounded(response->body);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// A non-empty value as it is, untrimmed; valid text only.
std::optional<std::string> present(const std::optional<std::string>& raw) {
  if (!raw || raw->empty() || !support::is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

}  // namespace

std::optional<FetchedAccount> try_fetch_account(std::string base_url, std::optional<std::string> web_token,
                                                std::optional<std::string> api_key) {
  while (base_url.ends_with('/')) base_url.pop_back();
  FetchedAccount account;
  if (web_token) {
    const support::HttpHeaders bearer = {{"authorization", "Bearer " + *web_token}};
    if (auto keys = get_json(base_url + "/keys", bearer)) {
      account.name = first_string(*keys, {"name", "display_name"});
      if (!account.name) account.name = user_member(*keys, "name");
      account.email = string_member(*keys, "email");
      if (!account.email) account.email = user_member(*keys, "email");
      account.organization = first_string(*keys, {"organization", "org_name"});
      account.plan = first_string(*keys, {"plan", "tier"});
    }
    if (auto balance = get_json(base_url + "/credits/balance", bearer)) {
      // The first of these keys that holds a number wins; a balance given as a string is skipped.
      // A value of 12.5 becomes "$12.50".
      for (auto key : {"balance", "credits", "remaining"}) {
        const auto it = balance->find(key);
        if (balance->is_object() && it != balance->end() && it->is_number()) {
          account.credits = fmt::format("${:.2f}", it->get<double>());
          break;
        }
      }
      // The balance reply only fills gaps: a name or e-mail already taken from /keys stays.
      if (!account.name) account.name = string_member(*balance, "name");
      if (!account.name) account.name = user_member(*balance, "name");
      if (!account.email) account.email = string_member(*balance, "email");
      if (!account.email) account.email = user_member(*balance, "email");
    }
    // Organization and plan don't count here. With only those, the API key is tried next, and they
    // stay in the account that its reply may complete.
    if (account.name || account.email || account.credits) return account;
  }
  if (api_key) {
    const support::HttpHeaders headers = {{"x-api-key", *api_key}, {"ardent-version", "2023-06-01"}};
    for (const char* path : {"/v1/me", "/v1/organizations"}) {
      auto records = get_json(base_url + path, headers);
      if (!records) continue;
      account.name = first_string(*records, {"name", "display_name"});
      account.email = string_member(*records, "email");
      if (account.name || account.email) return account;
    }
  }
  return std::nullopt;
}

StartupAccountInfo fetch_startup_account_info(const std::string& model) {
  const auto vars = runtime::account_credential_variables();
  const auto settings = runtime::account_service_settings();
  const std::string base = settings.gateway_url.value_or(std::string(kDefaultBaseUrl));
  const auto fetched = try_fetch_account(base, present(vars.auth_token), present(vars.api_key));
  const auto local_user = runtime::local_user_name();

  StartupAccountInfo info;
  info.model = model;
  info.company_name = kCompanyName;
  info.user_name = fetched && fetched->name ? fetched->name : local_user;
  // user_name can still be absent here, when neither the gateway nor the system gave one, but
  // display_name has to hold text.
  info.display_name = info.user_name.value_or(kCompanyName);
  if (fetched) {
    info.email = fetched->email;
    info.credits = fetched->credits;
    info.plan = fetched->plan;
    info.organization = fetched->organization;
  }
  return info;
}

}  // namespace api
