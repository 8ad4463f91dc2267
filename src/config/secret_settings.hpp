#pragma once

#include <string_view>

#include "config/json.hpp"

// Configuration shown where others read it (the model's system prompt)
// keeps its shape but not its secrets.
namespace runtime {

/// Whether a configuration key names something secret: one of its words
/// (split at `_`, `-`, `.` and lower-to-upper case changes, compared without
/// case) is a key, token, secret, password, credential, cookie or bearer,
/// or an auth/authorization word. "apiKey", "X-Auth-Token" and "tokenUrl"
/// do; "includeCoAuthoredBy" does not.
bool names_a_secret(std::string_view key);

/// Whether an environment variable's name looks secret: it holds KEY,
/// TOKEN, SECRET, PASSWORD, CREDENTIAL or AUTH anywhere, in any case.
bool env_name_looks_secret(std::string_view name);

/// Replaces with "***", anywhere in `object`: the value of every key that
/// `names_a_secret`, every member of a `headers` object, and every member of
/// an `env` object whose name `env_name_looks_secret`.
void mask_secret_settings(JsonObject& object);

}  // namespace runtime
