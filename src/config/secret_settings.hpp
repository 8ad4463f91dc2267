#pragma once

#include <string_view>

#include "config/json.hpp"

// Configuration shown where others read it (the model's system prompt)
// keeps its shape but not its secrets.
namespace runtime {

/// Whether a configuration key names something secret: its name, in lower
/// case with its joins (`_`, `-`, `.`, spaces) taken out, holds anywhere one
/// of the words key, token, secret, password (passwd, passphrase),
/// credential, cookie, bearer or auth (authorization). "apiKey",
/// "X-Auth-Token", "apitoken", "APITOKEN2" and "privatekey" do; "model" and
/// "clientId" do not.
bool names_a_secret(std::string_view key);

/// Whether an environment variable's name looks secret, by the same words.
bool env_name_looks_secret(std::string_view name);

/// Replaces with "***", anywhere in `object`: the value of every key that
/// `names_a_secret`, every member of a `headers` object, and every member of
/// an `env` object whose name `env_name_looks_secret`.
void mask_secret_settings(JsonObject& object);

}  // namespace runtime
