/*
 * Copies the saved account credentials and mode into environment variables that hold no usable
 * value yet, and reports what was written. A failed key load returns before anything is set, while
 * a failed read of the mode still returns the report built so far. The presence checks see
 * overrides, but the writes go to the process environment.
 */
#include "config/credential_env.hpp"

#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

// Either the provider or the variable name is enough; only the provider ignores ASCII case.
bool is_account_credential(const ManagedProviderCredential& cred) {
  return support::ascii_lower(cred.provider) == "tarvik" || cred.env_var == "TARVIK_AUTH_TOKEN" ||
         cred.env_var == "TARVIK_API_KEY";
}

}  // namespace

bool env_has_value(std::string_view name) { return env_trimmed(name).has_value(); }

tl::expected<CredentialEnvReport, CredentialError> install_saved_credentials_into_env() {
  auto saved = load_managed_provider_credentials();
  if (!saved) return tl::make_unexpected(saved.error());

  CredentialEnvReport report;
  for (const auto& cred : *saved) {
    if (!is_account_credential(cred)) continue;
    CredentialEnvEntry entry{cred.provider, cred.env_var, false};
    // set_env refuses names and values the environment can't hold (a NUL,
    // an "=" in the name); such an entry is reported as not installed.
    if (!cred.api_key.empty() && !env_has_value(cred.env_var)) {
      entry.installed = set_env(cred.env_var, cred.api_key);
    }
    if (entry.installed && cred.env_var == "TARVIK_AUTH_TOKEN") report.auth_token_installed = true;
    report.entries.push_back(std::move(entry));
  }

  auto root = load_credentials_root_json();
  if (!root) return report;
  auto mode = root->find("tarvik_mode");
  if (mode == root->end() || !mode->is_string()) return report;
  const std::string trimmed(support::trim_unicode(mode->get_ref<const std::string&>()));
  if (trimmed.empty()) return report;
  report.mode = trimmed;
  // The saved mode is reported even when the environment's own value wins; mode_installed tells
  // the two apart.
  if (!env_has_value("TARVIK_MODE")) report.mode_installed = set_env("TARVIK_MODE", trimmed);
  return report;
}

bool credential_variable_present(std::string_view name) { return env_has_value(name); }

}  // namespace runtime
