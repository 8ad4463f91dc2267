/*
 * Lets a signed-in user list, store and delete provider credentials, and try a key by fetching a
 * model list with it. Apart from the plain listing, the routes begin in one shared check that
 * yields either the user or a finished error response. Handlers work on the store directly, while
 * a key trial is handed to the outside-call threads and its outcome, good or bad, comes back as a
 * 200 with the same three-field JSON body. A client with too many trials in flight gets a 429
 * instead.
 */
#include "server/provider_routes.hpp"

#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers.hpp"
#include "api/tarvik_credentials.hpp"
#include "config/server_settings.hpp"
#include "server/auth.hpp"
#include "server/body.hpp"
#include "server/outside_calls.hpp"
#include "server/sessions.hpp"
#include "support/http_client.hpp"
#include "support/utf8.hpp"
#include "support/json_parse.hpp"

namespace server {

namespace {

using ordered = nlohmann::ordered_json;
// The id under which credentials are written, loaded and deleted here, whatever provider the path
// names; the path's id is only checked and quoted in messages.
constexpr const char* kGateway = "tarvik";
// The user start-up stores the server's own environment key for.
constexpr const char* kOwner = "owner";

// Shared by the PUT and validate routes. Validate reads only `api_key` and `base_url`; PUT passes
// all five on, absent ones as empty optionals.
struct UpsertProviderCredentialRequest {
  std::optional<std::string> api_key;
  std::optional<std::string> auth_token;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_method;
  std::optional<std::map<std::string, std::string>> settings;
};

support::DecodeStatus decode_json(support::JsonSource& src, UpsertProviderCredentialRequest& out) {
  return support::read_record(src, out, "UpsertProviderCredentialRequest",
                              support::field("api_key", &UpsertProviderCredentialRequest::api_key),
                              support::field("auth_token", &UpsertProviderCredentialRequest::auth_token),
                              support::field("base_url", &UpsertProviderCredentialRequest::base_url),
                              support::field("auth_method", &UpsertProviderCredentialRequest::auth_method),
                              support::field("settings", &UpsertProviderCredentialRequest::settings));
}

Response json_ok(const ordered& body) {
  // Compact output with non-ASCII text left as it is. The replace handler matters: by default dump
  // throws on invalid UTF-8, which a message cut by `truncate_bytes` can contain.
  return json_response(200, body.dump(-1, ' ', false, ordered::error_handler_t::replace));
}

// The one body shape of both trial routes: `error` is always present, as null when there is none,
// and `models` is an array even when empty.
ordered validation(bool valid, std::vector<std::string> models, std::optional<std::string> error) {
  ordered body;
  body["valid"] = valid;
  body["models"] = std::move(models);
  body["error"] = error ? ordered(*error) : ordered(nullptr);
  return body;
}

// Counts bytes, not characters, so the cut may fall inside a multi-byte character; `json_ok`
// replaces the broken remainder. With a limit of 200, a text of 200 bytes is returned whole and
// one of 201 becomes 200 bytes plus three dots.
std::string truncate_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

// Tries `key` against the gateway's model list; every failure is an answer.
ordered test_provider_key(const std::string& key, const std::optional<std::string>& base_url) {
  std::string base = base_url ? *base_url : std::string(api::kDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = fmt::format("{}/ai/models", base);
  support::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + key);
  // The trial occupies a thread shared between clients while it waits, so both waits are bounded.
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(10);
  auto response = support::send(request);
  if (!response) return validation(false, {}, fmt::format("network: {}", response.error().message));
  // Made valid UTF-8 before use, since the body is either parsed as JSON or quoted in the error
  // text.
  const std::string body = support::utf8_lossy(response->body);
  if (response->status < 200 || response->status > 299) {
    return validation(false, {},
                      fmt::format("{} {} from {}: {}", response->status, response->reason, url, truncate_bytes(body, 200)));
  }
  // A 2xx status alone makes the key valid. A body that can't be parsed just leaves `models`
  // empty.
  return validation(true, parse_models(body), std::nullopt);
}

// Refusals of hosted mode, then the caller, then the provider id.
tl::expected<server_store::UserRecord, Response> prologue(const AppState& state, const Request& request,
                                                          std::optional<std::string_view> hosted_refusal) {
  // Comes before authentication, so a hosted server gives every caller the same 403, with or
  // without a key. Passing nullopt skips the check.
  if (hosted_refusal && runtime::hosted_auth_enabled()) {
    return tl::make_unexpected(error_response(403, *hosted_refusal));
  }
  auto user = authenticate(state, request);
  if (!user) return tl::make_unexpected(std::move(user.error()));
  // Requires a route pattern with a `{provider}` part; the listing route has none and so
  // authenticates by itself.
  const std::string& provider = request.params.at("provider");
  if (!api::provider_kind_from_id(provider)) {
    return tl::make_unexpected(error_response(400, fmt::format("unsupported provider `{}`", provider)));
  }
  return std::move(*user);
}

constexpr std::string_view kManagementRefused = "provider key management is disabled in hosted user-login mode";
constexpr std::string_view kValidationRefused = "provider key validation is disabled in hosted user-login mode";

}  // namespace

std::vector<std::string> parse_models(std::string_view body) {
  const auto parsed = support::parse_json_bounded(body);
  std::vector<std::string> out;
  // Unparsable input and a top-level value that isn't an object both give an empty list, not an
  // error.
  if (!parsed || !parsed->is_object()) return out;
  const nlohmann::json& value = *parsed;
  // A "data" array settles the answer even when it yields nothing:
  // {"data":[],"models":[{"id":"a"}]} gives no ids.
  if (auto data = value.find("data"); data != value.end() && data->is_array()) {
    for (const auto& item : *data) {
      if (item.is_object() && item.contains("id") && item["id"].is_string()) out.push_back(item["id"]);
    }
    return out;
  }
  if (auto models = value.find("models"); models != value.end() && models->is_array()) {
    for (const auto& item : *models) {
      if (!item.is_object()) continue;
      // A string `id` wins over `name` and is kept unchanged; only names lose their prefix.
      // Entries with neither are skipped.
      if (item.contains("id") && item["id"].is_string()) {
        out.push_back(item["id"]);
      } else if (item.contains("name") && item["name"].is_string()) {
        // A view into the string held by `parsed`, which outlives the loop, so prefixes are
        // dropped without copying: "models/models/x" becomes "x".
        std::string_view name = item["name"].get_ref<const std::string&>();
        while (name.substr(0, 7) == "models/") name.remove_prefix(7);
        out.emplace_back(name);
      }
    }
  }
  return out;
}

// The handlers outlive this call, so each captures its own copy of `state`, and the two that try
// keys share ownership of `outside`.
void add_provider_routes(Router& router, const AppState& state, std::shared_ptr<OutsideCalls> outside) {
  router.add("GET", "/me/providers", [state](const Request& request) {
    auto user = authenticate(state, request);
    if (!user) return std::move(user.error());
    auto listed = state.store().list_provider_credentials(user->id);
    if (!listed) return error_response(500, listed.error().message);
    // Created as an array explicitly, because a default-constructed value would be written as null
    // for a user without credentials.
    ordered providers = ordered::array();
    for (const auto& row : *listed) {
      ordered item;
      item["provider"] = row.provider;
      // The listing tells only whether a secret is stored, never the secret itself.
      item["has_api_key"] = row.has_api_key;
      item["has_auth_token"] = row.has_auth_token;
      item["base_url"] = row.base_url ? ordered(*row.base_url) : ordered(nullptr);
      item["auth_method"] = row.auth_method;
      item["has_settings"] = row.has_settings;
      item["updated_at"] = row.updated_at;
      // Only the owner's credential came from the server's environment;
      // another user's key for the same provider is that user's own.
      item["source"] = user->id == kOwner && state.is_env_provider(row.provider) ? std::string("env") : row.source;
      providers.push_back(std::move(item));
    }
    ordered body;
    body["providers"] = std::move(providers);
    return json_ok(body);
  });

  // A hosted server refuses key management to every caller before asking
  // who it is, so these routes ask for no key from the head.
  router.add("PUT", "/me/providers/{provider}", [state](const Request& request) {
    auto user = prologue(state, request, kManagementRefused);
    if (!user) return std::move(user.error());
    auto body = json_body<UpsertProviderCredentialRequest>(request);
    if (!body) return std::move(body.error());
    // The listing consults this mark: once it is gone, the owner's row reports its stored source
    // rather than "env".
    state.remove_env_provider(kGateway);
    server_store::ProviderCredentialWrite write;
    write.api_key = body->api_key;
    write.auth_token = body->auth_token;
    write.base_url = body->base_url;
    write.auth_method = body->auth_method;
    write.settings = body->settings;
    if (auto stored = state.store().upsert_provider_credential(user->id, kGateway, write); !stored) {
      return store_error_response(stored.error());
    }
    return empty_response(204);
  }, Access::kOpen);

  router.add("DELETE", "/me/providers/{provider}", [state](const Request& request) {
    auto user = prologue(state, request, kManagementRefused);
    if (!user) return std::move(user.error());
    auto deleted = state.store().delete_provider_credential(user->id, kGateway);
    if (!deleted) return error_response(500, deleted.error().message);
    // The store call succeeded but found nothing to delete, which is told apart from a store
    // failure, answered with 500 above.
    if (!*deleted) return error_response(404, fmt::format("provider credential `{}` not found", kGateway));
    return empty_response(204);
  }, Access::kOpen);

  // Trying a key waits on the provider: the try runs on the outside-call
  // threads and the request is answered when it ends.
  router.add("POST", "/me/providers/{provider}/validate", [state, outside](const Request& request) {
    auto user = prologue(state, request, kValidationRefused);
    if (!user) return std::move(user.error());
    auto body = json_body<UpsertProviderCredentialRequest>(request);
    if (!body) return std::move(body.error());
    std::string key(support::trim_unicode(body->api_key.value_or("")));
    // A missing key and one of only whitespace end here alike, as a 200 with `valid` false,
    // without taking a place among the user's calls.
    if (key.empty()) return json_ok(validation(false, {}, std::string("api_key is required")));
    // The closure owns `key` and `base`, because it runs on another thread after this handler has
    // returned and its locals are gone.
    return outside->defer(outside_client_for_tenant(user->id),
                          [key = std::move(key), base = std::move(body->base_url)] {
                            return json_ok(test_provider_key(key, base));
                          });
  }, Access::kOpen);

  router.add("GET", "/me/providers/{provider}/models", [state, outside](const Request& request) {
    // No hosted refusal here: trying the stored key stays available in hosted mode, unlike trying
    // one sent in the request.
    auto user = prologue(state, request, std::nullopt);
    if (!user) return std::move(user.error());
    const std::string& provider = request.params.at("provider");
    auto stored = state.store().load_provider_credential(user->id, kGateway);
    if (!stored) return error_response(500, stored.error().message);
    if (!*stored) return json_ok(validation(false, {}, fmt::format("no credential saved for `{}`", provider)));
    const std::string key(support::trim_unicode((*stored)->api_key));
    if (key.empty()) return json_ok(validation(false, {}, fmt::format("`{}` has no api_key stored", provider)));
    std::optional<std::string> base;
    // A blank stored address counts as none, so `test_provider_key` falls back to the default base
    // URL.
    if ((*stored)->base_url) {
      std::string trimmed(support::trim_unicode(*(*stored)->base_url));
      if (!trimmed.empty()) base = std::move(trimmed);
    }
    return outside->defer(outside_client_for_tenant(user->id), [key, base = std::move(base)] {
      return json_ok(test_provider_key(key, base));
    });
  });
}

}  // namespace server
