#include "mcp/bootstrap.hpp"

#include <fmt/format.h>

#include "mcp/http_transport.hpp"
#include "mcp/mcp.hpp"
#include "mcp/ws_transport.hpp"
#include "support/overloaded.hpp"

namespace runtime::mcp_bridge {

namespace {

namespace transport = mcp_client::transport;

void say(std::FILE* out, const std::string& line) {
  fmt::print(out, "{}\n", line);
  std::fflush(out);
}

// Credentials never travel in clear text to another machine: the header is
// dropped (and said so) rather than the whole server left out, since many
// servers answer without it.
std::map<std::string, std::string> without_credentials(const std::string& server_name, const std::string& url,
                                                       std::map<std::string, std::string> headers,
                                                       const BootstrapOptions& options) {
  bool dropped = false;
  headers = mcp::without_cleartext_credentials(url, std::move(headers), dropped);
  if (dropped) {
    say(options.diagnostics,
        fmt::format("[mcp] Authorization header not sent to {}: plain http to a host other than loopback", server_name));
  }
  return headers;
}

std::optional<McpConnection> start_stdio(const mcp_client::McpClientBootstrap& plan, const BootstrapOptions& options) {
  auto connection = connect_stdio(plan, options.timeouts, options.diagnostics);
  if (connection) return std::move(*connection);
  // A server that never answers is named, so the wait it cost is explained.
  if (connection.error().rfind("No response from MCP server within", 0) == 0) {
    say(options.diagnostics, fmt::format("[mcp] {}: {}", plan.server_name, connection.error()));
  }
  return std::nullopt;
}

std::optional<McpConnection> start_remote(const mcp_client::McpClientBootstrap& plan,
                                          const mcp_client::McpRemoteEndpoint& endpoint,
                                          const mcp_oauth::McpOAuthRegistry* registry, const BootstrapOptions& options) {
  std::map<std::string, std::string> headers;
  const bool cleartext = mcp::is_cleartext_remote(endpoint.url);
  if (registry != nullptr && !cleartext) {
    auto oauth = registry->resolve_headers(plan.server_name, endpoint.auth);
    if (!oauth) {
      say(options.diagnostics,
          fmt::format("[mcp-http] OAuth resolve failed for {}: {}", plan.server_name, oauth.error().display()));
      return std::nullopt;
    }
    if (*oauth) headers = std::move(**oauth);
  }
  for (const auto& [name, value] : endpoint.headers) headers[name] = value;
  headers.try_emplace("Content-Type", "application/json");
  headers = without_credentials(plan.server_name, endpoint.url, std::move(headers), options);

  const auto timeout = options.timeouts.http_bootstrap;
  auto init = post_jsonrpc(endpoint.url, headers, initialize_message(kClientVersion), true, timeout);
  if (!init || init->status < 200 || init->status > 299 || !reply_message(*init, kInitializeId)) return std::nullopt;
  if (!post_jsonrpc(endpoint.url, headers, initialized_notification(), false, timeout)) {
    say(options.diagnostics, fmt::format("[mcp-http] Failed to send initialized notification to {}", plan.server_name));
  }
  auto listed = post_jsonrpc(endpoint.url, headers, tools_list_message(), true, timeout);
  if (!listed) return std::nullopt;
  auto reply = reply_message(*listed, kToolsListId);
  if (!reply) return std::nullopt;

  McpConnection connection;
  connection.server_name = plan.server_name;
  connection.tool_prefix = plan.tool_prefix;
  connection.tools = parse_tools_list(plan.server_name, *reply);
  connection.http_url = endpoint.url;
  connection.http_headers = std::move(headers);
  connection.timeouts = options.timeouts;
  return connection;
}

std::optional<McpConnection> start_websocket(const mcp_client::McpClientBootstrap& plan,
                                             const mcp_client::McpRemoteEndpoint& endpoint,
                                             const BootstrapOptions& options) {
  const auto timeout = options.timeouts.handshake;
  const auto headers = without_credentials(plan.server_name, endpoint.url, endpoint.headers, options);
  auto listed = [&]() -> tl::expected<nlohmann::json, std::string> {
    auto socket = open_websocket(endpoint.url, headers, timeout);
    if (!socket) return tl::make_unexpected(socket.error());
    if (auto ready = initialize_websocket_session(**socket, timeout); !ready) return tl::make_unexpected(ready.error());
    if (auto sent = send_ws_jsonrpc(**socket, tools_list_message(), timeout); !sent) {
      return tl::make_unexpected(sent.error());
    }
    return read_ws_jsonrpc_response(**socket, kToolsListId, timeout);
  }();
  if (!listed) {
    say(options.diagnostics, fmt::format("[mcp] WebSocket connection failed for {}", plan.server_name));
    return std::nullopt;
  }
  McpConnection connection;
  connection.server_name = plan.server_name;
  connection.tool_prefix = plan.tool_prefix;
  connection.tools = parse_tools_list(plan.server_name, *listed);
  connection.ws_url = endpoint.url;
  connection.ws_headers = headers;
  connection.timeouts = options.timeouts;
  return connection;
}

}  // namespace

std::vector<McpConnection> bootstrap_mcp_servers(const McpConfigCollection& servers, const BootstrapOptions& options) {
  return bootstrap_mcp_servers_with_oauth(servers, nullptr, options);
}

std::vector<McpConnection> bootstrap_mcp_servers_with_oauth(const McpConfigCollection& servers,
                                                            const mcp_oauth::McpOAuthRegistry* registry,
                                                            const BootstrapOptions& options) {
  std::vector<McpConnection> out;
  for (const auto& [name, scoped] : servers) {
    const auto plan = mcp_client::McpClientBootstrap::from_scoped_config(name, scoped);
    auto connection = std::visit(
        support::overloaded{
            [&](const transport::Stdio&) { return start_stdio(plan, options); },
            [&](const transport::Sse& t) { return start_remote(plan, t.endpoint, registry, options); },
            [&](const transport::Http& t) { return start_remote(plan, t.endpoint, registry, options); },
            [&](const transport::WebSocket& t) { return start_websocket(plan, t.endpoint, options); },
            [&](const transport::Sdk&) {
              say(options.diagnostics, fmt::format("[mcp] SDK transport is not yet supported for {}", name));
              return std::optional<McpConnection>();
            },
            [&](const transport::ManagedProxy&) {
              say(options.diagnostics, fmt::format("[mcp] ManagedProxy transport is not yet supported for {}", name));
              return std::optional<McpConnection>();
            },
        },
        plan.transport);
    if (connection) out.push_back(std::move(*connection));
  }
  return out;
}

}  // namespace runtime::mcp_bridge
