/*
 * Covers the step that turns a model's stream into a reply. A folder takes stream events one by
 * one, reports text and tool calls on the front end's channel and collects the events of the
 * reply. The client around it makes the call and ends it early on a cancel, on a waiting follow-up
 * at a tool boundary, or after too long a silence; it asks again without streaming when the stream
 * gave nothing usable. Gateways are played by local sockets and servers, which the client finds
 * through an environment variable.
 */
#include "orchestrator/worker_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "env_scope.hpp"
#include "loopback_server.hpp"
#include "poll.hpp"
#include "worker_test_support.hpp"

namespace orchestrator::worker {
namespace {

using nlohmann::json;
using runtime::AssistantEvent;
using worker_test::LinkedChannel;
using worker_test::only;

// Opens a tool call in block 0. The deltas and the stop built by the next two helpers use the same
// index, so together they describe one block.
api::StreamEvent tool_start(std::string id, json input) {
  return api::ContentBlockStartEvent{0, api::OutputToolUse{std::move(id), "bash", std::move(input)}};
}
api::StreamEvent delta(api::ContentBlockDelta d) { return api::ContentBlockDeltaEvent{0, std::move(d)}; }
api::StreamEvent stop() { return api::ContentBlockStopEvent{0}; }

// Feeds events until the folder refuses more, then finishes it. Finishing consumes the folder,
// hence the move, and must also work when the stream ended without a stop.
std::vector<AssistantEvent> fold(LinkedChannel& channel, const std::vector<api::StreamEvent>& stream) {
  StreamFolder folder(channel.link, "tarvik-beta");
  for (const auto& event : stream) {
    if (!folder.push(event)) break;
  }
  return std::move(folder).finish();
}

TEST(StreamFolder, ToolInputComesFromDeltasOrWholeFromTheStartBlock) {
  struct Case {
    const char* name;
    std::vector<api::StreamEvent> stream;
    std::string input;
  };
  // The start block's input counts only when no delta arrives. In the first case the two pieces
  // join to {"command":"ls"}; in the third, the single delta "{}" replaces the "pwd" command
  // entirely. Without any input the result is an empty object, so a tool still gets valid JSON.
  const Case cases[] = {
      {"deltas build the input", {tool_start("t", json::object()), delta(api::InputJsonDelta{"{\"command\":"}),
                                  delta(api::InputJsonDelta{"\"ls\"}"}), stop()},
       R"({"command":"ls"})"},
      {"input given whole, no delta", {tool_start("t", json{{"command", "pwd"}}), stop()}, R"({"command":"pwd"})"},
      {"deltas replace a whole input", {tool_start("t", json{{"command", "pwd"}}), delta(api::InputJsonDelta{"{}"}), stop()},
       "{}"},
      {"no input at all", {tool_start("t", json::object()), stop()}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedChannel channel;
    const auto events = fold(channel, c.stream);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<runtime::ToolUseEvent>(events[0]), (runtime::ToolUseEvent{"t", "bash", c.input}));
    const auto starts = only<events::ToolCallStart>(channel.drain());
    ASSERT_EQ(starts.size(), 1u);
    // The preview holds the complete input, so the start is reported once the input is known, not
    // when the block opens.
    EXPECT_EQ(starts[0].input_preview, c.input);
    // The call id is also queued on the link, in step with the start event sent to the front end.
    EXPECT_EQ(channel.link.call_ids->value, std::deque<std::string>{"t"});
  }
}

TEST(StreamFolder, OneStopEndsTheReplyAndAnOpenToolCallIsDropped) {
  LinkedChannel channel;
  // This stream lacks both a message stop and the stop of its tool block. Finishing adds the
  // first, but leaves the half-received tool call out of the reply.
  const auto without_stop = fold(channel, {delta(api::TextDelta{"hi"}), tool_start("late", json::object())});
  EXPECT_EQ(without_stop, (std::vector<AssistantEvent>{runtime::TextDelta{"hi"}, runtime::MessageStop{}}));
  // Text after the stop is ignored, and finishing does not add a second stop.
  const auto with_stop = fold(channel, {delta(api::TextDelta{"a"}), api::MessageStopEvent{}, delta(api::TextDelta{"b"})});
  EXPECT_EQ(with_stop, (std::vector<AssistantEvent>{runtime::TextDelta{"a"}, runtime::MessageStop{}}));
}

TEST(StreamFolder, AFullChannelDropsTheDeltasButNotTheReply) {
  LinkedChannel channel(1);
  // Takes the only slot, so none of the deltas that follow can be delivered.
  ASSERT_TRUE(channel.tx.send(events::Tick{}));
  const auto start = std::chrono::steady_clock::now();
  const auto events =
      fold(channel, {delta(api::TextDelta{"one "}), delta(api::TextDelta{"two"}), api::MessageStopEvent{}});
  // Nobody drains the channel: a fold that waited for room would wait for
  // ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
  // The reply is collected apart from the channel, so it stays complete even though the front end
  // saw none of it.
  EXPECT_EQ(events, (std::vector<AssistantEvent>{runtime::TextDelta{"one "}, runtime::TextDelta{"two"},
                                                 runtime::MessageStop{}}));
  const auto seen = channel.drain();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::Tick>(seen[0]));
}

TEST(ChannelApiClient, ACancelledAgentMakesNoModelCall) {
  LinkedChannel channel;
  // Cancelled before the call starts, so the client must notice it up front. The error is the
  // cancel text and nothing reaches the channel.
  channel.link.cancel.cancel();
  auto client = api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, api::AuthSource{});
  ChannelApiClient model(channel.link, client, "tarvik-beta", {}, std::nullopt);
  auto reply = model.stream(runtime::ApiRequest{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kCancelledError);
  EXPECT_TRUE(channel.drain().empty());
}

// A loopback port whose connections the kernel accepts but nobody answers:
// a gateway that never sends its headers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed address, which lets the kernel pick a free one; getsockname
    // reads it back below. Tests running side by side therefore do not fight over a fixed port.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Listening without an accept call is enough: the kernel completes connections into the
    // backlog, so a client connects and then waits for an answer.
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ChannelApiClient, CancelEndsACallStillWaitingForTheGateway) {
  SilentPort silent;
  testing_support::EnvScope env;
  env.set("TARVIK_BASE_URL", silent.url());
  LinkedChannel channel;
  auto client = api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, api::AuthSource{api::AuthSource::ApiKey{"k"}});
  ChannelApiClient model(channel.link, client, "tarvik-beta", {}, std::nullopt);
  std::thread canceller([&] {
    // The delay gives the call time to reach the gateway, so that the cancel meets a wait in
    // progress and not the check made before the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    channel.link.cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto reply = model.stream(runtime::ApiRequest{});
  // The join comes before the assertions, because a failed ASSERT returns at once and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kCancelledError);
  // The silent gateway never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPollLimit);
}

TEST(ChannelApiClient, AToolBoundaryStopsTheCallOnlyWhileAFollowUpWaits) {
  LinkedChannel channel;
  channel.link.follow_up = make_shared_guarded<steering::PrimaryFollowUpState>();
  auto client = api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, api::AuthSource{});
  ChannelApiClient model(channel.link, client, "tarvik-beta", {}, std::nullopt);
  // Both conditions are set up: a finished tool call and a waiting follow-up. The client then has
  // to give way to the follow-up with its own error text, which differs from a cancel.
  channel.link.follow_up->value.mark_tool_boundary();
  ASSERT_TRUE(channel.link.follow_up->value.enqueue(steering::QueuedPrompt{"next", "next", "m", std::nullopt}));
  auto reply = model.stream(runtime::ApiRequest{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kFollowUpBoundary);
  // The check uses up the boundary, so the next model call is not stopped by the same one.
  EXPECT_FALSE(channel.link.follow_up->value.tool_boundary);
}

TEST(ChannelApiClient, AGatewayThatNeverAnswersIsGivenUpAtTheIdleLimit) {
  SilentPort silent;
  testing_support::EnvScope env;
  env.set("TARVIK_BASE_URL", silent.url());
  LinkedChannel channel;
  // Shortened from the default so that the test ends quickly. The limit has to cover the wait for
  // the headers too, since this gateway does not send any.
  channel.link.limits.stream_idle = std::chrono::milliseconds(300);
  auto client = api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, api::AuthSource{api::AuthSource::ApiKey{"k"}});
  ChannelApiClient model(channel.link, client, "tarvik-beta", {}, std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto reply = model.stream(runtime::ApiRequest{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, kStreamIdleError);
  // Not the default idle limit's wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, WorkerLimits{}.stream_idle / 2);
}

// A gateway whose stream carries nothing usable is asked again whole, and
// the whole reply reaches the front end like a streamed one.
TEST(ChannelApiClient, AStreamWithNothingUsableIsAskedAgainWhole) {
  testing_support::LoopbackServer raw;
  std::vector<bool> streamed;
  raw.server().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // A body without the field counts as not streamed. The entry is added before the size is
    // checked, so a size of 1 means the first request.
    streamed.push_back(json::parse(req.body).value("stream", false));
    // The first answer is a valid stream that opens a message and then ends, with no content and
    // no stop. Later requests get a complete JSON reply.
    if (streamed.size() == 1) {
      res.set_content("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\","
                      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"tarvik-beta\","
                      "\"usage\":{}}}\n\n",
                      "text/event-stream");
    } else {
      res.set_content(R"({"id":"m","type":"message","role":"assistant","model":"tarvik-beta",
          "content":[{"type":"text","text":"whole"}],"stop_reason":"end_turn","usage":{"input_tokens":4,"output_tokens":2}})",
                      "application/json");
    }
  });
  // The handler is registered before the server starts, so no request can arrive without one.
  raw.start();
  testing_support::EnvScope env;
  env.set("TARVIK_BASE_URL", raw.url(""));
  LinkedChannel channel;
  auto client = api::ProviderClient::from_auth_source(api::ProviderKind::Tarvik, api::AuthSource{api::AuthSource::ApiKey{"k"}});
  ChannelApiClient model(channel.link, client, "tarvik-beta", {}, std::nullopt);
  auto reply = model.stream(runtime::ApiRequest{{}, {runtime::ConversationMessage::user_text("hi")}});
  ASSERT_TRUE(reply) << reply.error().message;
  // The whole reply is turned into the same events a stream would give: the text, the usage of 4
  // input and 2 output tokens, and one stop at the end.
  EXPECT_EQ(*reply, (std::vector<AssistantEvent>{runtime::TextDelta{"whole"}, runtime::UsageEvent{runtime::TokenUsage{4, 2}},
                                                 runtime::MessageStop{}}));
  // Exactly two requests were made, the first streamed and the second not, so the fallback is not
  // repeated.
  EXPECT_EQ(streamed, (std::vector<bool>{true, false}));
  const auto deltas = only<events::StreamDelta>(channel.drain());
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].text, "whole");
}

}  // namespace
}  // namespace orchestrator::worker
