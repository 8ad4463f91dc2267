#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "api/error.hpp"
#include "api/sse.hpp"
#include "api/tarvik_credentials.hpp"
#include "api/types.hpp"
#include "support/http_client.hpp"

namespace runtime {
struct OAuthConfig;
struct OAuthRefreshRequest;
}  // namespace runtime

// The client of the maker's model gateway: POST {base}/v1/messages, answered
// whole or as server-sent events. Every call blocks the calling thread. There
// is deliberately no time limit on a model call as a whole: a long answer may
// take minutes, and callers that want a limit per event impose their own.
namespace api {

/// A streamed answer read event by event. The body is pulled off the
/// connection on the caller's thread as it asks for events, so a stream has
/// no thread of its own; a caller who stops reading holds up the sender.
/// Destroying the stream before the body's end closes the connection.
class GatewayMessageStream {
 public:
  GatewayMessageStream(GatewayMessageStream&&) noexcept;
  GatewayMessageStream& operator=(GatewayMessageStream&&) noexcept;
  ~GatewayMessageStream();

  /// The next event in wire order; none once the body has ended and every
  /// event has been handed out (and on every call after that). An Http error
  /// when the body breaks off, a Json error for a frame that is not an event;
  /// the events of the frames before a bad one come out first.
  tl::expected<std::optional<StreamEvent>, ApiError> next_event();

  /// As next_event, but waits at most `wait` for the body to bring the next
  /// event; none when it did not (the stream stays usable).
  std::optional<tl::expected<std::optional<StreamEvent>, ApiError>> next_event_within(
      std::chrono::steady_clock::duration wait);

  /// The "request-id" (else "x-request-id") header of the answer; none when
  /// absent or not visible ASCII.
  const std::optional<std::string>& request_id() const { return request_id_; }

  struct Reader;  // the response being read

 private:
  friend class TarvikApiClient;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  std::optional<tl::expected<std::optional<StreamEvent>, ApiError>> next_event_until(Deadline deadline);
  GatewayMessageStream(std::unique_ptr<Reader> reader, std::optional<std::string> request_id);

  std::unique_ptr<Reader> reader_;
  SseParser parser_;
  std::deque<StreamEvent> pending_;
  std::optional<ApiError> pending_error_;  // comes out once `pending_` is empty
  std::optional<std::string> request_id_;
  bool done_ = false;
};

/// The gateway client. Immutable once built and safe to share between
/// threads; each call has its own attempt counter. Copies share one pool of
/// open connections, so the turns of a conversation reuse a connection.
class TarvikApiClient {
 public:
  /// `auth` with the default base URL, 3 retries, 200 ms first delay and a
  /// 2 s cap. Cannot fail.
  static TarvikApiClient from_auth(AuthSource auth);

  /// The credential of AuthSource::from_env_or_saved and the base URL of
  /// read_base_url; the credential's error unchanged.
  static tl::expected<TarvikApiClient, ApiError> from_env();

  /// A copy that sends to `base_url` (trailing "/" are dropped per request).
  TarvikApiClient with_base_url(std::string base_url) const;

  /// A copy whose first retry waits `initial`, each later one twice the one
  /// before, at most `max`.
  TarvikApiClient with_backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max) const;

  /// A copy whose calls, and the streams they open, end with an Aborted
  /// error within about a tenth of a second of `is_cancelled` answering true. It is
  /// asked from the thread that waits on the request or reads the stream.
  TarvikApiClient with_cancellation(std::function<bool()> is_cancelled) const;

  /// The whole answer of `request`, sent with `stream` false and without
  /// `thinking`. Transient failures (connection, time-out, statuses 408, 409,
  /// 429, 500, 502, 503, 504) are retried 3 times after 200, 400 and 800 ms,
  /// then fail as RetriesExhausted; any other failure ends the call at once.
  /// An answer that does not read as a MessageResponse is an Http error. The
  /// answer's request id falls back to the response header.
  tl::expected<MessageResponse, ApiError> send_message(const MessageRequest& request) const;

  /// Starts a streamed answer (`stream` true, `thinking` kept) and returns
  /// once a 2xx status and its headers have arrived; retried and failing as
  /// `send_message`.
  tl::expected<GatewayMessageStream, ApiError> stream_message(const MessageRequest& request) const;

  /// POSTs the refresh form to `config.token_url`, once, without gateway
  /// credentials, and reads the new token set. Http for a failure to send or
  /// an answer that is not a token set, Api for a status outside 2xx.
  tl::expected<OAuthTokenSet, ApiError> refresh_oauth_token(const runtime::OAuthConfig& config,
                                                            const runtime::OAuthRefreshRequest& request) const;

  const std::string& base_url() const { return base_url_; }
  const AuthSource& auth() const { return auth_; }
  std::uint32_t max_retries() const { return max_retries_; }
  std::chrono::nanoseconds initial_backoff() const { return initial_backoff_; }
  std::chrono::nanoseconds max_backoff() const { return max_backoff_; }

 private:
  explicit TarvikApiClient(AuthSource auth);

  support::HttpRequest message_request(const MessageRequest& request) const;
  /// The same with "stream" set to `stream` whatever the request says.
  support::HttpRequest message_request(const MessageRequest& request, bool stream) const;
  template <class Attempt>
  auto send_with_retry(const Attempt& attempt) const -> decltype(attempt());

  std::string base_url_;
  AuthSource auth_;
  std::shared_ptr<support::ConnectionPool> http_;
  std::uint32_t max_retries_ = 3;
  std::chrono::nanoseconds initial_backoff_ = std::chrono::milliseconds(200);
  std::chrono::nanoseconds max_backoff_ = std::chrono::seconds(2);
  std::function<bool()> is_cancelled_;
};

/// The delay before attempt `attempt` + 1: `initial` doubled `attempt` - 1
/// times, at most `max`. BackoffOverflow when the exponent passes 31.
tl::expected<std::chrono::nanoseconds, ApiError> backoff_for_attempt(std::uint32_t attempt,
                                                                     std::chrono::nanoseconds initial,
                                                                     std::chrono::nanoseconds max);

/// `response` unchanged when its status is 2xx, else the Api error built from
/// its body: the gateway's {"error": {"type", "message"}} when the body is
/// exactly that (error_type and message none otherwise), the body as lossy
/// UTF-8, and `retryable` for 408, 409, 429, 500, 502, 503 and 504.
tl::expected<support::HttpResponse, ApiError> expect_success(support::HttpResponse response);

/// The "request-id" header, else "x-request-id"; none when neither is there
/// or the one found holds a byte other than tab or visible ASCII.
std::optional<std::string> request_id_from_headers(const support::HttpHeaders& headers);

/// Sends `request` and reads the whole answer. A failure before the status
/// line is the Http error of an unanswered request; after a 2xx status, the
/// Http error of a broken body; after another status the body reads as empty,
/// since it only feeds the error text.
tl::expected<support::HttpResponse, ApiError> send_whole(const support::HttpRequest& request);

}  // namespace api
