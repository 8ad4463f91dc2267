#include "config/secret_settings.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "support/utf8.hpp"

namespace runtime {

namespace {

bool is_lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string> words_of(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    if (!word.empty()) words.push_back(support::ascii_lower(word));
    word.clear();
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ') {
      flush();
      continue;
    }
    if (is_upper(c) && i > 0 && is_lower(key[i - 1])) flush();
    word.push_back(c);
  }
  flush();
  return words;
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
  static constexpr std::string_view kSecretWords[] = {
      "key",    "keys",   "apikey",      "token",       "tokens",        "secret",  "secrets",
      "password", "passwd", "passphrase", "credential", "credentials", "cookie", "cookies",
      "bearer", "auth",   "oauth",       "authorization", "authorize",
  };
  const auto words = words_of(key);
  return std::any_of(words.begin(), words.end(), [](const std::string& word) {
    return std::find(std::begin(kSecretWords), std::end(kSecretWords), word) != std::end(kSecretWords);
  });
}

bool env_name_looks_secret(std::string_view name) {
  static constexpr std::string_view kSecretParts[] = {"key", "token", "secret", "password", "credential", "auth"};
  const std::string lower = support::ascii_lower(name);
  return std::any_of(std::begin(kSecretParts), std::end(kSecretParts),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

void mask_secret_settings(JsonObject& object) { mask_object(object); }

}  // namespace runtime
