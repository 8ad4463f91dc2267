#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "mcp/connection.hpp"
#include "mcp/mcp_oauth.hpp"

// Turning the configured MCP servers into live connections, one server
// after another in name order. A server that can't be reached is left out;
// the bootstrap itself never fails.
namespace runtime::mcp_bridge {

struct BootstrapOptions {
  McpTimeouts timeouts;
  /// Where the "[mcp]" and "[mcp-http]" lines go.
  std::FILE* diagnostics = stderr;
  /// Where stdio servers start; none: the engine's own working directory.
  std::optional<std::filesystem::path> stdio_cwd;
};

/// `bootstrap_mcp_servers_with_oauth` without a registry.
std::vector<McpConnection> bootstrap_mcp_servers(const McpConfigCollection& servers,
                                                 const BootstrapOptions& options = {});

/// One connection per server that started, in the map's order. Prints one
/// line for: an SDK or managed-proxy server ("... transport is not yet
/// supported for {}"), a WebSocket server that fails ("[mcp] WebSocket
/// connection failed for {}"), an initialized notification that can't be
/// sent, an OAuth failure, and a stdio server that did not answer in time
/// ("[mcp] {name}: No response from MCP server within {}"). Other failures
/// leave the server out silently.
std::vector<McpConnection> bootstrap_mcp_servers_with_oauth(const McpConfigCollection& servers,
                                                            const mcp_oauth::McpOAuthRegistry* registry,
                                                            const BootstrapOptions& options = {});

}  // namespace runtime::mcp_bridge
