#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

// The credential store: `credentials.json` in the store home, with every
// secret value kept as "enc:v1:<nonce>:<ciphertext>" (AES-256-GCM under the
// master key from TARVIK_SECRET_KEY or `secret.key`). Other components that
// keep secrets at rest use the same secret text through encrypt_secret and
// decrypt_secret. Nothing is cached: every call reads the key and the file
// again, and every change rewrites the whole root.
namespace runtime {

/// The master key file in a configuration home, when TARVIK_SECRET_KEY
/// names none.
inline constexpr const char* kSecretKeyFileName = "secret.key";

enum class CredentialErrorKind {
  NotFound,      // no store home can be resolved
  InvalidInput,  // a caller's argument (key material, root value) is unusable
  InvalidData,   // stored data is malformed, altered or under another key
  Io,            // the file system refused
  Other,         // the random source failed
};

/// A failure of the credential store or of its users (OAuth storage, .env
/// loading, the credential export).
struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::Other;
  std::string message;
};

using MasterKey = std::array<std::uint8_t, 32>;

/// One saved provider key as loaded, decrypted.
struct ManagedProviderCredential {
  std::string provider;
  std::string env_var;  // trimmed
  std::string api_key;
  std::string api_key_preview;
  std::string auth_method;
  std::uint64_t updated_at = 0;  // ms since the epoch; 0 when the file holds none

  bool operator==(const ManagedProviderCredential&) const = default;
};

/// True when `text` starts with "enc:v1:".
bool is_encrypted_secret(std::string_view text);

/// `plain` as secret text with a fresh nonce. The empty text and a text that
/// is already a secret text are returned unchanged (no key needed). Fails
/// when the master key can't be had or the random source fails.
tl::expected<std::string, CredentialError> encrypt_secret(std::string_view plain);

/// The plain text of a secret text. The empty text and a text without the
/// "enc:v1:" prefix are returned unchanged. Fails (invalid data) on a
/// malformed secret text, one written under another key or altered, and on a
/// plaintext that is not UTF-8; fails when the master key can't be had.
tl::expected<std::string, CredentialError> decrypt_secret(std::string_view text);

/// A display form of a key: "" for "", "****" for 1-8 bytes, else the first
/// and last four bytes around "..." (cut back to whole characters). Never
/// fails.
std::string preview_secret(std::string_view key);

/// The master key: from TARVIK_SECRET_KEY when it is set (even empty),
/// otherwise from `secret.key` in the store home, which is created (mode
/// 0600) when missing. Fails when the material is empty, the home can't be
/// resolved, or the key file can't be read (it is never replaced) or made.
tl::expected<MasterKey, CredentialError> load_master_key();

/// The key spelt by `material`: base64 of 32 bytes, else 64 hex digits, else
/// the SHA-256 of the text. Fails (invalid input) on blank material.
tl::expected<MasterKey, CredentialError> derive_key_material(std::string_view material);

/// The credentials root at `path` as a JSON object; an empty object when the
/// file is missing or blank. Fails on a read error, invalid JSON or a
/// non-object value, the last two as "{path}: " and the reason.
tl::expected<nlohmann::json, CredentialError> read_credentials_root(
    const std::filesystem::path& path);

/// Writes `root` (an object) to `path` atomically with mode 0600: two-space
/// indentation, keys in byte order, a final newline. Fails (invalid input)
/// on a non-object and on any file system error, leaving the file as it was.
tl::expected<void, CredentialError> write_credentials_root(const std::filesystem::path& path,
                                                           const nlohmann::json& root);

/// `read_credentials_root` of `credentials.json` in the store home.
tl::expected<nlohmann::json, CredentialError> load_credentials_root_json();

/// `write_credentials_root` of `credentials.json` in the store home.
tl::expected<void, CredentialError> write_credentials_root_json(const nlohmann::json& root);

/// Saves `api_key` encrypted under `provider` (replacing that entry whole)
/// and makes it the active provider. Fails on a store error or when
/// "providers" is not an object; nothing is written then.
tl::expected<void, CredentialError> save_managed_provider_credential(
    std::string_view provider, std::string_view env_var, std::string_view api_key,
    std::string_view auth_method);

/// Every usable saved key, decrypted, in ascending provider id; unusable
/// entries are skipped. Entries in an older or incomplete form are rewritten
/// in the current form. One entry that can't be decrypted fails the whole
/// call, and nothing is written then.
tl::expected<std::vector<ManagedProviderCredential>, CredentialError>
load_managed_provider_credentials();

/// Removes the entry of `provider` (and "active_provider" when it names it).
/// Returns false, writing nothing, when there is no such entry.
tl::expected<bool, CredentialError> remove_managed_provider_credential(std::string_view provider);

}  // namespace runtime
