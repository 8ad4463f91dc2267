#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// The HTTP server's API keys and the small value rules around them. A key is
// shown to its user once; the store keeps only its hash and a preview.
namespace server_store {

/// Lowercase hex of `bytes` random bytes from the secure generator; empty
/// when the generator fails (never in practice).
std::string random_hex(std::size_t bytes);

/// Lowercase hex SHA-256 of the bytes of `text` (64 digits).
std::string sha256_hex(std::string_view text);

/// "qx_usr_" and 48 lowercase hex digits of secure random bytes.
std::string generate_api_key();

/// The stored form of a key: its unsalted SHA-256, so a lookup by hash works.
std::string hash_api_key(std::string_view key);

/// First 4 bytes, "...", last 4 bytes; a key of 8 bytes or fewer is its own
/// preview.
std::string preview_api_key(std::string_view key);

using ProviderSettings = std::map<std::string, std::string>;

/// The settings of a stored credential: none for a blank text, "{}" or an
/// empty object; the map for an object of strings; an error text for
/// anything else.
tl::expected<std::optional<ProviderSettings>, std::string> parse_provider_settings(std::string_view text);

/// Compact JSON object of `settings`, keys in byte order.
std::string provider_settings_text(const ProviderSettings& settings);

}  // namespace server_store
