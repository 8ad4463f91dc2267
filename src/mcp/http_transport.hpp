#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

// One JSON-RPC message posted to a remote MCP server. What a server asks to
// be carried from one request to the next (its session id, the protocol
// version agreed at initialize) goes in with the headers.
namespace runtime::mcp_bridge {

struct McpHttpReply {
  int status = 0;
  /// The lower-cased Content-Type started with "text/event-stream".
  bool event_stream = false;
  std::string body;  // ill-formed UTF-8 replaced
  /// The "Mcp-Session-Id" the server assigned, when it sent one.
  std::optional<std::string> session_id;
};

enum class McpHttpFailure { Request, Read };

struct McpHttpError {
  McpHttpFailure kind = McpHttpFailure::Request;
  std::string message;  // the HTTP client's text
};

/// POSTs the compact message with "Content-Type: application/json", then
/// "Accept: application/json, text/event-stream" when `expects_reply`, then
/// every header of `headers`, one that names either of those two (in any
/// case) replacing it. A status outside 200-299 is a reply, not an error.
/// `cancelled` answering true ends the request at once.
tl::expected<McpHttpReply, McpHttpError> post_jsonrpc(const std::string& url,
                                                      const std::map<std::string, std::string>& headers,
                                                      const nlohmann::json& message, bool expects_reply,
                                                      std::chrono::milliseconds timeout,
                                                      std::function<bool()> cancelled = {});

/// The JSON-RPC reply to `id` in a reply's body: the matching event of an
/// event stream, or the whole body as JSON. Fails with "MCP SSE stream
/// contained no response for id {}" or "MCP HTTP JSON parse failed: {}".
tl::expected<nlohmann::json, std::string> reply_message(const McpHttpReply& reply, std::int64_t id);

}  // namespace runtime::mcp_bridge
