#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "config/secret_store.hpp"

// Three small jobs around the user's credentials: the OAuth token set of the
// provider's browser login, kept encrypted under "oauth" in
// `credentials.json`; the form of a token refresh; and `.env` files, loaded
// into the process environment at start-up.
namespace runtime {

struct OAuthConfig;

struct OAuthTokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  // kept as given, never interpreted here
  std::vector<std::string> scopes;

  bool operator==(const OAuthTokenSet&) const = default;
};

struct OAuthRefreshRequest {
  std::string grant_type = "refresh_token";
  std::string refresh_token;
  std::string client_id;
  std::vector<std::string> scopes;

  /// A refresh of `refresh_token` for the configured client, asking for
  /// `scopes` when given and for the configured scopes otherwise.
  static OAuthRefreshRequest from_config(const OAuthConfig& config, std::string_view refresh_token,
                                         const std::optional<std::vector<std::string>>& scopes = std::nullopt);

  /// The form fields of the token request: always "client_id", "grant_type",
  /// "refresh_token" and "scope" (the scopes joined by blanks; "" when none).
  std::map<std::string, std::string> form_params() const;
};

/// The credentials root of the store (see load_credentials_root_json).
tl::expected<nlohmann::json, CredentialError> credentials_root();

/// The stored form of `tokens`: {"encrypted": <secret text of its compact
/// JSON>}. Fails when the master key can't be had.
tl::expected<nlohmann::json, CredentialError> encrypt_oauth_value(const OAuthTokenSet& tokens);

/// The token set held by an "oauth" value: none for null; the decrypted set
/// for {"encrypted": "..."}; otherwise the value read as the plain record.
/// Fails (invalid data) when it can't be decrypted or doesn't have the
/// record's shape.
tl::expected<std::optional<OAuthTokenSet>, CredentialError> decrypt_oauth_value(const nlohmann::json& value);

/// The saved token set; none when the store holds none. Fails on a store
/// error or a value that can't be decrypted or read.
tl::expected<std::optional<OAuthTokenSet>, CredentialError> load_oauth_credentials();

/// Saves `tokens` encrypted, keeping everything else in the store. Nothing
/// is written when the store can't be read or the set can't be encrypted.
tl::expected<void, CredentialError> save_oauth_credentials(const OAuthTokenSet& tokens);

/// Removes the saved token set; rewrites the store even when there was none.
tl::expected<void, CredentialError> clear_oauth_credentials();

/// One `NAME=value` line of a `.env` file, both views into the text.
struct DotenvEntry {
  std::string_view name;
  std::string_view value;

  friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

/// The assignments of a `.env` text in file order: lines trimmed, blank,
/// `#` and `=`-less lines and empty names skipped, one pair of matching
/// quotes taken off the value. Never fails.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

/// Sets the variables of the `.env` file at `path` that have no value yet
/// (unset, empty, or not UTF-8) and returns how many it set. A missing file
/// sets nothing and returns 0; a file that can't be read or is not UTF-8 is
/// an error, and nothing is set then.
tl::expected<std::size_t, CredentialError> load_dotenv_from(const std::filesystem::path& path);

/// `load_dotenv_from` of the workspace's `.tarvik/.env`, opened beneath
/// `workspace` and read from what was opened: one that leads out of it is
/// skipped with a notice and sets nothing.
tl::expected<std::size_t, CredentialError> load_workspace_dotenv(const std::filesystem::path& workspace);

/// `load_dotenv_from` of the `.env` in the user's configuration home; fails
/// (not found) when no home can be resolved.
tl::expected<std::size_t, CredentialError> load_dotenv();

/// Writes the commented `.env` template into the user's configuration home
/// (creating the home) and returns its path; none, writing nothing, when
/// anything already exists at `.env`. Fails when no home can be resolved or
/// the file system refuses.
tl::expected<std::optional<std::filesystem::path>, CredentialError> create_dotenv_template();

}  // namespace runtime
