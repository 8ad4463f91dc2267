/*
 * Turns a model name into an ordered list of ready clients: resolve finds a credential for each
 * route candidate, and client_for matches it against the kept clients, at most one per provider.
 */
#include "host/provider_execution.hpp"

#include <utility>

#include "api/oauth_refresh.hpp"
#include "api/providers.hpp"

namespace host {

api::ProviderClient ProviderExecutions::client_for(api::ProviderKind provider, api::AuthSource auth) {
  // Held through construction as well, so two threads arriving with the same new credential end up
  // sharing one client.
  std::lock_guard lock(mu_);
  for (auto& kept : kept_) {
    if (kept.provider == provider && kept.auth == auth) return kept.client;
  }
  auto client = api::ProviderClient::from_auth_source(provider, auth);
  // A renewed login replaces the client of the old one.
  std::erase_if(kept_, [provider](const Kept& kept) { return kept.provider == provider; });
  kept_.push_back(Kept{provider, std::move(auth), client});
  return client;
}

std::vector<ResolvedProviderExecution> ProviderExecutions::resolve(std::string_view model,
                                                                   const runtime::RuntimeFeatureConfig& features) {
  std::vector<ResolvedProviderExecution> out;
  for (auto& candidate : api::model_route_candidates(model)) {
    auto auth = api::resolve_startup_auth_source(
        [&]() -> tl::expected<std::optional<runtime::OAuthConfig>, api::ApiError> { return features.oauth; });
    // The error is dropped here, so when no candidate has a credential the caller gets an empty
    // list.
    if (!auth) continue;
    out.push_back(ResolvedProviderExecution{candidate.model, client_for(candidate.provider, std::move(*auth)),
                                            candidate.provider});
  }
  return out;
}

}  // namespace host
