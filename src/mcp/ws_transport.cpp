/*
 * Carries JSON-RPC over a plain or TLS WebSocket, with blocking calls built on asynchronous
 * operations: each runs the socket's own io_context until it completes, its time is up or the call
 * is cancelled. Opening resolves the host, connects, does the TLS handshake for wss and then the
 * WebSocket one; the MCP initialize exchange follows before other requests. A send or read that
 * times out or is cancelled closes the socket, so a new one must be opened. The context runs only
 * inside these calls, so pings go unanswered between them.
 */
#include "mcp/ws_transport.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/jsonrpc.hpp"
#include "support/json_parse.hpp"
#include "support/url.hpp"

namespace runtime::mcp_bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using std::chrono::milliseconds;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Exactly one of plain and secure is set once the scheme is known, and lowest relies on that. The
// context and the TLS settings are declared before the streams that use them, so they are
// destroyed after them.
struct WebSocket::Impl {
  net::io_context ioc;
  net::ssl::context tls{net::ssl::context::tls_client};
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> secure;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() {
    return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*secure);
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_) {
    error_code ignored;
    // Closes the TCP socket without a WebSocket close handshake, so destruction doesn't wait for
    // the peer. The error_code overload keeps a failed close from throwing.
    impl_->lowest().socket().close(ignored);
  }
}

namespace {

// How often a wait looks whether its call was cancelled.
constexpr milliseconds kCancelCheck{100};

constexpr const char* kCancelledText = "MCP tool call cancelled";

enum class Wait { Done, TimedOut, Cancelled };

// Runs the socket's context until `done`, `timeout` or a cancel, which is
// looked for every kCancelCheck.
template <class Done>
Wait run_until(net::io_context& ioc, Done done, milliseconds timeout, const CancelCheck& cancelled) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A context that once ran out of work stays stopped, and run_for would return at once without
  // this.
  ioc.restart();
  while (!done()) {
    // Looked at before the deadline, so a call that is both cancelled and late counts as
    // cancelled.
    if (cancelled && cancelled()) return Wait::Cancelled;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return Wait::TimedOut;
    // With 250 ms left the slices are at most 100, 100 and about 50 ms, so a cancel is noticed
    // within about 100 ms.
    ioc.run_for(std::min(left, kCancelCheck));
    // Out of work is the same as done; a context that ran out is stopped.
    if (ioc.stopped()) ioc.restart();
  }
  return Wait::Done;
}

// What came of one asynchronous step run to its end, its deadline or a
// cancel.
struct Step {
  // Means something only when both flags are false; after a timeout or cancel it is left empty.
  error_code ec;
  bool timed_out = false;
  bool cancelled = false;
};

// Runs one asynchronous operation on the socket's own context until it
// completes, `timeout` passes or the call is cancelled; then the socket is
// closed so the operation ends, and the socket is of no further use.
template <class Start>
Step run_step(WebSocket::Impl& s, milliseconds timeout, const CancelCheck& cancelled, Start start) {
  // The handler writes to this local, so the function must not return while the operation is
  // pending. The handler's extra arguments, such as a byte count, are ignored.
  std::optional<error_code> done;
  start([&done](error_code ec, auto&&...) { done = ec; });
  const Wait waited = run_until(s.ioc, [&done] { return done.has_value(); }, timeout, cancelled);
  if (waited == Wait::Done) return Step{*done};
  error_code ignored;
  s.lowest().socket().close(ignored);
  s.ioc.restart();
  // Closing the socket makes the pending operation complete with an error, and this run delivers
  // it. Its code is dropped, as the timeout or cancel is what gets reported.
  s.ioc.run();
  return Step{{}, waited == Wait::TimedOut, waited == Wait::Cancelled};
}

// The characters HTTP allows in a header name; a space or a colon is refused.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string> header_name_problem(const std::string& name) {
  if (name.empty()) return "empty header name";
  for (const char c : name) {
    if (!is_token_char(c)) return "invalid HTTP header name";
  }
  return std::nullopt;
}

std::optional<std::string> header_value_problem(const std::string& value) {
  for (const char c : value) {
    // Compared as unsigned, because a plain char may be negative for bytes from 128 up, which are
    // allowed here. Control characters other than tab are refused, so a line feed in a value can't
    // start another header.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return "failed to parse header value";
  }
  return std::nullopt;
}

std::string close_text(const websocket::close_reason& reason) {
  // This code stands for a close that carried no status. Otherwise code 1000 with no reason gives
  // "code 1000", and with the reason "bye" it gives "code 1000, reason "bye"".
  if (reason.code == websocket::close_code::none) return "no close frame";
  if (reason.reason.empty()) return fmt::format("code {}", static_cast<unsigned>(reason.code));
  return fmt::format("code {}, reason \"{}\"", static_cast<unsigned>(reason.code), std::string(reason.reason.data(), reason.reason.size()));
}

template <class Stream>
void set_headers(Stream& ws, const std::map<std::string, std::string>& headers) {
  // The decorator runs later, while the handshake request is built, so it holds its own copy of
  // the headers and must be set before the handshake. A header replaces a field of the same name
  // instead of adding a second.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

}  // namespace

tl::expected<std::unique_ptr<WebSocket>, std::string> open_websocket(const std::string& url,
                                                                    const std::map<std::string, std::string>& headers,
                                                                    milliseconds timeout, const CancelCheck& cancelled) {
  auto parsed = support::parse_url(url);
  if (!parsed) return tl::make_unexpected(fmt::format("invalid WebSocket request `{}`: {}", url, parsed.error().message));
  // Headers are checked before any network work, so a bad one is reported by name and no
  // connection is made.
  for (const auto& [name, value] : headers) {
    if (auto problem = header_name_problem(name)) {
      return tl::make_unexpected(fmt::format("invalid WebSocket header name `{}`: {}", name, *problem));
    }
    if (auto problem = header_value_problem(value)) {
      return tl::make_unexpected(fmt::format("invalid WebSocket header value for `{}`: {}", name, *problem));
    }
  }
  const auto connect_failed = [](const std::string& reason) {
    return tl::make_unexpected(fmt::format("WebSocket connect failed: {}", reason));
  };
  const bool secure = parsed->scheme == "wss";
  if (!secure && parsed->scheme != "ws") return connect_failed(fmt::format("URL scheme is not supported: {}", parsed->scheme));

  std::string host = parsed->host;
  // A bracketed IPv6 literal loses its brackets for the resolver and the TLS checks; the Host
  // header is built from the parsed host and keeps them.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = parsed->port.value_or(secure ? 443 : 80);
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target += "?" + *parsed->query;
  // The port is named only if the URL gave one: host "h" with port 9000 becomes "h:9000", without
  // a port just "h".
  const std::string host_header = parsed->port ? fmt::format("{}:{}", parsed->host, port) : parsed->host;

  // One deadline covers all the steps: if resolving and connecting take 4 s of 10, the handshakes
  // share the remaining 6.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&deadline] {
    // Never below 1 ms, so a step begun after the deadline still runs briefly and reports the
    // timeout in the usual way.
    return std::max(milliseconds{1}, std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  const auto failed = [&](const Step& step) -> std::optional<std::string> {
    // Names the whole limit, not the share this step had left.
    if (step.timed_out) return fmt::format("WebSocket connect failed: no answer within {}", duration_text(timeout));
    if (step.cancelled) return std::string(kCancelledText);
    if (step.ec) return fmt::format("WebSocket connect failed: {}", step.ec.message());
    return std::nullopt;
  };

  auto impl = std::make_unique<WebSocket::Impl>();
  tcp::resolver resolver(impl->ioc);
  tcp::resolver::results_type endpoints;
  {
    // Resolving can't use run_step, which closes the socket on failure: no stream exists yet, and
    // lowest would follow a null pointer.
    std::optional<error_code> done;
    resolver.async_resolve(host, std::to_string(port), [&](error_code ec, tcp::resolver::results_type r) {
      done = ec;
      endpoints = std::move(r);
    });
    const Wait waited = run_until(impl->ioc, [&done] { return done.has_value(); }, left(), cancelled);
    if (waited != Wait::Done) {
      // The handler refers to locals of this block, so it is cancelled and then run to its end
      // before returning.
      resolver.cancel();
      impl->ioc.restart();
      impl->ioc.run();
      if (waited == Wait::Cancelled) return tl::make_unexpected(std::string(kCancelledText));
      return connect_failed(fmt::format("no answer within {}", duration_text(timeout)));
    }
    if (*done) return connect_failed(done->message());
  }

  if (secure) {
    error_code ec;
    impl->tls.set_default_verify_paths(ec);
    impl->tls.set_verify_mode(net::ssl::verify_peer);
    // Created after the verify mode is set, because a TLS session takes that mode from the context
    // when it is made.
    impl->secure = std::make_unique<TlsStream>(impl->ioc, impl->tls);
    auto& ssl = impl->secure->next_layer();
    // Tells a server with several names which certificate to present, so it must be set before the
    // handshake. The callback below then checks the certificate against the same host.
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str())) return connect_failed("cannot set the TLS server name");
    ssl.set_verify_callback(net::ssl::host_name_verification(host));
    set_headers(*impl->secure, headers);
  } else {
    impl->plain = std::make_unique<PlainStream>(impl->ioc);
    set_headers(*impl->plain, headers);
  }

  auto connected =
      run_step(*impl, left(), cancelled, [&](auto handler) { impl->lowest().async_connect(endpoints, handler); });
  if (auto why = failed(connected)) return tl::make_unexpected(std::move(*why));
  if (secure) {
    // The encrypted channel must stand before the WebSocket upgrade is sent through it.
    auto tls = run_step(*impl, left(), cancelled, [&](auto handler) {
      impl->secure->next_layer().async_handshake(net::ssl::stream_base::client, handler);
    });
    if (auto why = failed(tls)) return tl::make_unexpected(std::move(*why));
    auto shaken = run_step(*impl, left(), cancelled,
                           [&](auto handler) { impl->secure->async_handshake(host_header, target, handler); });
    if (auto why = failed(shaken)) return tl::make_unexpected(std::move(*why));
  } else {
    auto shaken = run_step(*impl, left(), cancelled,
                           [&](auto handler) { impl->plain->async_handshake(host_header, target, handler); });
    if (auto why = failed(shaken)) return tl::make_unexpected(std::move(*why));
  }
  return std::make_unique<WebSocket>(std::move(impl));
}

tl::expected<void, std::string> send_ws_jsonrpc(WebSocket& socket, const nlohmann::json& message, milliseconds timeout,
                                                const CancelCheck& cancelled) {
  auto& s = socket.impl();
  // The write refers to this buffer without copying it. That holds because run_step returns only
  // once the operation has ended.
  const std::string text = serialize_message(message);
  Step step;
  if (s.plain) {
    // Sends the message as a text frame, not a binary one.
    s.plain->text(true);
    step = run_step(s, timeout, cancelled, [&](auto handler) { s.plain->async_write(net::buffer(text), handler); });
  } else {
    s.secure->text(true);
    step = run_step(s, timeout, cancelled, [&](auto handler) { s.secure->async_write(net::buffer(text), handler); });
  }
  if (step.cancelled) return tl::make_unexpected(std::string(kCancelledText));
  if (step.timed_out) return tl::make_unexpected(fmt::format("WebSocket send failed: not sent within {}", duration_text(timeout)));
  if (step.ec) return tl::make_unexpected(fmt::format("WebSocket send failed: {}", step.ec.message()));
  return {};
}

tl::expected<nlohmann::json, std::string> read_ws_jsonrpc_response(WebSocket& socket, std::int64_t id,
                                                                   milliseconds timeout, const CancelCheck& cancelled) {
  auto& s = socket.impl();
  // Set once for the whole wait, so a stream of unrelated messages can't extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) {
      return tl::make_unexpected(fmt::format("WebSocket read failed: no reply within {}", duration_text(timeout)));
    }
    // Reads append to the buffer, so the previous message would otherwise stand in front of the
    // next one.
    s.buffer.clear();
    // Pings are answered by the stream itself while it reads.
    const Step step = run_step(s, left, cancelled, [&](auto handler) {
      if (s.plain) s.plain->async_read(s.buffer, handler);
      else s.secure->async_read(s.buffer, handler);
    });
    if (step.cancelled) return tl::make_unexpected(std::string(kCancelledText));
    if (step.timed_out) {
      return tl::make_unexpected(fmt::format("WebSocket read failed: no reply within {}", duration_text(timeout)));
    }
    // An orderly close by the server is told apart from other read errors, so its code and reason
    // can be reported.
    if (step.ec == websocket::error::closed) {
      const auto reason = s.plain ? s.plain->reason() : s.secure->reason();
      return tl::make_unexpected(fmt::format("WebSocket closed: {}", close_text(reason)));
    }
    if (step.ec) return tl::make_unexpected(fmt::format("WebSocket read failed: {}", step.ec.message()));
    const std::string text = beast::buffers_to_string(s.buffer.data());
    auto value = support::parse_json_bounded(text);
    if (!value) return tl::make_unexpected(fmt::format("WebSocket JSON parse failed: {}", value.error().message));
    // Messages that don't answer this id are dropped and the loop reads on.
    if (is_reply_to(*value, id)) return std::move(*value);
  }
}

tl::expected<void, std::string> initialize_websocket_session(WebSocket& socket, RequestIds& ids, milliseconds timeout,
                                                             const CancelCheck& cancelled) {
  // Each of the three steps below gets the full timeout, so with 10 s the whole exchange may take
  // up to about 30 s.
  const auto id = ids.next();
  if (auto sent = send_ws_jsonrpc(socket, initialize_message(id, kWebSocketClientVersion), timeout, cancelled); !sent) {
    return sent;
  }
  if (auto reply = read_ws_jsonrpc_response(socket, id, timeout, cancelled); !reply) {
    return tl::make_unexpected(std::move(reply.error()));
  }
  // MCP wants this notification only after the server has answered initialize, hence the wait
  // above.
  return send_ws_jsonrpc(socket, initialized_notification(), timeout, cancelled);
}

}  // namespace runtime::mcp_bridge
