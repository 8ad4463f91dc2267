#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/secret_store.hpp"

// Start-up exports the saved account credentials so that every later
// component finds them in the environment exactly as if the user had set
// them; a value the environment already holds always wins.
namespace runtime {

struct CredentialEnvEntry {
  std::string provider;
  std::string env_var;
  bool installed = false;  // the key was written into the environment

  bool operator==(const CredentialEnvEntry&) const = default;
};

struct CredentialEnvReport {
  std::vector<CredentialEnvEntry> entries;  // ascending provider id
  std::optional<std::string> mode;          // the saved account mode, trimmed
  bool auth_token_installed = false;
  bool mode_installed = false;
};

/// True when `name` is set to valid UTF-8 that is not blank after trimming.
bool env_has_value(std::string_view name);

/// Whether the credential variable `name` (one a saved provider key is
/// exported as) holds a value, as `env_has_value` reads it; for reports.
bool credential_variable_present(std::string_view name);

/// Exports the saved account key, token and mode into variables that have no
/// value. Keys of other vendors are left alone. Fails, exporting nothing,
/// when the saved keys can't be loaded; a failure to read the mode after that
/// is ignored.
tl::expected<CredentialEnvReport, CredentialError> install_saved_credentials_into_env();

}  // namespace runtime
