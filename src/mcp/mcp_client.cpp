/*
 * Turns one configured MCP server into the plan for reaching it, without connecting.
 * from_scoped_config takes the names and signature from the mcp functions and the transport from
 * transport_from_config, which copies the definition into the matching variant alternative.
 */
#include "mcp/mcp_client.hpp"

#include <fmt/format.h>

#include "mcp/mcp.hpp"
#include "support/overloaded.hpp"

namespace runtime::mcp_client {

namespace {

McpRemoteEndpoint remote_endpoint(const McpRemoteServerConfig& c) {
  McpEndpointAuth auth = McpEndpointAuthNone{};
  if (c.oauth) auth = McpEndpointAuthOAuth{*c.oauth};
  // The fields are filled by position, so this must follow the member order of McpRemoteEndpoint.
  return McpRemoteEndpoint{c.url, c.headers, c.headers_helper, std::move(auth)};
}

}  // namespace

McpClientTransport transport_from_config(const McpServerConfig& config) {
  // Each lambda names its return type because std::visit needs the same type from all of them.
  return std::visit(
      support::overloaded{
          [](const McpStdioServerConfig& c) -> McpClientTransport {
            return transport::Stdio{McpStdioCommand{c.command, c.args, c.env, std::nullopt}};
          },
          [](const McpSseServerConfig& c) -> McpClientTransport { return transport::Sse{remote_endpoint(c)}; },
          [](const McpHttpServerConfig& c) -> McpClientTransport { return transport::Http{remote_endpoint(c)}; },
          [](const McpWebSocketServerConfig& c) -> McpClientTransport {
            // Does not go through remote_endpoint, which could set OAuth; here auth is fixed to
            // none.
            return transport::WebSocket{McpRemoteEndpoint{c.url, c.headers, c.headers_helper, McpEndpointAuthNone{}}};
          },
          [](const McpSdkServerConfig& c) -> McpClientTransport { return transport::Sdk{c.name}; },
          [](const McpManagedProxyServerConfig& c) -> McpClientTransport {
            return transport::ManagedProxy{c.url, c.id};
          },
      },
      config);
}

McpClientBootstrap McpClientBootstrap::from_scoped_config(const std::string& server_name,
                                                          const ScopedMcpServerConfig& scoped) {
  McpClientBootstrap plan;
  plan.server_name = server_name;
  plan.normalized_name = mcp::normalize_name_for_mcp(server_name);
  // Needs normalized_name set first, and must keep the same shape as mcp_tool_name, or the prefix
  // would not match the tools' qualified names.
  plan.tool_prefix = fmt::format("mcp__{}__", plan.normalized_name);
  plan.signature = mcp::mcp_server_signature(scoped.config);
  plan.transport = transport_from_config(scoped.config);
  return plan;
}

}  // namespace runtime::mcp_client
