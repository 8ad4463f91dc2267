#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "server/http.hpp"
#include "server/limits.hpp"

// The server's HTTP/1.1 transport: a few I/O threads serve every connection
// and every streamed body, none holds a thread of its own; handlers run on a
// bounded pool. It holds clients to the limits of limits.hpp.
namespace server {

struct TransportHandlers {
  /// Answers one request. Runs on a handler thread, or on an I/O thread
  /// when `cheap` says it never waits.
  std::function<Response(Request)> handle;
  std::function<bool(const Request&)> cheap;
  /// What a request's head settles: its client (see HeadVerdict) and the
  /// answer it alone settles, if any. Runs on an I/O thread for every
  /// request: it must not wait. Unset: every request's client is its
  /// address.
  std::function<HeadVerdict(const Request&)> head;
  /// Whether a PUT of this path takes a multipart form, whose reading is
  /// left to the handler (an over-limit form is then a read error).
  std::function<bool(std::string_view path)> takes_form;
};

class Transport {
 public:
  /// Starts the I/O threads and the handler pool; nothing is accepted yet.
  explicit Transport(TransportTimeouts timeouts, TransportLimits limits = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Binds `host:port` and starts accepting; the error text when no
  /// address binds. `host` is a name or an address without brackets.
  tl::expected<std::uint16_t, std::string> listen(const std::string& host, std::uint16_t port,
                                                  TransportHandlers handlers);

  /// Runs `task` on an I/O thread after `delay`, holding no thread
  /// meanwhile; the task must not wait. Dropped once the transport stops.
  void after(std::chrono::milliseconds delay, std::function<void()> task);

  /// Open connections right now, and at most.
  std::size_t connection_count() const;
  /// Open connections kept alive between requests, nothing in flight.
  std::size_t idle_connection_count() const;
  std::size_t max_connections() const;
  /// Bytes of request bodies held right now, against their budget.
  std::size_t buffered_body_bytes() const;
  /// Bytes of answers written that their clients have not taken yet.
  std::size_t unwritten_answer_bytes() const;
  /// Requests given to the handlers that none has started yet.
  std::size_t waiting_request_count() const;

  /// Stops accepting, closes every connection, waits for running handlers
  /// and joins the threads. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The process's soft descriptor limit.
std::size_t descriptor_limit();
/// Raises the soft descriptor limit to the hard one; the limit then.
std::size_t raise_descriptor_limit();
/// The connections a server may hold with `descriptors` of them: all but
/// kDescriptorReserve, kept for its own files.
std::size_t connection_cap(std::size_t descriptors);

/// `text` with %XX sequences decoded (and '+' as a space when asked);
/// malformed sequences stay as written.
std::string percent_decode(std::string_view text, bool plus_as_space);

}  // namespace server
