#include "mcp/http_transport.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.hpp"
#include "support/http_client.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace runtime::mcp_bridge {

namespace {

// A Content-Type value holding anything but tab, space and visible ASCII
// counts as absent.
std::string content_type(const support::HttpResponse& response) {
  const auto value = response.header("Content-Type");
  if (!value) return {};
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  return support::ascii_lower(*value);
}

}  // namespace

tl::expected<McpHttpReply, McpHttpError> post_jsonrpc(const std::string& url,
                                                      const std::map<std::string, std::string>& headers,
                                                      const nlohmann::json& message, bool expects_reply,
                                                      std::chrono::milliseconds timeout,
                                                      std::function<bool()> cancelled) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = serialize_message(message);
  request.headers.emplace_back("Content-Type", "application/json");
  if (expects_reply) request.headers.emplace_back("Accept", "application/json, text/event-stream");
  // A configured header replaces one of the client's own of the same name:
  // servers refuse a request that carries two Content-Type lines.
  for (const auto& [name, value] : headers) {
    // A named copy: clang 14 cannot capture a structured binding.
    const std::string wanted = support::ascii_lower(name);
    auto own = std::find_if(request.headers.begin(), request.headers.end(),
                            [&wanted](const auto& h) { return support::ascii_lower(h.first) == wanted; });
    if (own != request.headers.end()) {
      own->second = value;
    } else {
      request.headers.emplace_back(name, value);
    }
  }
  request.connect_timeout = timeout;
  request.total_timeout = timeout;
  request.is_cancelled = std::move(cancelled);
  auto response = support::send(request, kMaxMessageBytes);
  if (!response) {
    const auto kind = response.error().kind == support::HttpErrorKind::TooLarge ? McpHttpFailure::Read
                                                                                  : McpHttpFailure::Request;
    return tl::make_unexpected(McpHttpError{kind, std::move(response.error().message)});
  }
  McpHttpReply reply;
  reply.status = response->status;
  reply.event_stream = content_type(*response).rfind("text/event-stream", 0) == 0;
  reply.body = support::utf8_lossy(response->body);
  // Only visible ASCII, as the transport defines it: the value goes back
  // out as a header line, where a line break would forge more headers.
  if (const auto session = response->header("Mcp-Session-Id");
      session && !session->empty() &&
      std::all_of(session->begin(), session->end(), [](char c) { return c > 0x20 && c < 0x7F; })) {
    reply.session_id = std::string(*session);
  }
  return reply;
}

tl::expected<nlohmann::json, std::string> reply_message(const McpHttpReply& reply, std::int64_t id) {
  if (reply.event_stream) {
    auto found = parse_sse_jsonrpc_response(reply.body, id);
    if (!found) return tl::make_unexpected(fmt::format("MCP SSE stream contained no response for id {}", id));
    return std::move(*found);
  }
  auto value = support::parse_json_bounded(reply.body);
  if (!value) return tl::make_unexpected(fmt::format("MCP HTTP JSON parse failed: {}", value.error().message));
  return std::move(*value);
}

}  // namespace runtime::mcp_bridge
