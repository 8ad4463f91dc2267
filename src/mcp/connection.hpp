#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "mcp/jsonrpc.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/sse_session.hpp"
#include "mcp/stdio_channel.hpp"

// A live MCP server and the calls of its tools. A stdio server runs as long
// as its connection; a remote one holds nothing between calls.
namespace runtime::mcp_bridge {

/// How long each wait of the client may last.
struct McpTimeouts {
  /// Each reply of the stdio and WebSocket start (initialize, tools/list);
  /// a server started through a package runner may need a while.
  std::chrono::milliseconds handshake{30'000};
  /// A stdio or WebSocket tool call, from the request to its reply.
  std::chrono::milliseconds call{60'000};
  /// Each request of a remote server's start.
  std::chrono::milliseconds http_bootstrap{15'000};
  /// A remote tool call.
  std::chrono::milliseconds http_call{30'000};
};

struct McpConnection {
  std::string server_name;
  std::string tool_prefix;
  std::vector<McpToolDef> tools;
  std::optional<std::string> http_url;
  std::optional<std::string> ws_url;
  std::map<std::string, std::string> http_headers;
  /// What the server set up at initialize, sent with every later request
  /// beside `http_headers`: the session it assigned (none for a server
  /// that keeps no sessions) and the protocol version it agreed to.
  std::optional<std::string> http_session_id;
  std::string http_protocol_version;
  /// Held while the two above are read for a call or renewed after the
  /// server forgot the session; calls may run on several threads at once.
  std::unique_ptr<std::mutex> http_session_mutex = std::make_unique<std::mutex>();
  /// A server on the older transport (replies on an event stream): the
  /// stream, held open for the connection's life and opened anew (under
  /// `http_session_mutex`) when the server ended it. `http_url` is set too.
  std::shared_ptr<LegacySseSession> sse;
  std::map<std::string, std::string> ws_headers;
  /// The running stdio server; exactly one of it, `http_url` and `ws_url`
  /// is set.
  std::unique_ptr<StdioChannel> child;
  McpTimeouts timeouts;
  /// Every request of the connection takes its own id from here.
  RequestIds request_ids;
};

/// The headers of a request after initialize: `http_headers`, then the
/// session id and protocol version when the server gave them. The caller
/// holds `http_session_mutex` once the connection is shared.
std::map<std::string, std::string> session_headers(const McpConnection& connection);

/// Starts a stdio server, initializes it and lists its tools, each reply
/// awaited at most `timeouts.handshake`. Fails with a text (the spawn error,
/// a write error, "No response from MCP server", the time-out); the server
/// is then stopped. A plan of another transport fails at once.
tl::expected<McpConnection, std::string> connect_stdio(const mcp_client::McpClientBootstrap& plan,
                                                       const McpTimeouts& timeouts, std::FILE* diagnostics);

/// Calls `tool_name` on the connection's transport and returns the tool's
/// text or its error text. Calls on one stdio connection are serialized.
/// Over stdio, streamable HTTP and WebSocket, `cancelled` answering true
/// ends the wait for the reply within a tenth of a second ("MCP tool call
/// cancelled", or the HTTP client's text).
tl::expected<std::string, std::string> call_tool(McpConnection& connection, const std::string& tool_name,
                                                 nlohmann::json arguments,
                                                 const std::function<bool()>& cancelled = {});

}  // namespace runtime::mcp_bridge
