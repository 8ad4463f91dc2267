#include "mcp/connection.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "mcp/http_transport.hpp"
#include "mcp/ws_transport.hpp"
#include "support/http_status.hpp"

namespace runtime::mcp_bridge {

namespace {

using nlohmann::json;

tl::expected<std::string, std::string> call_websocket(McpConnection& c, const std::string& tool_name, json arguments) {
  auto socket = open_websocket(*c.ws_url, c.ws_headers, c.timeouts.call);
  if (!socket) return tl::make_unexpected(std::move(socket.error()));
  if (auto ready = initialize_websocket_session(**socket, c.timeouts.call); !ready) {
    return tl::make_unexpected(std::move(ready.error()));
  }
  if (auto sent = send_ws_jsonrpc(**socket, tool_call_message(tool_name, std::move(arguments)), c.timeouts.call);
      !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  auto reply = read_ws_jsonrpc_response(**socket, kToolCallId, c.timeouts.call);
  if (!reply) return tl::make_unexpected(std::move(reply.error()));
  return extract_mcp_result(*reply);
}

tl::expected<std::string, std::string> call_http(McpConnection& c, const std::string& tool_name, json arguments) {
  auto reply = post_jsonrpc(*c.http_url, c.http_headers, tool_call_message(tool_name, std::move(arguments)), true,
                            c.timeouts.http_call);
  if (!reply) {
    const char* what = reply.error().kind == McpHttpFailure::Read ? "MCP HTTP read failed" : "MCP HTTP request failed";
    return tl::make_unexpected(fmt::format("{}: {}", what, reply.error().message));
  }
  if (reply->status < 200 || reply->status > 299) {
    return tl::make_unexpected(fmt::format("MCP HTTP {}: {}", support::status_line_text(reply->status), reply->body));
  }
  auto message = reply_message(*reply, kToolCallId);
  if (!message) return tl::make_unexpected(std::move(message.error()));
  return extract_mcp_result(*message);
}

tl::expected<std::string, std::string> call_stdio(McpConnection& c, const std::string& tool_name, json arguments) {
  if (!c.child) return tl::make_unexpected(std::string("MCP server not running"));
  std::lock_guard<std::mutex> lock(c.child->exchange_mutex());
  if (auto sent = c.child->send(tool_call_message(tool_name, std::move(arguments)), c.timeouts.call); !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  auto reply = c.child->await_reply(kToolCallId, c.timeouts.call);
  if (!reply) return tl::make_unexpected(std::move(reply.error()));
  return extract_mcp_result(*reply);
}

}  // namespace

tl::expected<McpConnection, std::string> connect_stdio(const mcp_client::McpClientBootstrap& plan,
                                                       const McpTimeouts& timeouts, std::FILE* diagnostics) {
  const auto* stdio = std::get_if<mcp_client::transport::Stdio>(&plan.transport);
  if (stdio == nullptr) return tl::make_unexpected(std::string("not a stdio server"));
  auto channel = StdioChannel::start(stdio->command);
  if (!channel) return tl::make_unexpected(std::move(channel.error()));
  // Until the connection is returned, the channel stops the server on every
  // early return.
  auto& ch = **channel;
  if (auto sent = ch.send(initialize_message(kClientVersion), timeouts.handshake); !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  if (auto reply = ch.await_reply(kInitializeId, timeouts.handshake); !reply) {
    return tl::make_unexpected(std::move(reply.error()));
  }
  if (!ch.send(initialized_notification(), timeouts.handshake)) {
    fmt::print(diagnostics, "[mcp] Failed to send initialized notification to {}\n", plan.server_name);
    std::fflush(diagnostics);
  }
  if (auto sent = ch.send(tools_list_message(), timeouts.handshake); !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  auto listed = ch.await_reply(kToolsListId, timeouts.handshake);
  if (!listed) return tl::make_unexpected(std::move(listed.error()));

  McpConnection connection;
  connection.server_name = plan.server_name;
  connection.tool_prefix = plan.tool_prefix;
  connection.tools = parse_tools_list(plan.server_name, *listed);
  connection.child = std::move(*channel);
  connection.timeouts = timeouts;
  return connection;
}

tl::expected<std::string, std::string> call_tool(McpConnection& connection, const std::string& tool_name,
                                                 nlohmann::json arguments) {
  if (connection.ws_url) return call_websocket(connection, tool_name, std::move(arguments));
  if (connection.http_url) return call_http(connection, tool_name, std::move(arguments));
  return call_stdio(connection, tool_name, std::move(arguments));
}

}  // namespace runtime::mcp_bridge
