/*
 * Starts stdio MCP servers and carries tool calls to a server over whichever transport its
 * connection holds. A call goes from `call_tool` to one function per transport, which takes a
 * fresh request id, sends the message, waits for the reply to that id and hands it to
 * `extract_mcp_result`; failures travel back as text. WebSocket calls each open their own socket,
 * while stdio calls share one child process and take turns on it. HTTP calls share the session
 * state of the connection: `http_session_mutex` is held while that state is read or replaced, but
 * not while a tool's reply is awaited.
 */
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

// The socket lives only as long as this call, so the initialize exchange has to be repeated before
// the tool request. `timeouts.call` is handed to each step anew: with the default of 60 seconds,
// opening the socket and waiting for the tool's reply may each take that long.
tl::expected<std::string, std::string> call_websocket(McpConnection& c, const std::string& tool_name, json arguments,
                                                      const std::function<bool()>& cancelled) {
  auto socket = open_websocket(*c.ws_url, c.ws_headers, c.timeouts.call, cancelled);
  if (!socket) return tl::make_unexpected(std::move(socket.error()));
  if (auto ready = initialize_websocket_session(**socket, c.request_ids, c.timeouts.call, cancelled); !ready) {
    return tl::make_unexpected(std::move(ready.error()));
  }
  const auto id = c.request_ids.next();
  if (auto sent = send_ws_jsonrpc(**socket, tool_call_message(id, tool_name, std::move(arguments)), c.timeouts.call,
                                  cancelled);
      !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  auto reply = read_ws_jsonrpc_response(**socket, id, c.timeouts.call, cancelled);
  if (!reply) return tl::make_unexpected(std::move(reply.error()));
  return extract_mcp_result(*reply);
}

// A new stream and session in place of one the server ended (it
// restarted, or dropped the connection). Runs with the session mutex held.
tl::expected<void, std::string> reopen_legacy_sse(McpConnection& c) {
  // A call that finds its stream closed waits by the start-up limit here, 15 seconds by default
  // for each step, before its own `http_call` limit begins.
  const auto timeout = c.timeouts.http_bootstrap;
  auto session = LegacySseSession::open(*c.http_url, c.http_headers, timeout);
  if (!session) return tl::make_unexpected(std::move(session.error()));
  const auto id = c.request_ids.next();
  auto init = (*session)->request(initialize_message(id, kClientVersion), id, timeout);
  if (!init) return tl::make_unexpected(std::move(init.error()));
  [[maybe_unused]] auto ignored = (*session)->notify(initialized_notification(), timeout);
  c.http_protocol_version = agreed_protocol_version(*init);
  // Replaced only once initialize has succeeded. After a failure the closed stream stays in place,
  // so the next call sees `closed()` and tries again.
  c.sse = std::move(*session);
  return {};
}

tl::expected<std::string, std::string> call_legacy_sse(McpConnection& c, const std::string& tool_name, json arguments) {
  std::shared_ptr<LegacySseSession> session;
  {
    std::lock_guard lock(*c.http_session_mutex);
    // Another call may have opened a new one meanwhile.
    if (c.sse->closed()) {
      if (auto reopened = reopen_legacy_sse(c); !reopened) {
        return tl::make_unexpected(fmt::format("MCP SSE stream closed; a new one failed: {}", reopened.error()));
      }
    }
    // The copied pointer keeps this stream alive even if another call puts a new one into `c.sse`
    // after the lock is released. The request can then wait outside the lock without holding up
    // other calls.
    session = c.sse;
  }
  const auto id = c.request_ids.next();
  auto reply = session->request(tool_call_message(id, tool_name, std::move(arguments)), id, c.timeouts.http_call);
  if (!reply) return tl::make_unexpected(std::move(reply.error()));
  return extract_mcp_result(*reply);
}

// A new session in place of one the server no longer knows (it restarted,
// or let the session expire), as the transport asks of a client whose
// session is refused. Runs with the session mutex held.
tl::expected<void, std::string> renew_http_session(McpConnection& c) {
  const auto id = c.request_ids.next();
  // Sent with the plain `http_headers`, not `session_headers`, so the refused session id doesn't
  // go out with the request for a new one.
  auto init = post_jsonrpc(*c.http_url, c.http_headers, initialize_message(id, kClientVersion), true,
                           c.timeouts.http_bootstrap);
  if (!init) return tl::make_unexpected(fmt::format("MCP HTTP request failed: {}", init.error().message));
  if (init->status < 200 || init->status > 299) {
    return tl::make_unexpected(fmt::format("MCP HTTP {}: {}", support::status_line_text(init->status), init->body));
  }
  auto reply = reply_message(*init, id);
  if (!reply) return tl::make_unexpected(std::move(reply.error()));
  // Set only after every check has passed; on an earlier return the old id stays and the next
  // refused call tries the renewal again. A server that assigns no id this time clears the field,
  // and later requests then carry no session header. Both fields must be set before the
  // notification below, which takes its headers from them.
  c.http_session_id = init->session_id;
  c.http_protocol_version = agreed_protocol_version(*reply);
  // As at start-up, a notification that can't be sent doesn't stop calls.
  [[maybe_unused]] auto ignored =
      post_jsonrpc(*c.http_url, session_headers(c), initialized_notification(), false, c.timeouts.http_bootstrap);
  return {};
}

tl::expected<std::string, std::string> call_http(McpConnection& c, const std::string& tool_name, json arguments,
                                                 const std::function<bool()>& cancelled) {
  if (c.sse) return call_legacy_sse(c, tool_name, std::move(arguments));
  std::map<std::string, std::string> headers;
  std::optional<std::string> session;
  {
    // Headers and id are copied under one lock so that they belong to the same session. The id is
    // kept to tell later whether the session that was refused is still the current one.
    std::lock_guard lock(*c.http_session_mutex);
    headers = session_headers(c);
    session = c.http_session_id;
  }
  auto id = c.request_ids.next();
  // The arguments are copied here, not moved, because the retry below may need them again.
  auto reply = post_jsonrpc(*c.http_url, headers, tool_call_message(id, tool_name, arguments), true,
                            c.timeouts.http_call, cancelled);
  // The transport says 404; servers built on the reference SDK answer an
  // unknown session with 400. Either way one new session is tried, and a
  // request that is refused for another reason is refused again and
  // reported.
  if (reply && (reply->status == 404 || reply->status == 400) && session) {
    {
      std::lock_guard lock(*c.http_session_mutex);
      // Another call may have renewed it meanwhile.
      if (c.http_session_id == session) {
        // Say two calls sent with session "a" are both refused. The first renews it to "b"; the
        // second then finds "b" instead of its own "a", skips the renewal and only resends with
        // the new headers.
        if (auto renewed = renew_http_session(c); !renewed) {
          return tl::make_unexpected(fmt::format("MCP HTTP {}: {}; a new session failed: {}",
                                                 support::status_line_text(reply->status), reply->body,
                                                 renewed.error()));
        }
      }
      headers = session_headers(c);
    }
    // The same variable is reused because `reply_message` below must look for the id of the
    // request that was answered last.
    id = c.request_ids.next();
    reply = post_jsonrpc(*c.http_url, headers, tool_call_message(id, tool_name, std::move(arguments)), true,
                         c.timeouts.http_call, cancelled);
  }
  if (!reply) {
    // `post_jsonrpc` reports `Read` for a reply over the size limit and `Request` for all its
    // other failures.
    const char* what = reply.error().kind == McpHttpFailure::Read ? "MCP HTTP read failed" : "MCP HTTP request failed";
    return tl::make_unexpected(fmt::format("{}: {}", what, reply.error().message));
  }
  if (reply->status < 200 || reply->status > 299) {
    return tl::make_unexpected(fmt::format("MCP HTTP {}: {}", support::status_line_text(reply->status), reply->body));
  }
  auto message = reply_message(*reply, id);
  if (!message) return tl::make_unexpected(std::move(message.error()));
  return extract_mcp_result(*message);
}

tl::expected<std::string, std::string> call_stdio(McpConnection& c, const std::string& tool_name, json arguments,
                                                  const std::function<bool()>& cancelled) {
  if (!c.child) return tl::make_unexpected(std::string("MCP server not running"));
  // Held from the send until the reply, so two calls never read the child's output at once. A
  // waiting call's time limits start only when it gets the lock.
  std::lock_guard<std::mutex> lock(c.child->exchange_mutex());
  const auto id = c.request_ids.next();
  if (auto sent = c.child->send(tool_call_message(id, tool_name, std::move(arguments)), c.timeouts.call); !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  auto reply = c.child->await_reply(id, c.timeouts.call, cancelled);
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
  RequestIds ids;
  const auto initialize_id = ids.next();
  if (auto sent = ch.send(initialize_message(initialize_id, kClientVersion), timeouts.handshake); !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  // Only the arrival of a reply counts here; its content isn't looked at.
  if (auto reply = ch.await_reply(initialize_id, timeouts.handshake); !reply) {
    return tl::make_unexpected(std::move(reply.error()));
  }
  // Not fatal: the tools/list exchange that follows decides whether the server is usable.
  if (!ch.send(initialized_notification(), timeouts.handshake)) {
    fmt::print(diagnostics, "[mcp] Failed to send initialized notification to {}\n", plan.server_name);
    std::fflush(diagnostics);
  }
  const auto list_id = ids.next();
  if (auto sent = ch.send(tools_list_message(list_id), timeouts.handshake); !sent) {
    return tl::make_unexpected(std::move(sent.error()));
  }
  auto listed = ch.await_reply(list_id, timeouts.handshake);
  if (!listed) return tl::make_unexpected(std::move(listed.error()));

  McpConnection connection;
  connection.server_name = plan.server_name;
  connection.tool_prefix = plan.tool_prefix;
  connection.tools = parse_tools_list(plan.server_name, *listed);
  connection.child = std::move(*channel);
  connection.timeouts = timeouts;
  // The counter moves along with the channel, so tool calls continue after the ids used for
  // initialize and tools/list on the same pipe.
  connection.request_ids = std::move(ids);
  return connection;
}

// Works on a copy, so the configured headers stay as they were and initialize can still be sent
// without a session. An empty protocol version adds no header.
std::map<std::string, std::string> session_headers(const McpConnection& connection) {
  auto headers = connection.http_headers;
  if (connection.http_session_id) headers["Mcp-Session-Id"] = *connection.http_session_id;
  if (!connection.http_protocol_version.empty()) headers["MCP-Protocol-Version"] = connection.http_protocol_version;
  return headers;
}

// A server on the older event stream has `http_url` set as well, so it passes through `call_http`,
// which hands it on. With neither URL set the connection is taken as stdio.
tl::expected<std::string, std::string> call_tool(McpConnection& connection, const std::string& tool_name,
                                                 nlohmann::json arguments, const std::function<bool()>& cancelled) {
  if (connection.ws_url) return call_websocket(connection, tool_name, std::move(arguments), cancelled);
  if (connection.http_url) return call_http(connection, tool_name, std::move(arguments), cancelled);
  return call_stdio(connection, tool_name, std::move(arguments), cancelled);
}

}  // namespace runtime::mcp_bridge
