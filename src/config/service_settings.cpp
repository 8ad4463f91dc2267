/*
 * Gathers the addresses and credentials of outside services from the environment into small
 * structs of optionals. Each reader looks the variables up again, and an unset one stays empty so
 * that the caller can apply its own default. The three knowledge readers differ only in which key
 * variables they try and in what order, and the account readers differ in how they treat empty or
 * non-text values. The masking pair shares one fixed list of names.
 */
#include "config/service_settings.hpp"

#include "config/environment.hpp"

namespace runtime {

std::optional<std::string> web_search_base_url() { return env_text("TARVIK_WEB_SEARCH_BASE_URL"); }

ReleaseHostSettings release_host_settings() {
  return ReleaseHostSettings{env_text("TARVIK_RELEASE_API_BASE"), env_text("TARVIK_RELEASE_DOWNLOAD_BASE")};
}

KnowledgeServiceSettings knowledge_service_settings() {
  KnowledgeServiceSettings out;
  out.url = env_text("TARVIK_KB_URL");
  // The search stops at the first variable that is set, even to nothing: with TARVIK_KB_KEY empty
  // and QX_API_KEY "k", the key is the empty text and "k" is not tried.
  for (const std::string_view name : {"TARVIK_KB_KEY", "QX_API_KEY", "TARVIK_API_KEY", "TARVIK_AUTH_TOKEN"}) {
    out.key = env_text(name);
    if (out.key) break;
  }
  return out;
}

KnowledgeServiceSettings knowledge_command_settings() {
  KnowledgeServiceSettings out;
  out.url = env_text("TARVIK_KB_URL");
  out.key = env_text("TARVIK_API_KEY");
  if (!out.key) out.key = env_text("QX_API_KEY");
  return out;
}

KnowledgeServiceSettings knowledge_query_settings() {
  KnowledgeServiceSettings out;
  out.url = env_text("TARVIK_KB_URL");
  for (const std::string_view name : {"TARVIK_API_KEY", "TARVIK_AUTH_TOKEN", "QX_API_KEY"}) {
    out.key = env_text(name);
    if (out.key) break;
  }
  return out;
}

RenderServiceSettings render_service_settings() {
  return RenderServiceSettings{env_text("TARVIK_RENDER_URL"), env_text("TARVIK_BASE_URL")};
}

bool app_service_key_set() { return env_text("COMPOSIO_API_KEY") || env_text("TARVIK_COMPOSIO_KEY"); }

std::optional<std::string> provider_base_url() {
  if (auto url = env_text("TARVIK_BASE_URL")) return url;
  return env_text("ARDENT_BASE_URL");
}

AccountCredentialVariables account_credential_variables() {
  return AccountCredentialVariables{env_raw("TARVIK_API_KEY"), env_raw("TARVIK_AUTH_TOKEN")};
}

AccountPresence account_presence() {
  const bool present = env_non_empty("TARVIK_AUTH_TOKEN").has_value() || env_non_empty("TARVIK_API_KEY").has_value();
  // An unset TARVIK_MODE is an empty optional, which never equals "free", so the flag is false
  // then.
  return AccountPresence{present, env_text("TARVIK_MODE") == "free"};
}

AccountServiceSettings account_service_settings() {
  return AccountServiceSettings{env_text("TARVIK_AUTH_URL"), env_text("TARVIK_ACCOUNT_API_URL"),
                                env_text("TARVIK_BILLING_URL"), env_text("TARVIK_BASE_URL")};
}

const std::vector<std::string_view>& sensitive_env_vars() {
  // Built once and kept for the life of the program, so the returned reference, and the name views
  // that sensitive_env_values hands out, stay valid.
  static const std::vector<std::string_view> names = {
      "TARVIK_API_KEY",     "ARDENT_API_KEY",   "OPENAI_API_KEY",        "GEMINI_API_KEY", "XAI_API_KEY",
      "OPENROUTER_API_KEY", "BEDROCK_API_KEY",  "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
      "STABILITY_API_KEY",  "TARVIK_AUTH_TOKEN", "GITHUB_TOKEN",         "GH_TOKEN",       "SLACK_TOKEN",
      "DATABASE_URL",       "REDIS_URL",        "MONGO_URI",
  };
  return names;
}

std::vector<std::pair<std::string_view, std::string>> sensitive_env_values() {
  std::vector<std::pair<std::string_view, std::string>> out;
  for (const std::string_view name : sensitive_env_vars()) {
    if (auto value = env_text(name)) out.emplace_back(name, std::move(*value));
  }
  return out;
}

}  // namespace runtime
