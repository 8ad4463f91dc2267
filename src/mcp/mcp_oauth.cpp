/*
 * Turns a server's OAuth settings into request headers by asking the registered providers in
 * order; the first one that handles the server decides, and its error ends the search.
 */
#include "mcp/mcp_oauth.hpp"

#include <fmt/format.h>

namespace runtime::mcp_oauth {

std::string McpOAuthError::display() const {
  switch (kind) {
    case Kind::UserAuthRequired: return fmt::format("user auth required: {}", message);
    case Kind::TokenRefreshFailed: return fmt::format("token refresh failed: {}", message);
    case Kind::Misconfigured: return fmt::format("oauth misconfigured: {}", message);
  }
  return message;
}

tl::expected<std::optional<std::map<std::string, std::string>>, McpOAuthError> McpOAuthRegistry::resolve_headers(
    const std::string& server_name, const mcp_client::McpEndpointAuth& auth) const {
  const auto* oauth = std::get_if<mcp_client::McpEndpointAuthOAuth>(&auth);
  if (oauth == nullptr) return std::nullopt;
  for (const auto& provider : providers) {
    if (!provider->handles(server_name, oauth->config)) continue;
    auto creds = provider->credentials(server_name, oauth->config);
    if (!creds) return tl::make_unexpected(creds.error());
    std::map<std::string, std::string> headers{{"Authorization", fmt::format("Bearer {}", creds->access_token)}};
    // Assignment overwrites, so a provider's own "Authorization" entry replaces the bearer one,
    // and of two entries with the same name the later wins. Names are matched with their case.
    for (auto& [name, value] : creds->headers) headers[name] = value;
    return headers;
  }
  return std::nullopt;
}

}  // namespace runtime::mcp_oauth
