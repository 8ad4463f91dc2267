/*
 * Asks the gateway once for its model list, without retry, and reduces the JSON answer to chat
 * model ids. fetch_catalog_model_ids picks the credential, sends the request and parses the body;
 * catalog_model_ids does the reduction and needs neither network nor environment. The helpers hand
 * out pointers into the parsed document, so it has to outlive them.
 */
#include "api/model_catalog.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/tarvik_credentials.hpp"
#include "api/tarvik_provider.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace api {

namespace {

using json = nlohmann::json;

// Looks for the words anywhere in the lowered id, so "My-Embed-3" is dropped for "embed"; a name
// that contains none of them passes.
bool is_chat_model(std::string_view id) {
  static constexpr std::string_view kExcluded[] = {"embed", "moderation", "whisper", "dall-e",
                                                   "tts",   "babbage",    "davinci"};
  const std::string lower = support::ascii_lower(id);
  return std::none_of(std::begin(kExcluded), std::end(kExcluded),
                      [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

const json* array_member(const json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find(key);
  return it != document.end() && it->is_array() ? &*it : nullptr;
}

// An "id" that is not a string does not end the search: {"id": 7, "name": "m"} gives "m".
const std::string* entry_id(const json& entry) {
  for (const char* key : {"id", "name"}) {
    if (!entry.is_object()) break;
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_string()) return it->get_ptr<const std::string*>();
  }
  return entry.is_string() ? entry.get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::vector<std::string> catalog_model_ids(const json& document) {
  const json* entries = array_member(document, "data");
  // An empty "data" array still counts as found, so "models" is not looked at then.
  if (entries == nullptr) entries = array_member(document, "models");
  if (entries == nullptr && document.is_array()) entries = &document;
  std::vector<std::string> ids;
  if (entries == nullptr) return ids;
  for (const json& entry : *entries) {
    const std::string* id = entry_id(entry);
    if (id != nullptr && is_chat_model(*id)) ids.push_back(*id);
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

tl::expected<std::vector<std::string>, ApiError> fetch_catalog_model_ids(std::chrono::milliseconds timeout) {
  auto auth = AuthSource::from_env_or_saved();
  if (!auth) return tl::make_unexpected(std::move(auth.error()));

  support::HttpRequest request;
  request.method = "GET";
  std::string base = read_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + "/ai/models";
  auth->apply(request.headers);
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  // Has to run before send_whole, as the headers already hold the secret.
  if (auth->has_credential()) {
    if (auto refused = refuse_plain_http_secret(request.url)) return tl::make_unexpected(std::move(*refused));
  }

  auto response = send_whole(request);
  if (!response) return tl::make_unexpected(std::move(response.error()));
  // Also covers an error answer whose body broke off, which send_whole returns with its status and
  // an empty body.
  if (response->status < 200 || response->status > 299) return std::vector<std::string>();
  auto document = support::parse_value(response->body);
  if (!document) {
    return tl::make_unexpected(ApiError{ApiError::Http{"error decoding response body: " + document.error().message}});
  }
  return catalog_model_ids(*document);
}

}  // namespace api
