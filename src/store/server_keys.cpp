/*
 * Makes and digests API keys, and converts provider settings between JSON text and a string map.
 * Random bytes and SHA-256 digests go through one hex encoder, so both come out in the same
 * lower-case form. No state is kept between calls.
 */
#include "store/server_keys.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/utf8.hpp"

namespace server_store {

namespace {

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, with leading zeros kept: 0x0a gives "0a".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  // Asking for zero bytes skips the generator and also yields an empty string.
  if (bytes > 0 && RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) return {};
  return hex(buffer.data(), buffer.size());
}

std::string sha256_hex(std::string_view text) {
  // Sized for the largest EVP digest; `length` receives the 32 bytes SHA-256 fills, and only those
  // are encoded.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return hex(digest.data(), length);
}

std::string generate_api_key() { return "qx_usr_" + random_hex(24); }

std::string hash_api_key(std::string_view key) { return sha256_hex(key); }

std::string preview_api_key(std::string_view key) {
  // From 9 bytes up the two ends can't overlap: "abcdefghi" gives "abcd...fghi".
  if (key.size() <= 8) return std::string(key);
  return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
}

tl::expected<std::optional<ProviderSettings>, std::string> parse_provider_settings(std::string_view text) {
  const std::string_view trimmed = support::trim_unicode(text);
  // Only the exact "{}" stops here; "{ }" is parsed and caught by the empty check at the end.
  if (trimmed.empty() || trimmed == "{}") return std::nullopt;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(trimmed);
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  if (!value.is_object()) return tl::make_unexpected(std::string("provider settings are not a JSON object"));
  ProviderSettings settings;
  for (const auto& [key, item] : value.items()) {
    // One non-string value rejects the whole object, so callers never get a partial map.
    if (!item.is_string()) {
      return tl::make_unexpected("provider setting `" + key + "` is not a string");
    }
    settings.emplace(key, item.get<std::string>());
  }
  if (settings.empty()) return std::nullopt;
  return settings;
}

std::string provider_settings_text(const ProviderSettings& settings) {
  // Starting from an explicit object makes an empty map print "{}" instead of "null", which
  // parsing would reject.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : settings) object[key] = value;
  return object.dump();
}

}  // namespace server_store
