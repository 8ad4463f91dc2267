#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "support/body_source.hpp"

namespace support {

/// Open connections kept between requests, so that a run of requests to one
/// server (the turns of a conversation) travels over one connection instead
/// of a new TCP and TLS handshake each time. Thread-safe: each request
/// borrows an idle connection holder for as long as it runs and gives it
/// back afterwards, so requests running at once use separate connections.
/// Shared by whoever holds the pointer; freed, with its connections, when the
/// last holder lets go.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Idle;  // the curl handles not in use

 private:
  friend class PooledHandle;
  std::unique_ptr<Idle> idle_;
};

/// Header lines in wire order; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// The value of the first header called `name`, compared ignoring ASCII case;
/// nullopt when there is none.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  HttpHeaders headers;
  std::string body;  // sent when not empty, and always for POST
  // Sent in place of `body` when set: a body written as it is sent, which
  // the attempts of one call share (a model request carrying a tool's
  // answer of megabytes is never held whole).
  std::shared_ptr<const BodySource> body_source;
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit
  bool follow_redirects = false;  // to http and https targets only
  long max_redirects = 10;
  // Polled about every 100 ms while the request runs, silent or not; true
  // ends it with an Aborted error.
  std::function<bool()> is_cancelled;
  // Where the connection comes from and goes back to; none: a connection of
  // its own, closed when the request ends.
  std::shared_ptr<ConnectionPool> connections;
  // Connect only to public addresses (support::is_public_address), judged
  // on each address actually connected to, redirects included, and never
  // through a proxy. Refused: a Connect error "refused to connect to {ip}:
  // not a public address".
  bool public_peers_only = false;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // from the status line, else the registered phrase
  HttpHeaders headers;
  std::string body;
  std::string effective_url;  // where the last redirect led, else the request URL

  /// See `find_header`.
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

enum class HttpErrorKind {
  Connect,    // no connection was made (also DNS failure): the server saw nothing
  Timeout,    // the connect or total time limit ran out
  Tls,        // handshake or certificate verification failed
  Network,    // the connection broke after it was made
  Aborted,    // cancelled through `is_cancelled`
  TooLarge,   // the body passed `max_body_bytes`
  Other,      // bad request, unsupported scheme, too many redirects, ...
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;
};

/// Sends `request` and reads the whole response. A non-2xx status is a
/// response, not an error. Fails with TooLarge ("response body exceeds the
/// limit of N bytes") when `max_body_bytes` is given and the body grows past
/// it, and with the other kinds as their comments say; the message carries
/// curl's own error text. TLS peers are always verified.
tl::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                           std::optional<std::size_t> max_body_bytes = std::nullopt);

/// Status line and headers of the final response (interim 1xx and followed
/// redirects are not reported). Return false to stop the transfer.
using HttpHeadersHandler =
    std::function<bool(int status, std::string_view reason, const HttpHeaders& headers)>;

/// A slice of the response body as it arrived. Return false to stop.
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

enum class StreamEnd {
  Complete,         // the whole body was delivered
  StoppedByCaller,  // a handler returned false; the connection was closed
};

/// Sends `request` and hands the response to the handlers as it arrives:
/// `on_headers` once, before any chunk, then `on_chunk` for each slice of the
/// body. Fails as `send` does (without a size limit); a handler returning
/// false is not a failure.
tl::expected<StreamEnd, HttpError> send_streaming(const HttpRequest& request,
                                                  const HttpHeadersHandler& on_headers,
                                                  const HttpChunkHandler& on_chunk);

/// A response read as the caller asks for it: the transfer moves on only
/// inside `next`, on the caller's thread, so a stream needs no thread of its
/// own and a caller who stops reading holds up the sender (through the
/// connection) instead of filling memory. Redirects, time limits,
/// cancellation and errors are as for `send_streaming`; `is_cancelled` is
/// asked about every 100 ms while `next` waits. Destroying the stream
/// before its end closes the connection.
class HttpStream {
 public:
  /// Status line and headers of the final response; comes first.
  struct Head {
    int status = 0;
    std::string reason;
    HttpHeaders headers;
  };
  /// Body bytes in arrival order.
  struct Chunk {
    std::string bytes;
  };
  /// The body is complete.
  struct End {};
  /// After a failure nothing but End comes.
  using Item = std::variant<Head, Chunk, End, HttpError>;

  /// Checks the request and sets it up; the sending starts in `next`.
  static tl::expected<HttpStream, HttpError> open(HttpRequest request);

  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  /// The next item; none when `deadline` came first (the stream stays
  /// usable). After the end or a failure, End on every call.
  std::optional<Item> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  struct State;

 private:
  explicit HttpStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace support
