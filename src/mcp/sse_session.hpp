#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "support/thread_pool.hpp"

// The older HTTP transport of MCP, still served by many remote servers: the
// client keeps one GET event stream open; its first event, "endpoint", says
// where to POST messages, and the server's replies come back as "message"
// events on that stream, not in the POST's answer. The session lives as
// long as the stream, so it is held open for the connection's life.
namespace runtime::mcp_bridge {

class LegacySseSession {
 public:
  /// Opens the event stream at `url` with `headers` and waits at most
  /// `timeout` for the endpoint event. Fails with the HTTP client's text,
  /// "MCP SSE HTTP {status}", "MCP SSE stream is not an event stream",
  /// "MCP SSE endpoint `{}` is not on the server's origin", or "MCP SSE
  /// stream sent no endpoint within {}".
  static tl::expected<std::unique_ptr<LegacySseSession>, std::string> open(
      const std::string& url, const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout);

  LegacySseSession(const LegacySseSession&) = delete;
  LegacySseSession& operator=(const LegacySseSession&) = delete;
  /// Closes the stream; waits (about a second at most) for its reader.
  ~LegacySseSession();

  /// POSTs a request with `id` and waits at most `timeout` for the reply
  /// to that id on the stream. Replies to ids no one awaits any more are
  /// dropped. Fails with the POST's failure ("MCP HTTP {status}: {body}"),
  /// "MCP SSE stream closed: {why}", "MCP server sent a reply that cannot
  /// be read: {why}" or "No response from MCP server within {}".
  tl::expected<nlohmann::json, std::string> request(const nlohmann::json& message, std::int64_t id,
                                                    std::chrono::milliseconds timeout);

  /// POSTs a notification.
  tl::expected<void, std::string> notify(const nlohmann::json& message, std::chrono::milliseconds timeout);

  /// True once the stream has ended: the server's session is gone with it.
  bool closed() const;

  /// Where messages are posted, as resolved from the endpoint event.
  const std::string& endpoint() const { return endpoint_; }

  struct State;

 private:
  LegacySseSession(std::shared_ptr<State> state, const std::map<std::string, std::string>& headers)
      : state_(std::move(state)), headers_(headers) {}

  tl::expected<void, std::string> post(const nlohmann::json& message, std::chrono::milliseconds timeout);

  std::shared_ptr<State> state_;
  std::map<std::string, std::string> headers_;
  std::string endpoint_;
  // Reads the stream for the session's whole life; declared last so it is
  // joined first.
  std::unique_ptr<support::ThreadPool> reader_;
};

/// Where the endpoint event's `data` leads, resolved against the stream's
/// `url`: an absolute URL, a path from the root, or a path relative to the
/// stream's folder. None when it would leave the stream's origin (scheme,
/// host and port): the headers, credentials among them, go there too.
std::optional<std::string> resolve_sse_endpoint(const std::string& url, const std::string& data);

}  // namespace runtime::mcp_bridge
