/*
 * Runs JSON-RPC calls over two HTTP channels: messages are POSTed, while replies arrive on a
 * long-lived GET stream read by one worker thread. Worker and callers meet in a shared State,
 * whose mutex guards the endpoint, the closing reason, the awaited ids and the replies, and whose
 * condition variable announces changes. A session is handed out only once its endpoint is known. A
 * request registers its id before it posts, or a quick reply would be dropped.
 */
#include "mcp/sse_session.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/http_transport.hpp"
#include "mcp/jsonrpc.hpp"
#include "support/http_client.hpp"
#include "support/http_status.hpp"
#include "support/json_parse.hpp"
#include "support/sse.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace runtime::mcp_bridge {

using nlohmann::json;
using std::chrono::milliseconds;

// Owned jointly by the session and the reader's task. The stop flag is atomic because the HTTP
// callbacks read it without taking the mutex.
struct LegacySseSession::State {
  std::mutex mu;
  std::condition_variable changed;
  std::atomic<bool> stop{false};
  std::optional<std::string> endpoint;  // the first endpoint event's data
  std::optional<std::string> closed;    // why the stream ended, once it has
  std::set<std::int64_t> awaited;
  std::map<std::int64_t, tl::expected<json, std::string>> replies;

  void close(std::string why) {
    {
      std::lock_guard lock(mu);
      // The first reason is kept, so a later call can't hide why the stream ended.
      if (!closed) closed = std::move(why);
    }
    changed.notify_all();
  }
};

namespace {

std::string origin_of(const support::Url& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  return out;
}

// Replies go to whoever awaits their id; everything else the server sends
// on the stream (its notifications, its own requests, late replies) is
// dropped.
void take_message(LegacySseSession::State& state, const std::string& data) {
  auto value = support::parse_json_bounded(data);
  std::optional<std::int64_t> id;
  std::optional<tl::expected<json, std::string>> outcome;
  if (value && value->is_object()) {
    const auto it = value->find("id");
    // A "method" member marks a request or notification from the server, even if its id happens to
    // equal one that is awaited.
    if (it == value->end() || !it->is_number_integer() || value->contains("method")) return;
    id = it->get<std::int64_t>();
    outcome = std::move(*value);
  } else {
    // The text is no usable object, but an id may still be found in it. Then the waiting caller
    // fails at once instead of sitting out its timeout.
    id = top_level_id(data);
    if (!id) return;
    outcome = tl::make_unexpected(fmt::format("MCP server sent a reply that cannot be read: {}",
                                              value ? std::string("not a JSON object") : value.error().message));
  }
  {
    std::lock_guard lock(state.mu);
    // Checked under the same lock as the store: a caller that gave up has erased its id, so late
    // replies can't pile up in the map.
    if (state.awaited.count(*id) == 0) return;
    state.replies.insert_or_assign(*id, std::move(*outcome));
  }
  state.changed.notify_all();
}

// Reads the event stream until it ends or the session stops, handing each
// event on as it completes.
void read_stream(const std::shared_ptr<LegacySseSession::State>& state, const support::HttpRequest& request) {
  support::SseDecoder decoder;
  std::size_t unframed = 0;  // bytes taken since the last whole event, at most

  const auto dispatch = [&](std::string_view frame) {
    const auto fields = support::read_sse_fields(frame);
    if (!fields.data) return;
    // An event without a name counts as "message", the default of the SSE standard.
    const std::string type = fields.event.value_or("message");
    if (type == "endpoint") {
      {
        std::lock_guard lock(state->mu);
        // Later endpoint events change nothing.
        if (!state->endpoint) state->endpoint = *fields.data;
      }
      state->changed.notify_all();
    } else if (type == "message") {
      take_message(*state, *fields.data);
    }
  };

  std::optional<std::string> failure;
  const auto on_headers = [&](int status, std::string_view, const support::HttpHeaders& headers) {
    if (status != 200) {
      failure = fmt::format("MCP SSE HTTP {}", support::status_line_text(status));
      return false;
    }
    const auto type = support::find_header(headers, "Content-Type");
    // Only the start is compared, so parameters such as "; charset=utf-8" are accepted.
    if (!type || support::ascii_lower(*type).rfind("text/event-stream", 0) != 0) {
      failure = std::string("MCP SSE stream is not an event stream");
      return false;
    }
    return true;
  };
  const auto on_chunk = [&](std::string_view chunk) {
    decoder.push(chunk);
    unframed += chunk.size();
    // Whole events are taken out before the size check, so a large chunk made of many small events
    // passes.
    while (const auto frame = decoder.next_frame()) {
      dispatch(*frame);
      unframed = 0;
    }
    // An event that never ends would otherwise be buffered without bound.
    if (unframed > kMaxMessageBytes) {
      failure = fmt::format("MCP server sent a message larger than the limit of {} bytes", kMaxMessageBytes);
      return false;
    }
    return !state->stop.load();
  };
  auto streamed = support::send_streaming(request, on_headers, on_chunk);
  // A failure noted by the callbacks is more exact than the client's own result, so it is looked
  // at first.
  if (failure) {
    state->close(std::move(*failure));
  } else if (!streamed) {
    state->close(std::move(streamed.error().message));
  } else {
    // The stream may end before its last event is complete. What is left is dispatched before the
    // close, so a final reply is stored by the time waiters learn of the end.
    if (const auto rest = decoder.take_rest()) dispatch(*rest);
    state->close("the server ended the stream");
  }
}

}  // namespace

std::optional<std::string> resolve_sse_endpoint(const std::string& url, const std::string& data) {
  auto base = support::parse_url(url);
  if (!base) return std::nullopt;
  const auto lower = support::ascii_lower(data);
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
    auto target = support::parse_url(data);
    if (!target || origin_of(*target) != origin_of(*base)) return std::nullopt;
    return data;
  }
  // A path that names another host ("//evil/x") is not a path.
  if (data.rfind("//", 0) == 0) return std::nullopt;
  if (!data.empty() && data.front() == '/') return origin_of(*base) + data;
  // A relative path replaces the last segment: with the stream at "/v1/sse" and data
  // "messages?s=1", slash is 3, the kept folder is "/v1/" and the result ends in
  // "/v1/messages?s=1".
  const auto slash = base->path.rfind('/');
  return origin_of(*base) + base->path.substr(0, slash + 1) + data;
}

tl::expected<std::unique_ptr<LegacySseSession>, std::string> LegacySseSession::open(
    const std::string& url, const std::map<std::string, std::string>& headers, milliseconds timeout) {
  auto state = std::make_shared<State>();
  support::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.emplace_back("Accept", "text/event-stream");
  for (const auto& [name, value] : headers) {
    const auto lower = support::ascii_lower(name);
    if (lower == "content-type" || lower == "accept") continue;  // a GET has no body
    request.headers.emplace_back(name, value);
  }
  request.connect_timeout = timeout;
  request.is_cancelled = [state] { return state->stop.load(); };

  std::unique_ptr<LegacySseSession> session(new LegacySseSession(state, headers));
  session->reader_ = std::make_unique<support::ThreadPool>(1);
  // The task gets its own copies of the pointer and the request, since it runs on after this
  // function has returned.
  session->reader_->submit([state, request] { read_stream(state, request); });

  // Declared after the session, so on an error return the mutex is released before the session's
  // destructor waits for the reader, which may need it to finish.
  std::unique_lock lock(state->mu);
  const bool answered =
      state->changed.wait_for(lock, timeout, [&] { return state->endpoint.has_value() || state->closed.has_value(); });
  // The endpoint is tested before the closing reason, so a stream that sent one and then ended
  // still yields a session. Without an endpoint, an answered wait means closed is set.
  if (!state->endpoint) {
    if (!answered) {
      return tl::make_unexpected(fmt::format("MCP SSE stream sent no endpoint within {}", duration_text(timeout)));
    }
    return tl::make_unexpected(*state->closed);
  }
  auto endpoint = resolve_sse_endpoint(url, *state->endpoint);
  if (!endpoint) {
    return tl::make_unexpected(fmt::format("MCP SSE endpoint `{}` is not on the server's origin", *state->endpoint));
  }
  session->endpoint_ = std::move(*endpoint);
  lock.unlock();
  return session;
}

LegacySseSession::~LegacySseSession() {
  // The flag must be set before the pool goes, since the reader would otherwise keep the stream
  // open while the pool waits for it.
  state_->stop = true;
  reader_.reset();
}

tl::expected<void, std::string> LegacySseSession::post(const json& message, milliseconds timeout) {
  auto reply = post_jsonrpc(endpoint_, headers_, message, false, timeout);
  if (!reply) return tl::make_unexpected(fmt::format("MCP HTTP request failed: {}", reply.error().message));
  // Any 2xx status counts as accepted, and its body is ignored.
  if (reply->status < 200 || reply->status > 299) {
    return tl::make_unexpected(fmt::format("MCP HTTP {}: {}", support::status_line_text(reply->status), reply->body));
  }
  return {};
}

bool LegacySseSession::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed.has_value();
}

tl::expected<void, std::string> LegacySseSession::notify(const json& message, milliseconds timeout) {
  return post(message, timeout);
}

tl::expected<json, std::string> LegacySseSession::request(const json& message, std::int64_t id, milliseconds timeout) {
  // Taken before the POST, so time spent posting shortens the wait: with a limit of 10 s and a
  // POST of 3 s, 7 s remain for the reply.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return tl::make_unexpected(fmt::format("MCP SSE stream closed: {}", *state_->closed));
    state_->awaited.insert(id);
  }
  // Needs the mutex held. Each way out after the id was registered calls it, so no id or reply
  // stays behind.
  const auto forget = [&] {
    state_->awaited.erase(id);
    state_->replies.erase(id);
  };
  if (auto posted = post(message, timeout); !posted) {
    std::lock_guard lock(state_->mu);
    forget();
    return tl::make_unexpected(std::move(posted.error()));
  }
  std::unique_lock lock(state_->mu);
  state_->changed.wait_until(lock, deadline,
                             [&] { return state_->replies.count(id) > 0 || state_->closed.has_value(); });
  // Replies are looked up before the closing reason, so one that arrived just before the stream
  // ended is still returned. It is moved out first because forget erases the entry.
  if (const auto it = state_->replies.find(id); it != state_->replies.end()) {
    auto outcome = std::move(it->second);
    forget();
    return outcome;
  }
  forget();
  if (state_->closed) return tl::make_unexpected(fmt::format("MCP SSE stream closed: {}", *state_->closed));
  return tl::make_unexpected(fmt::format("No response from MCP server within {}", duration_text(timeout)));
}

}  // namespace runtime::mcp_bridge
