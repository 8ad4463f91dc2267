/*
 * Sends message requests to the gateway, as a whole answer or as a stream of events, and turns
 * failures into ApiError. message_request builds one HTTP request per call, and send_with_retry
 * repeats it while the error is retryable and retries remain, pausing as backoff_for_attempt says.
 * For a stream, retrying ends once a 2xx head has arrived; from then on GatewayMessageStream pulls
 * chunks through the SSE parser and reports failures to its caller. The with_ methods leave the
 * client as it is and return a changed copy that shares its connection pool.
 */
#include "api/tarvik_provider.hpp"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "support/json_decode.hpp"
#include "support/utf8.hpp"
#include "support/overloaded.hpp"

namespace api {

namespace {

using support::overloaded;

bool is_success(int status) { return status >= 200 && status <= 299; }

// Sets the `retryable` mark of an Api error; a status not listed, such as 400 or 501, is marked as
// final.
bool is_retryable_status(int status) {
  switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

struct ErrorBody {
  std::string error_type;
  std::string message;
};
// The shape of an error answer: {"error": {"type": "...", "message": "..."}}.
struct ErrorEnvelope {
  ErrorBody error;
};

support::DecodeStatus decode_json(support::JsonSource& src, ErrorBody& out) {
  return support::read_record(src, out, "ApiErrorBody", support::field("type", &ErrorBody::error_type),
                              support::field("message", &ErrorBody::message));
}

support::DecodeStatus decode_json(support::JsonSource& src, ErrorEnvelope& out) {
  return support::read_record(src, out, "ApiErrorEnvelope", support::field("error", &ErrorEnvelope::error));
}

// A URL that is empty or all slashes comes out empty; the emptiness test has to precede back(),
// which is undefined on an empty view.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

// The response as it is pulled off the connection, on the reading thread.
struct GatewayMessageStream::Reader {
  support::HttpStream http;
};

namespace {

using Reader = GatewayMessageStream::Reader;

// What a successful attempt leaves behind: the connection, already read past its head, and the
// request id, which must be taken now because the head is not delivered again.
struct StartedStream {
  std::unique_ptr<Reader> reader;
  std::optional<std::string> request_id;
};

// One attempt of a streamed call: waits for the head; on an error status
// reads the rest of the body for the error's text.
tl::expected<StartedStream, ApiError> open_stream(const support::HttpRequest& request) {
  auto http = support::HttpStream::open(request);
  // The false says that no response had begun, like `started` in send_whole; next_event_until
  // passes true.
  if (!http) return tl::make_unexpected(ApiError{http_failure(http.error(), false)});
  auto first = http->next();
  if (auto* failed = std::get_if<support::HttpError>(&*first)) {
    return tl::make_unexpected(ApiError{http_failure(*failed, false)});
  }
  auto* head = std::get_if<support::HttpStream::Head>(&*first);
  if (head == nullptr) {
    return tl::make_unexpected(ApiError{ApiError::Http{"the connection ended before a response"}});
  }
  if (is_success(head->status)) {
    auto request_id = request_id_from_headers(head->headers);
    return StartedStream{std::unique_ptr<Reader>(new Reader{std::move(*http)}), std::move(request_id)};
  }
  support::HttpResponse response{head->status, "", std::move(head->headers), "", ""};
  for (;;) {
    auto item = http->next();
    if (auto* chunk = std::get_if<support::HttpStream::Chunk>(&*item)) {
      response.body += chunk->bytes;
      continue;
    }
    // An error text that broke off is dropped whole, so no half of it is decoded; the status alone
    // still makes the Api error.
    if (std::holds_alternative<support::HttpError>(*item)) response.body.clear();
    break;
  }
  // Taking error() unchecked is valid because a 2xx status has already returned above, and
  // expect_success fails for the rest.
  return tl::make_unexpected(std::move(expect_success(std::move(response)).error()));
}

}  // namespace

GatewayMessageStream::GatewayMessageStream(std::unique_ptr<Reader> reader, std::optional<std::string> request_id)
    : reader_(std::move(reader)), request_id_(std::move(request_id)) {}
// The moves and the destructor are defined here because Reader is complete only in this file, and
// unique_ptr needs the complete type to delete it.
GatewayMessageStream::GatewayMessageStream(GatewayMessageStream&&) noexcept = default;
GatewayMessageStream& GatewayMessageStream::operator=(GatewayMessageStream&&) noexcept = default;
GatewayMessageStream::~GatewayMessageStream() = default;

tl::expected<std::optional<StreamEvent>, ApiError> GatewayMessageStream::next_event() {
  // The outer optional is empty only when a deadline passes, so without one it can be dereferenced
  // at once.
  return *next_event_until(std::nullopt);
}

std::optional<tl::expected<std::optional<StreamEvent>, ApiError>> GatewayMessageStream::next_event_within(
    std::chrono::steady_clock::duration wait) {
  // The wait becomes a fixed point in time once, so all reads of the loop share it instead of each
  // starting it anew.
  return next_event_until(std::chrono::steady_clock::now() + wait);
}

// An empty outer optional means the deadline passed, an empty inner one that the stream has ended.
// Queued events go out first, then a queued error, and only then is more read, so events ahead of
// a broken frame are not lost. A chunk with two events and then a bad frame serves three calls
// from one read: event, event, error.
std::optional<tl::expected<std::optional<StreamEvent>, ApiError>> GatewayMessageStream::next_event_until(
    Deadline deadline) {
  const auto take = [this](SseBatch batch) {
    for (auto& event : batch.events) pending_.push_back(std::move(event));
    if (batch.error) pending_error_ = std::move(batch.error);
  };
  for (;;) {
    if (!pending_.empty()) {
      StreamEvent event = std::move(pending_.front());
      pending_.pop_front();
      return event;
    }
    // The error is cleared as it is handed out, so a later call carries on with the frames the
    // parser kept behind the bad one.
    if (pending_error_) {
      ApiError error = std::move(*pending_error_);
      pending_error_.reset();
      return tl::make_unexpected(std::move(error));
    }
    if (done_) {
      // finish() stops at a bad frame with later ones still buffered, so it is called again after
      // each error; the stream is over when it yields neither event nor error.
      take(parser_.finish());
      if (pending_.empty() && !pending_error_) return tl::expected<std::optional<StreamEvent>, ApiError>(std::nullopt);
      continue;
    }
    if (!reader_) {
      done_ = true;
      continue;
    }
    auto item = reader_->http.next(deadline);
    if (!item) return std::nullopt;
    // Returned directly, as the queue is empty here. The call is not repeated, since earlier
    // events may already have reached the caller.
    if (auto* failed = std::get_if<support::HttpError>(&*item)) {
      return tl::make_unexpected(ApiError{http_failure(*failed, true)});
    }
    if (auto* chunk = std::get_if<support::HttpStream::Chunk>(&*item)) {
      take(parser_.push(chunk->bytes));
    } else if (std::holds_alternative<support::HttpStream::End>(*item)) {
      done_ = true;
      reader_.reset();  // the connection goes back to the pool now
    }
  }
}

// Starts on kDefaultBaseUrl; from_env is the factory that applies the environment's URL, so users
// of from_auth set theirs through with_base_url.
TarvikApiClient::TarvikApiClient(AuthSource auth)
    : base_url_(kDefaultBaseUrl), auth_(std::move(auth)), http_(std::make_shared<support::ConnectionPool>()) {}

TarvikApiClient TarvikApiClient::from_auth(AuthSource auth) { return TarvikApiClient(std::move(auth)); }

tl::expected<TarvikApiClient, ApiError> TarvikApiClient::from_env() {
  auto auth = AuthSource::from_env_or_saved();
  if (!auth) return tl::make_unexpected(std::move(auth.error()));
  return from_auth(std::move(*auth)).with_base_url(read_base_url());
}

TarvikApiClient TarvikApiClient::with_base_url(std::string base_url) const {
  TarvikApiClient copy = *this;
  copy.base_url_ = std::move(base_url);
  return copy;
}

// An empty `is_cancelled` leaves the copy with the condition it already had.
TarvikApiClient TarvikApiClient::with_cancellation(std::function<bool()> is_cancelled) const {
  TarvikApiClient copy = *this;
  // A condition is added, never swapped: a caller that bounds one call (a
  // deadline, its own cancel flag) must not lose the owner's, which may be
  // how an engine's shutdown ends the calls still running.
  if (is_cancelled_ && is_cancelled) {
    copy.is_cancelled_ = [earlier = is_cancelled_, added = std::move(is_cancelled)] { return earlier() || added(); };
  } else if (is_cancelled) {
    copy.is_cancelled_ = std::move(is_cancelled);
  }
  return copy;
}

TarvikApiClient TarvikApiClient::with_backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max) const {
  TarvikApiClient copy = *this;
  copy.initial_backoff_ = initial;
  copy.max_backoff_ = max;
  return copy;
}

support::HttpRequest TarvikApiClient::message_request(const MessageRequest& request) const {
  return message_request(request, request.stream);
}

support::HttpRequest TarvikApiClient::message_request(const MessageRequest& request, bool stream) const {
  support::HttpRequest http;
  http.method = "POST";
  http.url = trim_trailing_slashes(base_url_) + "/v1/messages";
  http.headers = {{"ardent-version", "2023-06-01"}, {"content-type", "application/json"}};
  auth_.apply(http.headers);
  // Written as it is sent: a tool's answer of megabytes in the history is
  // escaped a slice at a time, never copied into a body whole. Every
  // attempt of the call reads the one body again from its start.
  http.body_source = std::make_shared<const support::JsonPieces>(to_json_pieces(request, stream));
  // No total time-out (see the namespace comment), and no redirects: a
  // redirect would carry the credential to wherever it points.
  http.total_timeout.reset();
  http.follow_redirects = false;
  http.connections = http_;
  http.is_cancelled = is_cancelled_;
  return http;
}

// max_retries_ counts the repeats, not the attempts: with 2, a call that keeps failing runs three
// times, and the third failure comes back wrapped by retries_exhausted. An error that is not
// retryable is returned unwrapped at once. `attempt` must be able to run again from its start.
template <class Attempt>
auto TarvikApiClient::send_with_retry(const Attempt& attempt) const -> decltype(attempt()) {
  std::uint32_t attempts = 0;
  for (;;) {
    ++attempts;
    auto outcome = attempt();
    if (outcome || !outcome.error().is_retryable()) return outcome;
    if (attempts > max_retries_) return tl::make_unexpected(retries_exhausted(attempts, std::move(outcome.error())));
    const auto delay = backoff_for_attempt(attempts, initial_backoff_, max_backoff_);
    if (!delay) return tl::make_unexpected(delay.error());
    std::this_thread::sleep_for(*delay);
  }
}

tl::expected<MessageResponse, ApiError> TarvikApiClient::send_message(const MessageRequest& request) const {
  // The body is built from this copy, so `thinking` is not sent on this path and the caller's
  // request stays unchanged.
  MessageRequest whole = request;
  whole.stream = false;
  whole.thinking.reset();
  const support::HttpRequest http = message_request(whole);
  // One check before the first attempt is enough, as the URL stays the same for each attempt and
  // redirects are off.
  if (auth_.has_credential()) {
    if (auto refused = refuse_plain_http_secret(http.url)) return tl::make_unexpected(std::move(*refused));
  }
  auto response = send_with_retry([&]() -> tl::expected<support::HttpResponse, ApiError> {
    auto answer = send_whole(http);
    if (!answer) return answer;
    // Has to happen inside the attempt: send_whole returns a 503 as a plain response, which the
    // retry loop would otherwise take for success.
    return expect_success(std::move(*answer));
  });
  if (!response) return tl::make_unexpected(std::move(response.error()));

  auto request_id = request_id_from_headers(response->headers);
  // Decoding stays outside the retry, so a 2xx answer that can't be read fails without being asked
  // for again.
  auto answer = read_message_response(response->body);
  if (!answer) {
    return tl::make_unexpected(ApiError{ApiError::Http{"error decoding response body: " + answer.error().message}});
  }
  // An id in the body wins over the one from the headers.
  if (!answer->request_id) answer->request_id = std::move(request_id);
  return std::move(*answer);
}

tl::expected<GatewayMessageStream, ApiError> TarvikApiClient::stream_message(const MessageRequest& request) const {
  // The flag is written in place of the request's own: a copy of the
  // request would copy every message in it. Each attempt's reader holds a
  // copy of the HTTP request, and all of them the one body.
  const support::HttpRequest http = message_request(request, /*stream=*/true);
  if (auth_.has_credential()) {
    if (auto refused = refuse_plain_http_secret(http.url)) return tl::make_unexpected(std::move(*refused));
  }
  auto started = send_with_retry([&] { return open_stream(http); });
  if (!started) return tl::make_unexpected(std::move(started.error()));
  return GatewayMessageStream(std::move(started->reader), std::move(started->request_id));
}

// Doubles `initial` for each attempt after the first, up to `max`: 200 ms with a maximum of 2 s
// gives 200, 400, 800 and 1600 ms, then 2 s. Attempt 0 is treated like attempt 1.
tl::expected<std::chrono::nanoseconds, ApiError> backoff_for_attempt(std::uint32_t attempt,
                                                                     std::chrono::nanoseconds initial,
                                                                     std::chrono::nanoseconds max) {
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // Attempt 32, with a factor of 2^31, is the last one accepted; from 33 on the result is an
  // error, not `max`.
  if (exponent > 31) return tl::make_unexpected(ApiError{ApiError::BackoffOverflow{attempt, initial}});
  const auto factor = static_cast<std::int64_t>(std::uint64_t{1} << exponent);
  std::int64_t product = 0;
  // Signed overflow would be undefined, and for a positive `initial` a product beyond 64 bits lies
  // above `max` anyway.
  if (__builtin_mul_overflow(initial.count(), factor, &product)) return max;
  return std::min(std::chrono::nanoseconds(product), max);
}

tl::expected<support::HttpResponse, ApiError> expect_success(support::HttpResponse response) {
  if (is_success(response.status)) return response;
  ApiError::Api api;
  api.status = response.status;
  api.body = support::utf8_lossy(response.body);
  // A body of another shape, such as an HTML page, is no failure of its own: type and message stay
  // unset and the text is still passed on in `body`.
  if (auto envelope = support::decode_text<ErrorEnvelope>(api.body)) {
    api.error_type = std::move(envelope->error.error_type);
    api.message = std::move(envelope->error.message);
  }
  api.retryable = is_retryable_status(response.status);
  return tl::make_unexpected(ApiError{std::move(api)});
}

std::optional<std::string> request_id_from_headers(const support::HttpHeaders& headers) {
  auto value = support::find_header(headers, "request-id");
  if (!value) value = support::find_header(headers, "x-request-id");
  if (!value) return std::nullopt;
  // Tab and 0x20 to 0x7E pass; one other byte discards the whole id, without a second look at
  // "x-request-id".
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

tl::expected<support::HttpResponse, ApiError> send_whole(const support::HttpRequest& request) {
  support::HttpResponse response;
  bool started = false;
  const auto end = support::send_streaming(
      request,
      [&](int status, std::string_view reason, const support::HttpHeaders& headers) {
        started = true;
        response.status = status;
        response.reason = std::string(reason);
        response.headers = headers;
        return true;
      },
      [&](std::string_view chunk) {
        response.body.append(chunk);
        return true;
      });
  if (end) return response;
  // An error status outranks a body that broke off, so the caller can still judge the status. A
  // 2xx answer cut short is a failure, because its body is incomplete.
  if (started && !is_success(response.status)) {
    response.body.clear();
    return response;
  }
  return tl::make_unexpected(ApiError{http_failure(end.error(), started)});
}

}  // namespace api
