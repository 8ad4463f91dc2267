/*
 * Answers questions about models with fixed values, whatever name is passed; only available_models
 * looks further, at the environment and the saved login.
 */
#include "api/providers.hpp"

#include "api/tarvik_credentials.hpp"
#include "support/utf8.hpp"

namespace api {

std::string resolve_model_alias(std::string_view) { return std::string(kTarvikModel); }

std::vector<std::string_view> all_models() { return {kTarvikModel}; }

std::vector<std::string_view> available_models() {
  const auto present = has_auth_from_env_or_saved();
  if (present && *present) return {kTarvikModel};
  return {};
}

std::uint32_t max_tokens_for_model(std::string_view) { return 64000; }

std::optional<ProviderKind> provider_kind_from_id(std::string_view id) {
  // The whole trimmed name is compared, so " Tarvik " matches but the model id "tarvik-beta" does
  // not.
  const std::string name = support::ascii_lower(support::trim_unicode(id));
  if (name == "tarvik" || name == "qx") return ProviderKind::Tarvik;
  return std::nullopt;
}

std::vector<ModelRouteCandidate> model_route_candidates(std::string_view) {
  return {ModelRouteCandidate{std::string(kTarvikModel), ProviderKind::Tarvik}};
}

}  // namespace api
