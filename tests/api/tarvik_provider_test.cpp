/*
 * Drives the client against a fake gateway on the local machine, which plays queued replies in
 * order and records what it receives. A test queues its replies, makes a call, then inspects both
 * the result and the recorded requests. The first half covers whole answers: paths, headers,
 * retries, cancellation, request ids and error mapping. The second half covers streams, built from
 * one fixed list of event frames that is sliced, padded or cut short to exercise the reader.
 * Timing checks are kept loose upwards so that a slow machine does not fail them.
 */
#include "api/tarvik_provider.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/client.hpp"
#include "fake_gateway.hpp"
#include "poll.hpp"

namespace api {
namespace {

using namespace std::chrono_literals;
using api_test::Clock;
using api_test::FakeGateway;
using api_test::IsolatedHome;
using api_test::Reply;
using api_test::reply_with;
using api_test::sse_reply;

// Carries no request_id of its own, so tests using it as it stands see the id taken from the
// response headers.
const std::string kAnswer =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"hello"}],)"
    R"("model":"tarvik-beta","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":2}})";

// Sets stream and thinking on purpose: a whole-answer call must drop both, and a streaming call
// must send both.
MessageRequest sample_request() {
  MessageRequest request;
  request.model = "tarvik-beta";
  request.max_tokens = 16;
  request.messages = {InputMessage{"user", {InputText{"hi"}}}};
  request.stream = true;
  request.thinking = ThinkingConfig{"enabled", 1024};
  return request;
}

TarvikApiClient client_for(const FakeGateway& gateway, AuthSource auth = {AuthSource::ApiKey{"k"}}) {
  return TarvikApiClient::from_auth(std::move(auth)).with_base_url(gateway.url("/api"));
}

// Gives one gap fewer than there are requests, and none for zero or one request. The cast cuts off
// fractions of a millisecond, so a gap can read slightly short.
std::vector<long> gaps_ms(const std::vector<api_test::Received>& received) {
  std::vector<long> gaps;
  for (std::size_t i = 1; i < received.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(received[i].at - received[i - 1].at).count());
  }
  return gaps;
}

// Members are destroyed in reverse order, so the gateway goes away before the isolated home does.
class GatewayTest : public ::testing::Test {
 protected:
  IsolatedHome home_;
  FakeGateway gateway_;
};

TEST_F(GatewayTest, WholeAnswerGoesToMessagesPathWithHeadersAndWithoutStreamOrThinking) {
  // The two trailing slashes must vanish: "/api//" has to lead to "/api/v1/messages" below.
  home_.env.set("TARVIK_BASE_URL", gateway_.url("/api//")).set("TARVIK_API_KEY", "k");
  gateway_.queue(reply_with(200, kAnswer, {{"request-id", "req-7"}}));
  // The client is built from the environment alone here, so this also covers the way from the
  // variables to the request.
  auto client = ProviderClient::from_model("whatever");
  ASSERT_TRUE(client) << client.error().debug();

  auto answer = client->send_message(sample_request());
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->content, std::vector<OutputContentBlock>{OutputText{"hello"}});
  EXPECT_EQ(answer->usage.output_tokens, 2u);
  EXPECT_EQ(answer->request_id, "req-7");

  const auto received = gateway_.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& sent = received[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/v1/messages");
  EXPECT_EQ(sent.header("ardent-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-api-key"), "k");
  EXPECT_FALSE(sent.has_header("authorization"));
  // The expected body is the same request with streaming off and thinking removed, serialised by
  // the same function the test trusts for the wire form.
  MessageRequest whole = sample_request();
  whole.stream = false;
  whole.thinking.reset();
  EXPECT_EQ(sent.body, to_compact_json(whole));
  // A false stream flag is left out of the JSON altogether, not sent as "stream":false.
  EXPECT_EQ(sent.body.find("stream"), std::string::npos);
  EXPECT_EQ(sent.body.find("thinking"), std::string::npos);
}

TEST_F(GatewayTest, BaseUrlKeepsItsPathAndLosesTrailingSlashes) {
  // Only slashes at the end are cut: "/gw/api///" keeps both of its path parts, and an empty path
  // leaves just "/v1/messages".
  const std::pair<const char*, const char*> cases[] = {
      {"/api", "/api/v1/messages"},
      {"/api/", "/api/v1/messages"},
      {"/gw/api///", "/gw/api/v1/messages"},
      {"", "/v1/messages"},
  };
  for (const auto& [base, path] : cases) {
    SCOPED_TRACE(base);
    gateway_.queue(reply_with(200, kAnswer));
    const auto client = TarvikApiClient::from_auth({AuthSource::ApiKey{"k"}}).with_base_url(gateway_.url(base));
    ASSERT_TRUE(client.send_message(sample_request()));
    EXPECT_EQ(gateway_.received().back().path, path);
  }
}

TEST_F(GatewayTest, RetriesTransientStatusesAfter200And400And800Ms) {
  // Three failures use up all the retries, so the fourth attempt is the last one that can still
  // succeed.
  for (int i = 0; i < 3; ++i) gateway_.queue(reply_with(429, R"({"error":{"type":"rate_limit","message":"slow"}})"));
  gateway_.queue(reply_with(200, kAnswer));
  auto answer = client_for(gateway_).send_message(sample_request());
  ASSERT_TRUE(answer) << answer.error().debug();

  const auto gaps = gaps_ms(gateway_.received());
  ASSERT_EQ(gaps.size(), 3u);
  const long expected[] = {200, 400, 800};
  for (int i = 0; i < 3; ++i) {
    // The lower bound allows 5 ms for rounding, the upper one 400 ms for a slow machine. The first
    // gap must therefore lie from 195 up to 599 ms.
    EXPECT_GE(gaps[i], expected[i] - 5) << "gap " << i;
    EXPECT_LT(gaps[i], expected[i] + 400) << "gap " << i;
  }
}

TEST_F(GatewayTest, FourthTransientFailureExhaustsTheRetries) {
  for (int i = 0; i < 4; ++i) gateway_.queue(reply_with(503, "busy " + std::to_string(i + 1), {}, "text/plain"));
  // Waits of 1 ms keep the test quick; the number of attempts does not depend on them.
  auto answer = client_for(gateway_).with_backoff(1ms, 1ms).send_message(sample_request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "Request failed after 4 attempts. API error (503 Service Unavailable). Please try again.");
  const auto& exhausted = std::get<ApiError::RetriesExhausted>(answer.error().kind);
  EXPECT_EQ(exhausted.attempts, 4u);
  // The wrapped error is the one from the last attempt, so its body is "busy 4" and not "busy 1".
  EXPECT_EQ(std::get<ApiError::Api>(exhausted.last_error->kind).body, "busy 4");
  EXPECT_EQ(gateway_.received().size(), 4u);
}

TEST_F(GatewayTest, PermanentFailureEndsTheCallUnwrapped) {
  struct Case {
    const char* name;
    std::vector<int> statuses;
  };
  // In the last row the 500 is retried and the 400 ends the call. The caller gets that 400 itself,
  // not an error about exhausted retries.
  const Case cases[] = {
      {"501 is not retried", {501}},
      {"400", {400}},
      {"401", {401}},
      {"500 then 400", {500, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway keeps its record across the rows, so each row counts only what it added.
    const std::size_t before = gateway_.received().size();
    for (const int status : c.statuses) gateway_.queue(reply_with(status, "{}"));
    auto answer = client_for(gateway_).send_message(sample_request());
    ASSERT_FALSE(answer);
    // Finding Api directly in the error shows that no RetriesExhausted is wrapped around it.
    const auto* api = std::get_if<ApiError::Api>(&answer.error().kind);
    ASSERT_NE(api, nullptr) << answer.error().debug();
    EXPECT_EQ(api->status, c.statuses.back());
    EXPECT_FALSE(api->retryable);
    EXPECT_EQ(gateway_.received().size() - before, c.statuses.size());
  }
}

TEST_F(GatewayTest, TransportFailuresAreRetriedThenExhausted) {
  std::string url;
  {
    FakeGateway gone;  // a port that refuses connections once this closes
    url = gone.url("/api");
  }
  // A base of 20 ms gives waits of 20, 40 and 80 ms between the four attempts, so the call takes
  // at least 140 ms, less 5 ms of tolerance in the check below.
  const auto client =
      TarvikApiClient::from_auth({AuthSource::ApiKey{"k"}}).with_base_url(url).with_backoff(20ms, 2s);
  const auto started = Clock::now();
  auto answer = client.send_message(sample_request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(),
            "Request failed after 4 attempts. Could not connect to the API. Check your internet connection.");
  EXPECT_GE(Clock::now() - started, 20ms + 40ms + 80ms - 5ms);
}

// A silent gateway holds a call until its caller gives up: cancelling ends
// the whole answer and the stream alike within about a second, unretried.
TEST_F(GatewayTest, CancellingEndsACallToASilentGateway) {
  api_test::SilentListener silent;
  // Written by the canceller thread while the client polls it from the calling thread, hence
  // atomic.
  std::atomic<bool> cancelled{false};
  const auto client = TarvikApiClient::from_auth({AuthSource::ApiKey{"k"}})
                          .with_base_url(silent.url("/api"))
                          .with_cancellation([&cancelled] { return cancelled.load(); });
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.store(true);
  });
  const auto started = Clock::now();
  auto whole = client.send_message(sample_request());
  // A fatal assertion would return here and destroy a thread that is still joinable, which
  // terminates the program. EXPECT lets the test reach the join.
  EXPECT_FALSE(whole);
  // The flag is never lowered, so once it has ended the call above, this one starts out already
  // cancelled.
  auto streamed = client.stream_message(sample_request());
  EXPECT_FALSE(streamed);
  canceller.join();
  // The silent gateway would hold the call far longer.
  EXPECT_LT(Clock::now() - started, testing_support::kPollLimit);
}

// A caller that adds a condition of its own (a deadline, its cancel flag)
// keeps the one the client's owner gave it.
TEST_F(GatewayTest, AnAddedCancelConditionKeepsTheEarlierOne) {
  api_test::SilentListener silent;
  std::atomic<bool> cancelled{false};
  // The second condition is never true. If it replaced the first instead of joining it, raising
  // the flag would have no effect.
  const auto client = TarvikApiClient::from_auth({AuthSource::ApiKey{"k"}})
                          .with_base_url(silent.url("/api"))
                          .with_cancellation([&cancelled] { return cancelled.load(); })
                          .with_cancellation([] { return false; });
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.store(true);
  });
  const auto started = Clock::now();
  EXPECT_FALSE(client.stream_message(sample_request()));
  canceller.join();
  // The silent gateway would hold the call far longer.
  EXPECT_LT(Clock::now() - started, testing_support::kPollLimit);
}

TEST_F(GatewayTest, UnusableUrlsFailWithoutRetryOrSending) {
  // An empty base URL is not replaced by the default, so the request has no host to go to.
  home_.env.set("TARVIK_BASE_URL", "").set("TARVIK_API_KEY", "k");
  auto empty = TarvikApiClient::from_env()->send_message(sample_request());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Network error. Check your connection and try again.");
  // Being not retryable, the error comes back as it is, without waits and without the "after 4
  // attempts" wrapping.
  EXPECT_FALSE(empty.error().is_retryable());

  // A credential never crosses the network unencrypted.
  const auto remote = TarvikApiClient::from_auth({AuthSource::BearerToken{"t"}}).with_base_url("http://gw.example/api");
  // Whole answers and streams are both checked, since each call must refuse before it sends
  // anything.
  EXPECT_EQ(remote.send_message(sample_request()).error().message(),
            "auth error: refusing to send credentials over plain http to gw.example; use an https URL");
  EXPECT_EQ(remote.stream_message(sample_request()).error().message(),
            "auth error: refusing to send credentials over plain http to gw.example; use an https URL");
}

TEST_F(GatewayTest, WholeAnswerThatIsNotAMessageIsAnHttpError) {
  // Valid JSON with status 200, but without the fields of a message.
  gateway_.queue(reply_with(200, R"({"id":"x"})"));
  auto answer = client_for(gateway_).send_message(sample_request());
  ASSERT_FALSE(answer);
  // The status was a success, so the failure is an Http error rather than an Api one. It is not
  // retried, as the single recorded request shows.
  const auto* http = std::get_if<ApiError::Http>(&answer.error().kind);
  ASSERT_NE(http, nullptr) << answer.error().debug();
  EXPECT_FALSE(answer.error().is_retryable());
  EXPECT_EQ(gateway_.received().size(), 1u);
}

TEST_F(GatewayTest, RequestIdOfTheBodyWinsOverTheHeaders) {
  std::string with_id = kAnswer;
  // Inserts the field just before the closing brace, which keeps the text valid JSON.
  with_id.insert(with_id.size() - 1, R"(,"request_id":"from-body")");
  gateway_.queue(reply_with(200, with_id, {{"request-id", "from-header"}}));
  // x-request-id is listed first on purpose: the preference goes by name, not by position.
  gateway_.queue(reply_with(200, kAnswer, {{"x-request-id", "second"}, {"request-id", "first"}}));
  gateway_.queue(reply_with(200, kAnswer));
  const auto client = client_for(gateway_);
  EXPECT_EQ(client.send_message(sample_request())->request_id, "from-body");
  EXPECT_EQ(client.send_message(sample_request())->request_id, "first");
  EXPECT_EQ(client.send_message(sample_request())->request_id, std::nullopt);
}

TEST(RequestIdFromHeaders, Table) {
  struct Case {
    const char* name;
    support::HttpHeaders headers;
    std::optional<std::string> expected;
  };
  // Header names match in any case. A value may hold tabs, spaces and visible ASCII; a request-id
  // with other bytes gives no id at all, even when a usable x-request-id stands beside it.
  const Case cases[] = {
      {"request-id", {{"Request-Id", "a"}}, "a"},
      {"x-request-id", {{"X-Request-ID", "b"}}, "b"},
      {"request-id wins", {{"x-request-id", "b"}, {"request-id", "a"}}, "a"},
      {"neither", {{"id", "c"}}, std::nullopt},
      {"tab and visible ASCII", {{"request-id", "a\tb ~"}}, "a\tb ~"},
      {"non-ASCII gives none, without fallback", {{"request-id", "r\xC3\xA9"}, {"x-request-id", "ok"}}, std::nullopt},
      {"control byte", {{"request-id", "a\x7F"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_id_from_headers(c.headers), c.expected);
  }
}

TEST(ExpectSuccess, ErrorEnvelopeAndRetryableStatuses) {
  struct Case {
    int status;
    const char* body;
    std::optional<std::string> error_type;
    std::optional<std::string> message;
    bool retryable;
  };
  // Type and message are filled in only together, and only if the entire body is valid: a missing
  // message, trailing text or a repeated key leaves both empty. Whether to retry depends on the
  // status alone, so 501 is final while 500, 502, 503 and 504 are not.
  const Case cases[] = {
      {400, R"({"error":{"type":"invalid_request_error","message":"bad","param":1},"x":2})", "invalid_request_error",
       "bad", false},
      {429, R"({"error":{"type":"rate_limit"}})", std::nullopt, std::nullopt, true},  // no message: no envelope
      {500, "upstream exploded", std::nullopt, std::nullopt, true},
      {401, "", std::nullopt, std::nullopt, false},
      {409, R"({"error":{"type":"a","message":"b"}} trailing)", std::nullopt, std::nullopt, true},
      {503, R"({"error":{"type":"a","type":"b","message":"m"}})", std::nullopt, std::nullopt, true},
      {408, "{}", std::nullopt, std::nullopt, true},
      {502, "{}", std::nullopt, std::nullopt, true},
      {504, "{}", std::nullopt, std::nullopt, true},
      {501, "{}", std::nullopt, std::nullopt, false},
      {404, "{}", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto checked = expect_success(support::HttpResponse{c.status, "", {}, c.body, ""});
    ASSERT_FALSE(checked);
    const auto& api = std::get<ApiError::Api>(checked.error().kind);
    EXPECT_EQ(api.status, c.status);
    EXPECT_EQ(api.error_type, c.error_type);
    EXPECT_EQ(api.message, c.message);
    // The body is kept even when no error envelope could be read from it.
    EXPECT_EQ(api.body, c.body);
    EXPECT_EQ(api.retryable, c.retryable);
  }
  // 299 still counts as success, and the response is handed back with its body.
  EXPECT_EQ(expect_success(support::HttpResponse{299, "", {}, "ok", ""})->body, "ok");
  // A byte that is not UTF-8 is replaced by U+FFFD, whose encoding is EF BF BD, so the stored body
  // is valid text.
  EXPECT_EQ(std::get<ApiError::Api>(expect_success(support::HttpResponse{400, "", {}, "a\xFF", ""}).error().kind).body,
            "a\xEF\xBF\xBD");
}

TEST(BackoffForAttempt, DoublesUpToTheCap) {
  struct Case {
    std::uint32_t attempt;
    std::chrono::nanoseconds expected;
  };
  // Attempt n waits 200 ms times 2^(n-1): attempt 4 gives 1600 ms, and attempt 5 would give 3200
  // ms but stops at the 2 s cap. Attempt 0 is treated like attempt 1.
  const Case cases[] = {
      {0, 200ms}, {1, 200ms}, {2, 400ms}, {3, 800ms}, {4, 1600ms}, {5, 2s}, {32, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(backoff_for_attempt(c.attempt, 200ms, 2s), c.expected);
  }
  // The product may pass what a duration holds; the cap applies then.
  EXPECT_EQ(backoff_for_attempt(32, std::chrono::nanoseconds(INT64_MAX / 2), 3s), 3s);
  // Attempt 32 needs a factor of 2^31 and is capped; attempt 33 would need 2^32 and is reported as
  // an error, although the cap could have covered it.
  EXPECT_EQ(backoff_for_attempt(33, 200ms, 2s).error().message(),
            "retry backoff overflowed on attempt 33 with base delay 200ms");
}

// ---- Streams ----

const std::string kEventFrames[] = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"type\":\"message\","
    "\"role\":\"assistant\",\"content\":[],\"model\":\"tarvik-beta\",\"usage\":{\"input_tokens\":9}}}",
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}",
    "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
    "\"delta\":{\"type\":\"text_delta\",\"text\":\"h\xC3\xA9\"}}",
    "data: {\"type\":\"content_block_stop\",\"index\":0}",
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":5}}",
    "event: message_stop\ndata: {\"type\":\"message_stop\"}",
};

// The events a stream gave, as variant indices, until none or an error
// (-1); the text deltas are collected as well.
struct Drained {
  std::vector<int> kinds;
  std::string text;
  // Holds one message for each -1 in kinds, in the same order.
  std::vector<std::string> errors;
};

Drained drain(MessageStream& stream) {
  Drained out;
  // The limit ends the loop even if a stream kept returning errors and never reported its end.
  for (int calls = 0; calls < 1000; ++calls) {
    auto event = stream.next_event();
    if (!event) {
      out.kinds.push_back(-1);
      out.errors.push_back(event.error().message());
      // An error need not end the stream, since events may follow a bad frame. Draining goes on
      // until the stream itself says there is nothing more.
      continue;
    }
    if (!*event) break;
    out.kinds.push_back(static_cast<int>((*event)->index()));
    if (const auto* delta = std::get_if<ContentBlockDeltaEvent>(&**event)) {
      // Expects text deltas only; std::get throws on any other kind.
      out.text += std::get<TextDelta>(delta->delta).text;
    }
  }
  return out;
}

// Tells the end apart from the two other outcomes: an error has no value, and an event has a
// filled optional inside.
bool is_end(const tl::expected<std::optional<StreamEvent>, ApiError>& next) { return next && !next->has_value(); }

// Positions in the StreamEvent variant, listed in the order of kEventFrames: message_delta is
// index 1 but arrives fifth. Reordering the variant's alternatives changes these numbers.
const std::vector<int> kAllKinds = {0, 2, 3, 4, 1, 5};

// The frames carry no blank line of their own, so the separator must supply it. It goes only
// between frames; what follows the last one is up to the ending.
std::string wire_with(const std::string& between, const std::string& ending) {
  std::string wire;
  for (const auto& frame : kEventFrames) {
    if (!wire.empty()) wire += between;
    wire += frame;
  }
  return wire + ending;
}

TEST_F(GatewayTest, StreamYieldsEventsInWireOrderThenNone) {
  // Opens with the blank line that closes the previous frame, then adds a ping event and a comment
  // line. Neither may show up among the events.
  const std::string ping = "\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n: keep-alive\n\n";
  struct Case {
    const char* name;
    std::string wire;
    std::size_t slice;
  };
  // Single-byte slices split the two bytes of the accented letter and the CRLF pairs across
  // writes. Without a blank line at the end the final frame must still be delivered, and [DONE]
  // must not count as an event. The last slice is larger than the wire text, so everything goes
  // out in one piece.
  const Case cases[] = {
      {"one byte at a time, no blank line at the end", wire_with(ping, ""), 1},
      {"one byte at a time, [DONE] at the end", wire_with("\r\n\r\n", "\n\ndata: [DONE]\n\n"), 1},
      {"seven bytes", wire_with("\n\n", "\n\n"), 7},
      {"all at once", wire_with(ping, "\n"), 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.queue(sse_reply(c.wire, c.slice, false, {{"x-request-id", "sse-1"}}));
    auto stream = ProviderClient::from_model_with_credentials("m", {.api_key = "k", .base_url = gateway_.url("/api")})
                      ->stream_message(sample_request());
    ASSERT_TRUE(stream) << stream.error().debug();
    EXPECT_EQ(stream->request_id(), "sse-1");
    const Drained drained = drain(*stream);
    EXPECT_EQ(drained.kinds, kAllKinds);
    EXPECT_EQ(drained.text, "h\xC3\xA9");
    // Asking again after the end keeps giving none, not an error.
    EXPECT_TRUE(is_end(stream->next_event()));
  }
  MessageRequest streamed = sample_request();
  // A stream sends the request unchanged, with the stream flag and the thinking settings that
  // whole answers leave out.
  EXPECT_EQ(gateway_.received().back().body, to_compact_json(streamed));
  EXPECT_NE(gateway_.received().back().body.find(R"("stream":true,"thinking":{)"), std::string::npos);
}

TEST_F(GatewayTest, AWaitForTheNextEventEndsAtItsLimitAndTheStreamGoesOn) {
  // The first frame, a pause, then the rest: the pause lasts until the
  // short wait has ended, however late the test gets to it.
  const std::string first = kEventFrames[0] + "\n\n";
  // The full wire text begins with exactly the first frame and its blank line, so cutting that
  // length off leaves the other five frames.
  const std::string rest = wire_with("\n\n", "\n\n").substr(first.size());
  // The handler belongs to the gateway, which outlives this test body, so it shares ownership of
  // the flag instead of referring to a local.
  const auto short_wait_over = std::make_shared<std::atomic<bool>>(false);
  gateway_.queue([first, rest, short_wait_over](const httplib::Request&, httplib::Response& res) {
    // Each call of the provider takes one step: the first frame, then the rest, then the end. The
    // counter lives in the mutable lambda, and returning true asks for another call.
    res.set_chunked_content_provider("text/event-stream", [first, rest, short_wait_over, sent = 0](
                                                              std::size_t, httplib::DataSink& sink) mutable {
      if (sent == 0) {
        sink.write(first.data(), first.size());
      } else if (sent == 1) {
        testing_support::poll_until([&] { return short_wait_over->load(); });
        sink.write(rest.data(), rest.size());
      } else {
        sink.done();
      }
      ++sent;
      return true;
    });
  });
  auto stream = ProviderClient::from_model_with_credentials("m", {.api_key = "k", .base_url = gateway_.url("/api")})
                    ->stream_message(sample_request());
  ASSERT_TRUE(stream) << stream.error().debug();
  auto opening = stream->next_event_within(testing_support::kPollLimit);
  // Three layers are checked: the wait did not time out, the stream gave no error, and there is an
  // event rather than the end.
  ASSERT_TRUE(opening && *opening && **opening);
  // The rest is held back until the flag below is raised, so this wait has to come back empty.
  EXPECT_FALSE(stream->next_event_within(std::chrono::milliseconds(50)));
  // Raised only after the short wait is over. Any earlier, the next event could arrive within the
  // 50 ms.
  short_wait_over->store(true);
  std::vector<int> kinds = {static_cast<int>((**opening)->index())};
  for (int calls = 0; calls < 100; ++calls) {
    auto next = stream->next_event_within(testing_support::kPollLimit);
    ASSERT_TRUE(next) << "timed out";
    ASSERT_TRUE(*next) << next->error().message();
    if (!**next) break;
    kinds.push_back(static_cast<int>((**next)->index()));
  }
  EXPECT_EQ(kinds, kAllKinds);
  // After the end a wait reports the end itself, which is different from the empty result of a
  // timeout.
  auto after_end = stream->next_event_within(std::chrono::milliseconds(50));
  ASSERT_TRUE(after_end);
  EXPECT_TRUE(is_end(*after_end));
}

TEST_F(GatewayTest, StreamThatBreaksOffGivesItsEventsThenTheNetworkError) {
  // Two complete frames are sent in slices of three bytes, then the connection breaks off without
  // a proper end.
  gateway_.queue(sse_reply(kEventFrames[0] + "\n\n" + kEventFrames[1] + "\n\n", 3, true));
  auto started = client_for(gateway_).stream_message(sample_request());
  ASSERT_TRUE(started) << started.error().debug();
  MessageStream wrapped(std::move(*started));
  const Drained drained = drain(wrapped);
  // Both events arrive before the error, so nothing already received is lost. The error comes
  // once, and after it the stream is over.
  EXPECT_EQ(drained.kinds, (std::vector<int>{0, 2, -1}));
  EXPECT_EQ(drained.errors, std::vector<std::string>{"Network error. Check your connection and try again."});
  EXPECT_TRUE(is_end(wrapped.next_event()));
}

TEST_F(GatewayTest, StreamFrameThatIsNotAnEventComesAfterTheEventsBeforeIt) {
  // A slice this large puts all three frames into one write, so the reader may already hold the
  // bad frame when the first event is asked for. The error must still wait its turn.
  gateway_.queue(sse_reply(kEventFrames[0] + "\n\ndata: {\"type\":\"bogus\"}\n\n" + kEventFrames[5] + "\n\n", 1 << 20));
  auto stream = client_for(gateway_).stream_message(sample_request());
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->next_event());
  auto bad = stream->next_event();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<ApiError::Json>(bad.error().kind));
  // A frame that cannot be decoded costs only itself: the message_stop behind it is still
  // delivered.
  auto last = stream->next_event();
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE(std::holds_alternative<MessageStopEvent>(**last));
  EXPECT_TRUE(is_end(stream->next_event()));
}

TEST_F(GatewayTest, StreamRetriesErrorStatusesAndReadsTheirBodies) {
  gateway_.queue(reply_with(429, "{}"));
  gateway_.queue(sse_reply(wire_with("\n\n", "\n\n"), 64));
  gateway_.queue(reply_with(400, R"({"error":{"type":"invalid_request_error","message":"no openrouter here"}})"));
  const auto client = client_for(gateway_);

  auto stream = client.stream_message(sample_request());
  ASSERT_TRUE(stream) << stream.error().debug();
  MessageStream wrapped(std::move(*stream));
  EXPECT_EQ(drain(wrapped).kinds, kAllKinds);
  // One request for the 429 and one for the stream that followed it.
  EXPECT_EQ(gateway_.received().size(), 2u);

  auto refused = client.stream_message(sample_request());
  ASSERT_FALSE(refused);
  // The body of a refused stream is read for its error type and message. The provider name inside
  // that message is shown as Tarvik.
  EXPECT_EQ(refused.error().message(), "400 Bad Request (invalid_request_error): no Tarvik here");
}

TEST_F(GatewayTest, StreamsAndWholeAnswersOfOneClientReuseItsConnections) {
  // Both streams are held open until the second request has arrived, so
  // they must travel over two connections at once.
  std::mutex mu;
  std::condition_variable both_arrived;
  int arrived = 0;
  const std::string wire = wire_with("\n\n", "\n\n");
  const Reply held = [&](const httplib::Request&, httplib::Response& res) {
    {
      std::unique_lock lock(mu);
      // Counted and announced under the lock. The first handler waits for the second, and the time
      // limit keeps it from hanging if no second request comes.
      ++arrived;
      both_arrived.notify_all();
      both_arrived.wait_for(lock, testing_support::kPollLimit, [&] { return arrived == 2; });
    }
    // Once both have arrived, the ordinary stream reply is produced by calling its handler
    // directly; the request passed in is a blank one.
    sse_reply(wire, 64)(httplib::Request{}, res);
  };
  gateway_.queue(held);
  gateway_.queue(held);
  gateway_.queue(reply_with(200, kAnswer));
  const auto client = client_for(gateway_);
  // The copy is used from another thread and is expected to share its connections with the
  // original.
  const auto copy = client;

  // A slot that stays empty tells that its stream never started. Each thread writes only its own
  // slot, and both are read after the join, so no lock is needed.
  std::optional<Drained> drained[2];
  std::thread other([&] {
    auto stream = copy.stream_message(sample_request());
    if (!stream) return;
    MessageStream wrapped(std::move(*stream));
    drained[1] = drain(wrapped);
  });
  auto stream = client.stream_message(sample_request());
  ASSERT_TRUE(stream) << stream.error().debug();
  MessageStream wrapped(std::move(*stream));
  drained[0] = drain(wrapped);
  other.join();
  for (const auto& d : drained) {
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kinds, kAllKinds);
  }
  // Both streams have been read to their end, so their connections are free for this call.
  ASSERT_TRUE(client.send_message(sample_request()));

  const auto received = gateway_.received();
  ASSERT_EQ(received.size(), 3u);
  // The gateway sees the client's port, so different ports mean two connections. The third request
  // must come from one of those two ports, which shows that no new connection was opened.
  EXPECT_NE(received[0].remote_port, received[1].remote_port);
  EXPECT_TRUE(received[2].remote_port == received[0].remote_port ||
              received[2].remote_port == received[1].remote_port);
}

TEST_F(GatewayTest, DroppingAStreamMidBodyEndsItsReaderPromptly) {
  // Lets the endless handler below stop when the gateway shuts down, even if the client never goes
  // away.
  const std::atomic<bool>& stopping = gateway_.stopping();
  gateway_.queue([&stopping](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&stopping](std::size_t, httplib::DataSink& sink) {
      const std::string first = kEventFrames[0] + "\n\n";
      if (!sink.write(first.data(), first.size())) return false;
      // Keep the connection busy until the client goes away.
      const std::string comment = ": still here\n\n";
      while (!stopping && sink.write(comment.data(), comment.size())) std::this_thread::sleep_for(5ms);
      return false;
    });
  });
  auto stream = client_for(gateway_).stream_message(sample_request());
  ASSERT_TRUE(stream);
  // Taking one event first makes sure that the stream is dropped in the middle of its body and not
  // before it began.
  ASSERT_TRUE(stream->next_event());
  std::this_thread::sleep_for(100ms);  // let the queue between the threads fill up
  // Timing starts just before the stream is moved into the inner block, whose closing brace
  // destroys it.
  const auto started = Clock::now();
  { auto gone = std::move(*stream); }
  // The gateway would go on writing for ever.
  EXPECT_LT(Clock::now() - started, testing_support::kPollLimit);
}

TEST_F(GatewayTest, AStreamIsReadOnTheThreadThatAsksForItsEvents) {
  gateway_.queue(sse_reply(wire_with("\n\n", "\n\n"), 5, false));
  // Guards the set in case the condition is called from another thread, which is the very thing
  // the test would have to detect.
  std::mutex mu;
  std::set<std::thread::id> askers;
  // The client calls this condition while it works, so recording the caller's thread id shows
  // where the reading happens. Returning false lets the stream run to its end.
  auto client = client_for(gateway_).with_cancellation([&] {
    std::lock_guard lock(mu);
    askers.insert(std::this_thread::get_id());
    return false;
  });
  auto stream = client.stream_message(sample_request());
  ASSERT_TRUE(stream) << stream.error().debug();
  MessageStream wrapped(std::move(*stream));
  EXPECT_EQ(drain(wrapped).kinds, kAllKinds);
  std::lock_guard lock(mu);
  ASSERT_FALSE(askers.empty());
  // Exactly one id, that of the test's own thread: neither opening the stream nor reading it asked
  // the condition from anywhere else.
  EXPECT_EQ(askers, std::set<std::thread::id>{std::this_thread::get_id()});
}

}  // namespace
}  // namespace api
