#include "config/secret_settings.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "support/utf8.hpp"

namespace runtime {

namespace {

// The words a secret's name holds. "authorization", "oauth" and "apikey"
// hold one of them already.
constexpr std::string_view kSecretWords[] = {"key",        "token",  "secret", "password", "passwd",
                                             "passphrase", "credential", "cookie", "bearer",   "auth"};

// The name in lower case with its joins (`_`, `-`, `.`, spaces) taken out,
// so "API_TOKEN", "apiToken" and "pass-word" read as the words they join.
std::string joined_lower(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out.push_back(c);
  }
  return support::ascii_lower(out);
}

void mask_value(JsonValue& value);

void mask_object(JsonObject& object) {
  for (auto& [key, value] : object) {
    if (names_a_secret(key)) {
      value = JsonValue("***");
      continue;
    }
    JsonObject* inner = value.as_object();
    if (inner != nullptr && (key == "headers" || key == "env")) {
      for (auto& [name, entry] : *inner) {
        if (key == "headers" || env_name_looks_secret(name)) entry = JsonValue("***");
      }
      continue;
    }
    mask_value(value);
  }
}

void mask_value(JsonValue& value) {
  if (JsonObject* object = value.as_object()) {
    mask_object(*object);
  } else if (JsonArray* items = value.as_array()) {
    for (auto& item : *items) mask_value(item);
  }
}

}  // namespace

bool names_a_secret(std::string_view key) {
  // Anywhere in the name, not only as a word of its own: "apitoken",
  // "APITOKEN2" and "privatekey" are secrets as much as "api_token". A
  // harmless name that holds a word ("monkey") is masked too; a secret
  // shown is worse than a setting hidden.
  const std::string name = joined_lower(key);
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

bool env_name_looks_secret(std::string_view name) { return names_a_secret(name); }

void mask_secret_settings(JsonObject& object) { mask_object(object); }

}  // namespace runtime
