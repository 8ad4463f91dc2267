#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "api/account_credential.hpp"

// What the account service says about a signed-in web account: the first
// of its three status endpoints that answers, after refreshing the token
// when it is about to run out or has been refused once.
namespace api {

/// The payload of the endpoint that answered and the credential as it
/// stands after any refresh.
struct AccountStatus {
  nlohmann::json payload;
  TarvikAccountCredential credential;
};

/// GETs "ai/account", "ai/models", then "credits/balance" with the bearer
/// token and returns the first 2xx body (not JSON: {}), with "success" and
/// "source" set when it is an object. Errors: "<label> request failed:
/// <reason>" when a request can't be sent (no later endpoint is tried), else
/// the last "<label> returned HTTP <status>: <body>".
tl::expected<nlohmann::json, AccountError> fetch_tarvik_account_payload(const TarvikAccountCredential& credential);

/// Refreshes (and saves) a token that ends within a minute, fetches the
/// payload, and after a failed fetch refreshes once and fetches again when a
/// cookie is at hand. At most one refresh and two fetches.
tl::expected<AccountStatus, AccountError> run_account_status(TarvikAccountCredential credential);

/// The first of `names` in `value` that is a number, or a string that
/// parses as one once trimmed; none otherwise.
std::optional<double> pick_f64(const nlohmann::json& value, std::initializer_list<std::string_view> names);

}  // namespace api
