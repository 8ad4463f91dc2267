#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

// The WebSocket side of the MCP client: one socket per exchange, text
// messages of compact JSON, replies matched by id. Every wait has a limit,
// so a server that takes the connection and never answers fails the call,
// and every wait ends within a tenth of a second of a cancel: each function
// takes a `cancelled` check and, once it answers true, closes the socket and
// fails with "MCP tool call cancelled".
namespace runtime::mcp_bridge {

class RequestIds;

/// Answers true once the call that waits has been cancelled; empty: never.
using CancelCheck = std::function<bool()>;

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  /// Closes the TCP connection without a closing handshake.
  ~WebSocket();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// Connects (TLS with certificate and host checks for "wss") and performs
/// the handshake with `headers` set over the handshake's own, within
/// `timeout`. Fails with "invalid WebSocket request `{url}`: {reason}",
/// "invalid WebSocket header name `{name}`: {reason}", "invalid WebSocket
/// header value for `{name}`: {reason}" (before any traffic) or
/// "WebSocket connect failed: {reason}".
tl::expected<std::unique_ptr<WebSocket>, std::string> open_websocket(const std::string& url,
                                                                    const std::map<std::string, std::string>& headers,
                                                                    std::chrono::milliseconds timeout,
                                                                    const CancelCheck& cancelled = {});

/// Sends one text message; fails with "WebSocket send failed: {reason}".
tl::expected<void, std::string> send_ws_jsonrpc(WebSocket& socket, const nlohmann::json& message,
                                                std::chrono::milliseconds timeout, const CancelCheck& cancelled = {});

/// The reply to `id`: other messages (notifications, other ids) are
/// skipped and pings answered. Fails with "WebSocket read failed: {}",
/// "WebSocket JSON parse failed: {}", "WebSocket closed: {code and reason}"
/// or "WebSocket read failed: no reply within {}".
tl::expected<nlohmann::json, std::string> read_ws_jsonrpc_response(WebSocket& socket, std::int64_t id,
                                                                   std::chrono::milliseconds timeout,
                                                                   const CancelCheck& cancelled = {});

/// initialize (with the id `ids` hands out next, and the WebSocket client
/// version), its reply, then the initialized notification, whose send
/// failure fails the handshake.
tl::expected<void, std::string> initialize_websocket_session(WebSocket& socket, RequestIds& ids,
                                                             std::chrono::milliseconds timeout,
                                                             const CancelCheck& cancelled = {});

}  // namespace runtime::mcp_bridge
