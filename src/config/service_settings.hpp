#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The services the engine and its tools call, and the credentials the user
// exports for them, as read from the environment (honouring test overrides).
// Defaults for unset values belong to the callers.
namespace runtime {

/// TARVIK_WEB_SEARCH_BASE_URL (text).
std::optional<std::string> web_search_base_url();

/// The knowledge service's address and key (text values).
struct KnowledgeServiceSettings {
  std::optional<std::string> url;  // TARVIK_KB_URL
  /// Set even when empty; which variables, in which order, is the reader's.
  std::optional<std::string> key;
};
/// For the knowledge tool: the key is the first set of TARVIK_KB_KEY,
/// QX_API_KEY, TARVIK_API_KEY and TARVIK_AUTH_TOKEN.
KnowledgeServiceSettings knowledge_service_settings();
/// For the REPL's /knowledge: the key is TARVIK_API_KEY, else QX_API_KEY.
KnowledgeServiceSettings knowledge_command_settings();

/// For the orchestrator's /knowledge: the key is the first set of
/// TARVIK_API_KEY, TARVIK_AUTH_TOKEN and QX_API_KEY.
KnowledgeServiceSettings knowledge_query_settings();

/// The render service's address (text values).
struct RenderServiceSettings {
  std::optional<std::string> render_url;  // TARVIK_RENDER_URL
  std::optional<std::string> base_url;    // TARVIK_BASE_URL
};
RenderServiceSettings render_service_settings();

/// True when COMPOSIO_API_KEY or TARVIK_COMPOSIO_KEY is set (text, even empty).
bool app_service_key_set();

/// TARVIK_BASE_URL, else ARDENT_BASE_URL (text); none when neither is set.
std::optional<std::string> provider_base_url();

/// Where releases are looked up and downloaded (text values):
/// TARVIK_RELEASE_API_BASE and TARVIK_RELEASE_DOWNLOAD_BASE. Unset means the
/// code host's own addresses.
struct ReleaseHostSettings {
  std::optional<std::string> api_base;
  std::optional<std::string> download_base;
};
ReleaseHostSettings release_host_settings();

/// The account's own credentials as raw bytes (set even when empty); the
/// provider client refuses a value that is not UTF-8.
struct AccountCredentialVariables {
  std::optional<std::string> api_key;     // TARVIK_API_KEY
  std::optional<std::string> auth_token;  // TARVIK_AUTH_TOKEN
};
AccountCredentialVariables account_credential_variables();

/// The account as the REPL's doctor line shows it: a credential is present
/// when TARVIK_AUTH_TOKEN, else TARVIK_API_KEY, is set to text that is not
/// empty (not trimmed: a lone space counts); the free model applies only
/// when TARVIK_MODE is exactly "free".
struct AccountPresence {
  bool credential_present = false;
  bool free_mode = false;
};
AccountPresence account_presence();

/// The account service's base addresses as the environment overrides them
/// (text values, unchanged; a value that is not UTF-8 counts as unset).
struct AccountServiceSettings {
  std::optional<std::string> auth_url;     // TARVIK_AUTH_URL
  std::optional<std::string> api_url;      // TARVIK_ACCOUNT_API_URL
  std::optional<std::string> billing_url;  // TARVIK_BILLING_URL
  std::optional<std::string> gateway_url;  // TARVIK_BASE_URL, even when empty
};
AccountServiceSettings account_service_settings();

/// The credential variables whose values are masked, in the order applied.
const std::vector<std::string_view>& sensitive_env_vars();

/// Each of `sensitive_env_vars` that is set (text), with its value, in the
/// same order.
std::vector<std::pair<std::string_view, std::string>> sensitive_env_values();

}  // namespace runtime
