#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "mcp/mcp_client.hpp"

// Bearer headers for remote MCP servers. No provider ships with the engine:
// the registry is the shape a provider must fit.
namespace runtime::mcp_oauth {

struct McpOAuthError {
  enum class Kind { UserAuthRequired, TokenRefreshFailed, Misconfigured };
  Kind kind = Kind::Misconfigured;
  std::string message;

  /// "user auth required: {}", "token refresh failed: {}" or
  /// "oauth misconfigured: {}".
  std::string display() const;
  bool operator==(const McpOAuthError&) const = default;
};

struct McpOAuthCredentials {
  std::string access_token;
  /// Further headers in order; they may replace the bearer header.
  std::vector<std::pair<std::string, std::string>> headers;
};

class McpOAuthProvider {
 public:
  virtual ~McpOAuthProvider() = default;
  virtual bool handles(const std::string& server_name, const McpOAuthConfig& config) const = 0;
  virtual tl::expected<McpOAuthCredentials, McpOAuthError> credentials(const std::string& server_name,
                                                                       const McpOAuthConfig& config) const = 0;
};

struct McpOAuthRegistry {
  std::vector<std::shared_ptr<const McpOAuthProvider>> providers;

  /// None without OAuth settings or when no provider handles the server;
  /// else "Authorization: Bearer {token}" with the provider's further
  /// headers over it, or the provider's error unchanged.
  tl::expected<std::optional<std::map<std::string, std::string>>, McpOAuthError> resolve_headers(
      const std::string& server_name, const mcp_client::McpEndpointAuth& auth) const;
};

}  // namespace runtime::mcp_oauth
