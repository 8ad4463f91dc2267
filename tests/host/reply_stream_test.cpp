/*
 * Runs stream_reply against local servers to check what a request gives back: the events of the
 * reply, or a failure with its kind and, for a cancel or a broken sink, the events folded so far.
 * Scripted gateway replies or hand-written handlers play the provider. The client finds its server
 * through the environment, so a test sets its server up before it calls client(). A stream that
 * ends with nothing usable leads to a second, unstreamed request, whose reply is folded in the
 * same way unless the sink shows it itself.
 */
#include "host/reply_stream.hpp"
#include "poll.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "loopback_server.hpp"

namespace host {
namespace {

using agent_test::IsolatedGateway;
using nlohmann::json;
using runtime::AssistantEvent;
using runtime::MessageStop;
using runtime::TextDelta;
using runtime::TokenUsage;
using runtime::ToolUseEvent;
using runtime::UsageEvent;
using Kind = ReplyStreamFailure::Kind;
using Clock = std::chrono::steady_clock;

// Records what it is told and can also disturb the call: it can break on the first text or run a
// hook from inside on_text. on_thinking is left to the base class, so thinking leaves no trace in
// `seen`.
class RecordingSink : public ReplySink {
 public:
  // The text is recorded before the sink breaks, so the piece that broke it is still in `seen`.
  // The hook is tested first because calling an empty std::function throws.
  void on_text(const std::string& text) override {
    seen.push_back("text " + text);
    if (fail_on_text) broken = true;
    if (on_text_hook) on_text_hook();
  }
  void on_usage(const TokenUsage& usage) override {
    seen.push_back(fmt::format("usage {}/{}", usage.input_tokens, usage.output_tokens));
  }
  void on_tool_call(const ToolUseEvent& call) override { seen.push_back("tool " + call.id + " " + call.input); }
  bool failed() const override { return broken; }

  std::vector<std::string> seen;
  bool fail_on_text = false;
  bool broken = false;
  std::function<void()> on_text_hook;
};

api::MessageRequest request() {
  api::MessageRequest out;
  out.model = "tarvik-beta";
  out.max_tokens = 64;
  out.messages.push_back(api::InputMessage{"user", {api::InputText{"hi"}}});
  out.stream = true;
  return out;
}

// Writes server-sent events: an `event:` line named after the JSON's `type`, a `data:` line, and
// the blank line that ends the event. dump() without an indent keeps the JSON on one line, which a
// single `data:` line needs.
std::string sse(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  return out;
}

class ReplyStreamTest : public ::testing::Test {
 protected:
  // from_model is given nothing but the model's name, so the address and key must already be in
  // the environment when this is called.
  api::ProviderClient client() {
    auto made = api::ProviderClient::from_model("tarvik-beta");
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }

  // googletest makes a new fixture for each test, so scripted replies do not carry over from one
  // test to the next.
  IsolatedGateway gateway_;
};

TEST_F(ReplyStreamTest, ASilentGatewayIsGivenUpAfterTheIdleLimit) {
  // Stalls that outlast any wait of the test: only the idle limit ends them.
  gateway_.start(R"({"replies":[{"kind":"stall","ms":600000,"headers":true},
                                {"kind":"stall","ms":600000,"headers":false}]})");
  // Silent after the answer's headers, then before them.
  for (const bool headers : {true, false}) {
    // The loop's order has to match the order of the scripted replies: the first has `headers`
    // true, the second false.
    SCOPED_TRACE(headers ? "after headers" : "before headers");
    RecordingSink sink;
    ReplyStreamOptions options;
    options.idle_limit = std::chrono::milliseconds(400);
    const auto started = Clock::now();
    const auto events = stream_reply(client(), request(), sink, options);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind, Kind::Silent);
    // The lower bound shows that the limit was really waited for, the upper one that the
    // ten-minute stall was not.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, testing_support::kPollLimit);
  }
}

TEST_F(ReplyStreamTest, ASlowStreamThatKeepsTalkingIsNotSilent) {
  // Each pause is below the limit though the whole reply takes longer; the
  // limit leaves a loaded machine more than a second beyond each pause.
  gateway_.start(R"({"replies":[{"kind":"turn","delay_ms":500,
      "content":[{"type":"text","text":["a","b","c","d","e"]}]}]})");
  RecordingSink sink;
  ReplyStreamOptions options;
  // Five pieces with 500 ms before each take at least 2500 ms, so a limit of 2000 ms on the whole
  // reply would fail here, while one on each silence does not.
  options.idle_limit = std::chrono::milliseconds(2000);
  const auto events = stream_reply(client(), request(), sink, options);
  ASSERT_TRUE(events) << events.error().message;
  EXPECT_EQ(events->front(), AssistantEvent{TextDelta{"a"}});
  EXPECT_EQ(events->back(), AssistantEvent{MessageStop{}});
}

TEST_F(ReplyStreamTest, AStreamWithNothingUsableIsAskedAgainWhole) {
  testing_support::LoopbackServer raw;
  std::mutex mu;
  std::vector<json> sent;
  // The pattern matches every path, and the handler runs on a thread of the server, hence the lock
  // around `sent`.
  raw.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    sent.push_back(json::parse(req.body));
    // The first answer carries usage but no content and no message stop, which makes it a stream
    // with nothing usable.
    if (sent.size() == 1) {
      res.set_content(sse({json::parse(R"({"type":"message_start","message":{"id":"m","type":"message",
                              "role":"assistant","content":[],"model":"tarvik-beta","usage":{"input_tokens":3}}})"),
                           json::parse(R"({"type":"message_delta","delta":{"stop_reason":null},
                              "usage":{"output_tokens":1}})")}),
                      "text/event-stream");
    } else {
      res.set_content(R"({"id":"m","type":"message","role":"assistant","model":"tarvik-beta",
          "content":[{"type":"text","text":"whole"},{"type":"tool_use","id":"t1","name":"bash","input":{"command":"ls"}}],
          "stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":2,"cache_creation_input_tokens":1,
          "cache_read_input_tokens":9}})",
                      "application/json");
    }
  });
  raw.start();
  gateway_.env.set("TARVIK_BASE_URL", raw.url("")).set("TARVIK_API_KEY", "k");
  RecordingSink sink;
  const auto events = stream_reply(client(), request(), sink);
  ASSERT_TRUE(events) << events.error().message;
  // The four counts are input, output, cache creation and cache read, in that order. The counts of
  // the empty stream, 3 and 1, must not be mixed in.
  const std::vector<AssistantEvent> expected = {TextDelta{"whole"}, ToolUseEvent{"t1", "bash", R"({"command":"ls"})"},
                                                UsageEvent{TokenUsage{5, 2, 1, 9}}, MessageStop{}};
  // Only the second reply is returned, but the sink was told `usage 3/1` while the first stream
  // ran, and that is not taken back.
  EXPECT_EQ(*events, expected);
  // The sink hears of the whole reply as of a streamed one.
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"usage 3/1", "text whole", R"(tool t1 {"command":"ls"})", "usage 5/2"}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["stream"], true);
  // Reading with a default accepts both a missing `stream` and an explicit false.
  EXPECT_FALSE(sent[1].value("stream", false));
  EXPECT_EQ(sent[1]["messages"], sent[0]["messages"]);
}

// The request asked again after an empty stream has the stream's own
// silence limit: a gateway that never answers it is given up as silent.
TEST_F(ReplyStreamTest, TheRepeatAfterAnEmptyStreamIsGivenUpWhenSilent) {
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  int taken = 0;
  {
    // The server lives in an inner block so that it is destroyed before the mutex, condition
    // variable and flags its handlers hold by reference.
    testing_support::LoopbackServer raw;
    raw.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      // The first request gets an empty stream at once; the second is held, so the time measured
      // below is the silence of the repeat.
      if (++taken == 1) {
        res.set_content(sse({json::parse(R"({"type":"message_start","message":{"id":"m","type":"message",
                                "role":"assistant","content":[],"model":"tarvik-beta","usage":{"input_tokens":3}}})")}),
                        "text/event-stream");
        return;
      }
      // Waiting gives up the lock, so the test can take it to set `released`. The predicate also
      // covers a release that comes before the wait begins, and the 60 seconds bound the handler
      // if none comes.
      released_cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
      res.set_content("{}", "application/json");
    });
    raw.start();
    gateway_.env.set("TARVIK_BASE_URL", raw.url("")).set("TARVIK_API_KEY", "k");
    RecordingSink sink;
    ReplyStreamOptions options;
    options.idle_limit = std::chrono::milliseconds(400);
    const auto started = Clock::now();
    const auto events = stream_reply(client(), request(), sink, options);
    const auto took = Clock::now() - started;
    {
      // The handler is let go before the assertions that can leave the test early, so a failure
      // does not keep the server waiting for it.
      std::lock_guard lock(mu);
      released = true;
      EXPECT_EQ(taken, 2);
    }
    released_cv.notify_all();
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind, Kind::Silent);
    EXPECT_GE(took, options.idle_limit);
    // The held answer would come after 60 s.
    EXPECT_LT(took, std::chrono::seconds(30));
  }
}

// A sink that shows a whole reply its own way gives its events.
class WholeReplySink : public RecordingSink {
 public:
  // A returned value takes the place of the folded events, and the reply's text is then not passed
  // to on_text.
  std::optional<std::vector<AssistantEvent>> on_whole_reply(const api::MessageResponse& response) override {
    seen.push_back("whole " + std::to_string(response.content.size()));
    return std::vector<AssistantEvent>{TextDelta{"mine"}, MessageStop{}};
  }
};

TEST_F(ReplyStreamTest, ASinkMayShowAWholeReplyItself) {
  testing_support::LoopbackServer raw;
  int calls = 0;
  raw.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    if (++calls == 1) {
      // A body without a single event counts as an empty stream too and brings on the second
      // request.
      res.set_content("", "text/event-stream");
    } else {
      res.set_content(R"({"id":"m","type":"message","role":"assistant","model":"tarvik-beta",
          "content":[{"type":"text","text":"whole"}],"stop_reason":"end_turn","usage":{}})",
                      "application/json");
    }
  });
  raw.start();
  gateway_.env.set("TARVIK_BASE_URL", raw.url("")).set("TARVIK_API_KEY", "k");
  WholeReplySink sink;
  const auto events = stream_reply(client(), request(), sink);
  ASSERT_TRUE(events) << events.error().message;
  // The server's text `whole` appears nowhere: the sink's own events come back unchanged.
  EXPECT_EQ(*events, (std::vector<AssistantEvent>{TextDelta{"mine"}, MessageStop{}}));
  EXPECT_EQ(sink.seen, std::vector<std::string>{"whole 1"});
  EXPECT_EQ(calls, 2);
}

TEST_F(ReplyStreamTest, ABodyCutOffIsAReadErrorAndNotAskedAgain) {
  gateway_.start(R"({"replies":[{"kind":"turn","cut_after":3,
      "content":[{"type":"text","text":["one ","two ","three ","four"]}]}]})");
  RecordingSink sink;
  const auto events = stream_reply(client(), request(), sink);
  // A cut body is a read error, not a reply with nothing in it.
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind, Kind::Read);
  EXPECT_FALSE(events.error().message.empty());
  // One request only: unlike an empty stream, a broken one is not repeated.
  EXPECT_EQ(gateway_.model_requests().size(), 1u);
}

TEST_F(ReplyStreamTest, ARefusedRequestCarriesTheProviderText) {
  gateway_.start(R"({"replies":[{"kind":"error","status":400,"error_type":"invalid_request_error",
                                 "message":"bad request body"}]})");
  RecordingSink sink;
  const auto events = stream_reply(client(), request(), sink);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind, Kind::Open);
  // The message is put together from the HTTP status, the error type in parentheses and the
  // provider's own message.
  EXPECT_EQ(events.error().message, "400 Bad Request (invalid_request_error): bad request body");
}

TEST_F(ReplyStreamTest, ACancelEndsTheCallWithWhatArrived) {
  // A pause before each frame of the stream.
  constexpr auto kPause = std::chrono::milliseconds(1000);
  gateway_.start(R"({"replies":[{"kind":"turn","delay_ms":1000,
      "content":[{"type":"text","text":["first ","second ","third ","fourth"]}]}]})");
  // The hook and the cancel check each share ownership of the flag, and the atomic lets them run
  // on different threads.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  RecordingSink sink;
  auto cancelled_at = std::make_shared<Clock::time_point>();
  // The time is taken at the cancel itself, so the pauses before the first text do not count
  // towards the bound below.
  sink.on_text_hook = [cancelled, cancelled_at] {
    *cancelled_at = Clock::now();
    cancelled->store(true);
  };
  ReplyStreamOptions options;
  options.cancelled = [cancelled] { return cancelled->load(); };
  const auto events = stream_reply(client(), request(), sink, options);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind, Kind::Cancelled);
  // What was folded before the cancel is handed back with the error, without a MessageStop, since
  // the reply did not end.
  EXPECT_EQ(events.error().folded, std::vector<AssistantEvent>{TextDelta{"first "}});
  // The rest of the stream (half a dozen more pauses) is not waited for.
  EXPECT_LT(Clock::now() - *cancelled_at, 3 * kPause);
}

TEST_F(ReplyStreamTest, ASinkThatCannotGoOnEndsTheCall) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":["a","b","c"]}]}]})");
  RecordingSink sink;
  sink.fail_on_text = true;
  const auto events = stream_reply(client(), request(), sink);
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().kind, Kind::Sink);
  // The sink is asked after the first piece whether it has failed, so `b` and `c` never reach it,
  // while `a` is still kept in `folded`.
  EXPECT_EQ(sink.seen, std::vector<std::string>{"text a"});
  EXPECT_EQ(events.error().folded, std::vector<AssistantEvent>{TextDelta{"a"}});
}

TEST(SilentStreamMessage, CountsWholeSeconds) {
  EXPECT_EQ(silent_stream_message(std::chrono::seconds(60)), "stream timed out: no data received for 60 seconds");
  // Fractions are cut off, not rounded: 1500 ms gives 1, and the word stays `seconds`.
  EXPECT_EQ(silent_stream_message(std::chrono::milliseconds(1500)), "stream timed out: no data received for 1 seconds");
}

}  // namespace
}  // namespace host
