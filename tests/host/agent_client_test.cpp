/*
 * Checks both directions of the agent's model client: a conversation turned into a request body,
 * and a reply turned into a list of assistant events. The first tests call the conversion
 * functions directly, without a network. The later ones build an AgentRunApiClient over a scripted
 * local gateway, then compare the events that stream() returns with the bodies the gateway
 * recorded. The gateway must be running, or its address set in the environment, before the client
 * is made. A second, simpler server supplies streams that end cleanly but without their closing
 * event.
 */
#include "host/agent_client.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.hpp"
#include "api/providers.hpp"
#include "gateway/gateway.hpp"
#include "poll.hpp"

namespace tarvik {
namespace {

using nlohmann::json;
using runtime::AssistantEvent;
using runtime::MessageStop;
using runtime::TextDelta;
using runtime::TokenUsage;
using runtime::ToolUseEvent;
using runtime::UsageEvent;
using agent_test::CapturedFile;
using agent_test::IsolatedGateway;

TEST(ResponseToEvents, KeepsBlockOrderThenUsageAndStop) {
  // The thinking block is the only one without an event of its own. Even the empty text is kept,
  // and the tool's input object comes out as JSON text.
  api::MessageResponse response;
  response.content = {api::OutputText{""}, api::OutputThinking{"t", std::nullopt},
                      api::OutputToolUse{"t1", "bash", json::object()}, api::OutputText{"done"}};
  // Input is the first count and output the last, so {10, 3, 4, 7} becomes 10 and 7.
  response.usage = api::Usage{10, 3, 4, 7};
  const std::vector<AssistantEvent> expected = {
      TextDelta{""},
      ToolUseEvent{"t1", "bash", "{}"},
      TextDelta{"done"},
      UsageEvent{TokenUsage{10, 7, 0, 0}},  // cache counts are not carried over
      MessageStop{},
  };
  EXPECT_EQ(response_to_events(response), expected);
}

TEST(BuildMessageRequest, PutsInWhatTheOptionsSayAndNothingElse) {
  const api::ToolDefinition tool{"read_file", "reads", json{{"type", "object"}}};
  const runtime::ApiRequest conversation{{"You help.", "Be brief."}, {runtime::ConversationMessage::user_text("hi")}};
  struct Case {
    const char* name;
    RequestOptions options;
    runtime::ApiRequest request;
    json expected;  // the members besides "messages"
  };
  // Tools that are absent and tools that are an empty list differ: the first leaves the member
  // out, the second sends []. System sections are joined by a blank line, and with no sections the
  // member is missing rather than empty.
  const Case cases[] = {
      {"the model's own token limit, no tools", {"tarvik-beta"}, conversation,
       {{"model", "tarvik-beta"}, {"max_tokens", api::max_tokens_for_model("tarvik-beta")},
        {"system", "You help.\n\nBe brief."}, {"stream", true}}},
      {"a limit, tools and a choice", {"m", 64000, std::vector{tool}, api::ToolChoiceAuto{}}, conversation,
       {{"model", "m"}, {"max_tokens", 64000}, {"system", "You help.\n\nBe brief."},
        {"tools", {{{"name", "read_file"}, {"description", "reads"}, {"input_schema", {{"type", "object"}}}}}},
        {"tool_choice", {{"type", "auto"}}}, {"stream", true}}},
      {"an empty tool list is still sent", {"m", 1, std::vector<api::ToolDefinition>{}}, conversation,
       {{"model", "m"}, {"max_tokens", 1}, {"system", "You help.\n\nBe brief."}, {"tools", json::array()},
        {"stream", true}}},
      {"thinking, and no system text without sections",
       {"m", 1, std::nullopt, std::nullopt, api::ThinkingConfig{"enabled", 2048}},
       runtime::ApiRequest{{}, conversation.messages},
       {{"model", "m"}, {"max_tokens", 1}, {"stream", true}, {"thinking", {{"type", "enabled"}, {"budget_tokens", 2048}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written out and parsed again so that values are compared, not the order of the members in
    // the text.
    json body = json::parse(api::to_compact_json(build_message_request(c.options, c.request)));
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"));
    // The messages are the same in each case and have just been checked. With them removed the
    // rest can be compared whole, so a member that should not be there fails the test too.
    body.erase("messages");
    EXPECT_EQ(body, c.expected);
  }
}

TEST(ToInputMessages, ConvertsRolesAndBlocks) {
  using runtime::ConversationMessage;
  using runtime::MessageRole;
  // Six messages go in and five come out, because the assistant message without blocks is dropped.
  // System text and tool results are both sent under the user role. Tool arguments are held as
  // text and parsed for the request; text that is not JSON is wrapped, so "not json" becomes
  // {"raw":"not json"}.
  std::vector<ConversationMessage> messages = {
      ConversationMessage{MessageRole::System, {runtime::TextBlock{"sys"}}, std::nullopt},
      ConversationMessage::user_text("hello"),
      ConversationMessage{MessageRole::Assistant,
                          {runtime::TextBlock{"calling"}, runtime::ToolUseBlock{"a", "bash", R"({"command":"ls"})"},
                           runtime::ToolUseBlock{"b", "bash", "not json"}},
                          std::nullopt},
      ConversationMessage{MessageRole::Assistant, {}, std::nullopt},  // left out
      ConversationMessage::tool_result("a", "bash", "file.txt", true),
      ConversationMessage{MessageRole::User, {runtime::ImageBlock{"image/png", "AAAA"}}, std::nullopt},
  };
  api::MessageRequest request;
  request.model = "m";
  request.messages = to_input_messages(messages);
  const auto body = json::parse(api::to_compact_json(request));
  const auto expected = json::parse(R"([
    {"role":"user","content":[{"type":"text","text":"sys"}]},
    {"role":"user","content":[{"type":"text","text":"hello"}]},
    {"role":"assistant","content":[
      {"type":"text","text":"calling"},
      {"type":"tool_use","id":"a","name":"bash","input":{"command":"ls"}},
      {"type":"tool_use","id":"b","name":"bash","input":{"raw":"not json"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"file.txt"}],"is_error":true}]},
    {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]}
  ])");
  EXPECT_EQ(body["messages"], expected);
}

class AgentRunApiClientTest : public ::testing::Test {
 protected:
  // Makes a new provider and client at each call, so call it after the gateway is started. The
  // client writes to the two captured files, which lets a test check what verbose mode prints.
  AgentRunApiClient client(bool verbose = false) {
    auto provider = api::ProviderClient::from_model("tarvik-beta");
    EXPECT_TRUE(provider) << provider.error().message();
    return AgentRunApiClient(std::move(*provider), "tarvik-beta",
                             {api::ToolDefinition{"bash", "Run a command", json{{"type", "object"}}}}, verbose,
                             AgentStreams{out_.file(), err_.file()});
  }
  // Two sections, so that a test can see them joined in the body that is sent.
  static runtime::ApiRequest request() {
    return runtime::ApiRequest{{"first", "second"}, {runtime::ConversationMessage::user_text("hi")}};
  }
  // Parses what the gateway has recorded so far; the size of the result tells how many requests
  // the client made.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : gateway_.server().requests()) out.push_back(json::parse(r.body));
    return out;
  }

  IsolatedGateway gateway_;
  // The captured files belong to the fixture and clients are locals of a test, so the files
  // outlive the clients that write to them.
  CapturedFile out_;
  CapturedFile err_;
};

TEST_F(AgentRunApiClientTest, StreamsTextAndAToolCallBuiltFromDeltas) {
  // The text and the tool's input are each scripted in two pieces. Text pieces must stay separate
  // events, while the input pieces, neither of them valid JSON alone, must be joined into one tool
  // event.
  gateway_.start(R"({"replies":[{"kind":"turn","content":[
      {"type":"text","text":["Let me ","look."]},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":["{\"command\":","\"ls\"}"]}],
      "usage":{"input_tokens":12,"output_tokens":7}}]})");
  auto c = client();
  const auto events = c.stream(request());
  ASSERT_TRUE(events) << events.error().message;
  const std::vector<AssistantEvent> expected = {
      TextDelta{"Let me "},
      TextDelta{"look."},
      ToolUseEvent{"toolu_1", "bash", R"({"command":"ls"})"},  // the fragments exactly
      UsageEvent{TokenUsage{12, 7, 0, 0}},
      MessageStop{},
  };
  EXPECT_EQ(*events, expected);
  // Without verbose nothing is written.
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(err_.text(), "");

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["model"], "tarvik-beta");
  EXPECT_EQ(sent[0]["max_tokens"], 64000);
  EXPECT_EQ(sent[0]["stream"], true);
  EXPECT_EQ(sent[0]["system"], "first\n\nsecond");
  EXPECT_EQ(sent[0]["tools"], json::parse(R"([{"name":"bash","description":"Run a command","input_schema":{"type":"object"}}])"));
  // Tools are offered without a choice, and the client must not add one by itself.
  EXPECT_FALSE(sent[0].contains("tool_choice"));
  EXPECT_FALSE(sent[0].contains("thinking"));
}

TEST_F(AgentRunApiClientTest, UsageCountsWhatTheStartReportedAndTheEndLeftOut) {
  // The first reply splits its usage, so counts seen at the start must survive an end that omits
  // them. The second gives the same counts at both ends, where adding them up would make 24 input
  // and 6 cached tokens instead of 12 and 3.
  gateway_.start(R"({"replies":[
      {"kind":"turn","content":[{"type":"text","text":"ok"}],"split_usage":true,
       "usage":{"input_tokens":12,"cache_read_input_tokens":3,"output_tokens":7}},
      {"kind":"turn","content":[{"type":"text","text":"ok"}],
       "usage":{"input_tokens":12,"cache_read_input_tokens":3,"output_tokens":7}}]})");
  const char* const names[] = {
      "input counts only at the start",
      "every count at both ends, not added twice",
  };
  // One client makes both calls, so counts left over from the first would show in the second.
  auto c = client();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto events = c.stream(request());
    ASSERT_TRUE(events) << events.error().message;
    const std::vector<AssistantEvent> expected = {TextDelta{"ok"}, UsageEvent{TokenUsage{12, 7, 0, 3}}, MessageStop{}};
    EXPECT_EQ(*events, expected);
  }
}

TEST_F(AgentRunApiClientTest, VerboseEchoesTextOnOutAndToolCallsOnErr) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[
      {"type":"text","text":["Let me ","look."]},
      {"type":"tool_use","id":"toolu_1","name":"bash","input":"{\"command\":\"ls\"}"}]}]})");
  auto c = client(true);
  ASSERT_TRUE(c.stream(request()));
  // Text is echoed exactly as it streams, with no line end added. That is why the tool line on the
  // other stream begins with line breaks of its own.
  EXPECT_EQ(out_.text(), "Let me look.");
  EXPECT_EQ(err_.text(), "\n\n  [tool] bash\n");
}

TEST_F(AgentRunApiClientTest, NoSystemTextWithoutSections) {
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"ok"}]}]})");
  auto c = client();
  // An empty list of sections must leave the member out of the body altogether.
  ASSERT_TRUE(c.stream(runtime::ApiRequest{{}, {runtime::ConversationMessage::user_text("hi")}}));
  EXPECT_FALSE(bodies().at(0).contains("system"));
}

TEST_F(AgentRunApiClientTest, AStreamCutOffIsAnError) {
  // Frames: message_start, content_block_start, text delta; then the cut.
  gateway_.start(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":["partial"]}],"cut_after":3},
                                {"kind":"turn","content":[{"type":"text","text":"never asked"}]}]})");
  auto c = client();
  const auto events = c.stream(request());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message, "Network error. Check your connection and try again.");
  // The second scripted reply is there to catch a retry: had the client asked again, it would have
  // had an answer and two bodies would be recorded. Text that had already arrived does not turn
  // the broken stream into a success.
  EXPECT_EQ(bodies().size(), 1u);
}

// The stand-in gateway always ends a stream with message_stop or breaks it
// off; these cases need a body that ends cleanly without one.
class RawGateway {
 public:
  // Answers a POST to any path with the next queued reply and keeps each body it receives. Replies
  // must be queued before the client asks.
  RawGateway() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's threads while the test queues replies and reads bodies,
      // so what they share is touched only under this lock.
      std::lock_guard lock(mu_);
      bodies_.push_back(json::parse(req.body));
      if (next_ < replies_.size()) {
        // A pair holds the content type first and the body second, but set_content() takes the
        // body first.
        res.set_content(replies_[next_].second, replies_[next_].first);
        ++next_;
      } else {
        // With the queue used up, a request too many gets a server error but is still recorded, so
        // a test can count it.
        res.status = 500;
      }
    });
    // The system picks a free port, and binding before the thread starts means url() is valid once
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket is listening once bound; this only keeps stop() from
    // racing a server loop that has not started yet.
    EXPECT_TRUE(testing_support::poll_until([this] { return server_.is_running(); })) << "the raw gateway never ran";
  }
  ~RawGateway() {
    // stop() makes the listening call return, and only then can join() finish. Destroying a thread
    // that was not joined would end the program.
    server_.stop();
    thread_.join();
  }
  void queue(std::string content_type, std::string body) {
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::move(content_type), std::move(body));
  }
  std::vector<json> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that bodies(), which is const, can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> replies_;
  std::size_t next_ = 0;
  std::vector<json> bodies_;
};

std::string sse(const std::vector<json>& events) {
  std::string out;
  // Each event is a name line, a data line and a blank line that ends it. dump() without arguments
  // writes no line breaks, so one data line is enough.
  for (const auto& e : events) out += "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  return out;
}

// Its usage is empty, so a case that stops after these frames expects no usage event.
const json kMessageStart = json::parse(R"({"type":"message_start","message":{"id":"m","type":"message",
    "role":"assistant","content":[],"model":"tarvik-beta","stop_reason":null,"stop_sequence":null,"usage":{}}})");

TEST_F(AgentRunApiClientTest, AStreamEndingWithoutStopIsCompletedOrAskedAgain) {
  const json text_start = json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  const json text_delta = json::parse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})");
  const json tool_start = json::parse(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"bash","input":{}}})");
  const json tool_delta = json::parse(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"ls\"}"}})");
  const json block_stop = json::parse(R"({"type":"content_block_stop","index":0})");
  // The complete reply for the second, unstreamed request. Its cached count of 9 is expected as 0
  // in the event, since cache counts of a whole response are not carried over.
  const std::string whole = R"({"id":"m","type":"message","role":"assistant","model":"tarvik-beta",
      "content":[{"type":"text","text":"whole"}],"stop_reason":"end_turn","stop_sequence":null,
      "usage":{"input_tokens":5,"output_tokens":2,"cache_read_input_tokens":9}})";
  struct Case {
    const char* name;
    std::vector<json> stream;
    std::vector<AssistantEvent> expected;
    std::size_t requests;
  };
  // In the last case the text block opens and closes without any text, and the tool call gets its
  // input but no closing frame. That leaves no event to return, so a second request is expected.
  // In the other two a finished block is enough to keep what came and only add the stop.
  const Case cases[] = {
      {"text kept, stop added", {kMessageStart, text_start, text_delta, block_stop},
       {TextDelta{"partial"}, MessageStop{}}, 1},
      {"tool call kept, stop added", {kMessageStart, tool_start, tool_delta, block_stop},
       {ToolUseEvent{"t1", "bash", R"({"command":"ls"})"}, MessageStop{}}, 1},
      // An unclosed tool call is never emitted, so nothing usable arrived.
      {"nothing usable: asked again whole", {kMessageStart, text_start, block_stop, tool_start, tool_delta},
       {TextDelta{"whole"}, UsageEvent{TokenUsage{5, 2, 0, 0}}, MessageStop{}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawGateway raw;
    raw.queue("text/event-stream", sse(c.stream));
    // Queued in each case, also where one request is expected: an unwanted second request would
    // then succeed and show in the count.
    raw.queue("application/json", whole);
    // Set before client() is called, so that the provider is made for this server.
    gateway_.env.set("TARVIK_BASE_URL", raw.url()).set("TARVIK_API_KEY", "k");
    auto cl = client();
    const auto events = cl.stream(request());
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_EQ(*events, c.expected);
    const auto sent = raw.bodies();
    ASSERT_EQ(sent.size(), c.requests);
    EXPECT_EQ(sent[0]["stream"], true);
    if (c.requests == 2) {
      // The repeated request asks for a whole response, so it has no stream member, but it must
      // carry the same conversation.
      EXPECT_FALSE(sent[1].contains("stream"));
      EXPECT_EQ(sent[1]["messages"], sent[0]["messages"]);
    }
  }
}

TEST_F(AgentRunApiClientTest, ASilentGatewayIsGivenUp) {
  // A stall that outlasts any wait of the test: only the idle limit ends it.
  gateway_.start(R"({"replies":[{"kind":"stall","ms":600000,"headers":true}]})");
  auto c = client();
  // Has to be set before stream() is called. The limit also shapes the message: 1000 milliseconds
  // are reported as "1 seconds".
  c.with_stream_idle_limit(std::chrono::milliseconds(1000));
  const auto started = std::chrono::steady_clock::now();
  const auto events = c.stream(request());
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message, "stream timed out: no data received for 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kPollLimit);
}

TEST_F(AgentRunApiClientTest, ProviderErrorsEndTheCallWithTheirText) {
  gateway_.start(R"({"replies":[{"kind":"error","status":400,"error_type":"invalid_request_error",
                                 "message":"bad request body"}]})");
  auto c = client();
  const auto events = c.stream(request());
  ASSERT_FALSE(events);
  // The message is made of the status, the error type in brackets and the gateway's own text, so
  // the reason for the refusal reaches the caller.
  EXPECT_EQ(events.error().message, "400 Bad Request (invalid_request_error): bad request body");
}

}  // namespace
}  // namespace tarvik
