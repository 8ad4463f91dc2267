#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"

// The plan for reaching one configured MCP server, made before any
// connection is tried. It owns copies of what it needs from the definition.
namespace runtime::mcp_client {

struct McpStdioCommand {
  std::string command;
  std::vector<std::string> args;
  /// Added to the engine's environment, replacing a variable of that name.
  std::map<std::string, std::string> env;
  /// Where the server starts; none: the engine's own working directory.
  std::optional<std::filesystem::path> cwd;

  bool operator==(const McpStdioCommand&) const = default;
};

struct McpEndpointAuthNone {
  bool operator==(const McpEndpointAuthNone&) const = default;
};
struct McpEndpointAuthOAuth {
  McpOAuthConfig config;
  bool operator==(const McpEndpointAuthOAuth&) const = default;
};
using McpEndpointAuth = std::variant<McpEndpointAuthNone, McpEndpointAuthOAuth>;

struct McpRemoteEndpoint {
  std::string url;  // as configured
  std::map<std::string, std::string> headers;
  /// Carried for whoever supplies headers; the client never runs it.
  std::optional<std::string> headers_helper;
  McpEndpointAuth auth;

  bool operator==(const McpRemoteEndpoint&) const = default;
};

namespace transport {
struct Stdio {
  McpStdioCommand command;
  bool operator==(const Stdio&) const = default;
};
struct Sse {
  McpRemoteEndpoint endpoint;
  bool operator==(const Sse&) const = default;
};
struct Http {
  McpRemoteEndpoint endpoint;
  bool operator==(const Http&) const = default;
};
/// `endpoint.auth` is always none.
struct WebSocket {
  McpRemoteEndpoint endpoint;
  bool operator==(const WebSocket&) const = default;
};
struct Sdk {
  std::string name;
  bool operator==(const Sdk&) const = default;
};
struct ManagedProxy {
  std::string url;
  std::string id;
  bool operator==(const ManagedProxy&) const = default;
};
}  // namespace transport

using McpClientTransport = std::variant<transport::Stdio, transport::Sse, transport::Http, transport::WebSocket,
                                        transport::Sdk, transport::ManagedProxy>;

/// The definition copied into its transport; never fails (whether a kind can
/// be connected is the bootstrap's question).
McpClientTransport transport_from_config(const McpServerConfig& config);

struct McpClientBootstrap {
  std::string server_name;      // the configured name, unchanged
  std::string normalized_name;  // normalize_name_for_mcp(server_name)
  std::string tool_prefix;      // "mcp__{normalized_name}__"
  std::optional<std::string> signature;
  McpClientTransport transport;

  static McpClientBootstrap from_scoped_config(const std::string& server_name, const ScopedMcpServerConfig& scoped);
};

}  // namespace runtime::mcp_client
