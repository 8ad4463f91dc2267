#include "gateway/gateway.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::HttpErrorKind;
using support::HttpHeaders;
using support::HttpRequest;
using Clock = std::chrono::steady_clock;

// A script that does not parse is reported here, and an empty one takes its place so that the test
// can go on to its own checks.
Script script_of(const char* text) {
  auto script = parse_script(text);
  EXPECT_TRUE(script) << script.error().message;
  return script ? *script : Script{};
}

// A running gateway; the test fails at once when it cannot start.
struct Running {
  // Passes 0 as the port, so no test depends on a fixed one; the tests take the address from
  // base_url(). An empty optional selects the demo, which is different from a script with no
  // replies.
  explicit Running(std::optional<Script> script, std::string prefix = {}) {
    auto port = server.start(std::move(script), 0, std::move(prefix));
    EXPECT_TRUE(port) << port.error().message;
  }
  Gateway server;
};

// The default conversation is a single user message with one text block. The "stream" key is left
// out when false, so the tests of whole replies also cover a request that never mentions
// streaming.
json message_request(bool stream, json messages = json::array({{{"role", "user"},
                                                                 {"content", json::array({{{"type", "text"},
                                                                                           {"text", "hi"}}})}}})) {
  json body = {{"model", "tarvik-beta"}, {"max_tokens", 64000}, {"messages", std::move(messages)}};
  if (stream) body["stream"] = true;
  return body;
}

// The content type is a parameter because the token route wants a form. The total timeout keeps a
// gateway that never answers from hanging the test run; the stall test shortens it.
HttpRequest post(std::string url, std::string body, std::string content_type = "application/json") {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", std::move(content_type)}, {"ardent-version", "2023-06-01"},
                     {"x-api-key", "sk-test"}};
  request.body = std::move(body);
  request.total_timeout = 20s;
  return request;
}

// Keeps what arrived apart from how it ended. After a broken stream, end holds the error while
// status, headers and body still hold what came before the break. A status of 0 means that no
// headers came.
struct Streamed {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  tl::expected<support::StreamEnd, support::HttpError> end;

  std::optional<std::string_view> header(std::string_view name) const { return support::find_header(headers, name); }
};

// The callbacks fill out while send_streaming runs, and its result is stored last. They hold
// references to the local variable, which is fine because they are not used after the call
// returns.
Streamed stream(const HttpRequest& request) {
  Streamed out;
  out.end = support::send_streaming(
      request,
      [&](int status, std::string_view, const HttpHeaders& headers) {
        out.status = status;
        out.headers = headers;
        return true;
      },
      [&](std::string_view chunk) {
        out.body += chunk;
        return true;
      });
  return out;
}

// The data of each complete frame, read as JSON. A cut body's unfinished
// last frame is left out.
std::vector<json> events_of(const std::string& body) {
  std::vector<json> events;
  std::size_t start = 0;
  for (auto end = body.find("\n\n"); end != std::string::npos; end = body.find("\n\n", start)) {
    const std::string frame = body.substr(start, end - start);
    // Moves past both newline characters of the blank line. Without this step the next search
    // would find the same blank line again and the loop would never end.
    start = end + 2;
    const auto data = frame.find("data: ");
    // Takes the rest of the frame as JSON, 6 being the length of "data: ". The data therefore has
    // to be the frame's last line, and a frame without data is passed over.
    if (data != std::string::npos) events.push_back(json::parse(frame.substr(data + 6)));
  }
  return events;
}

std::vector<std::string> types_of(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  return types;
}

// What a client makes of the deltas: each block's text or input JSON text.
std::vector<std::string> assembled_blocks(const std::vector<json>& events) {
  std::vector<std::string> blocks;
  for (const auto& e : events) {
    // Blocks are numbered by the order of their start events, which has to agree with the index
    // the deltas carry. A delta whose block has not started makes at() throw, so a wrong order of
    // events cannot pass unnoticed.
    if (e["type"] == "content_block_start") blocks.emplace_back();
    if (e["type"] != "content_block_delta") continue;
    const auto& delta = e["delta"];
    // A delta that is not text is read as a piece of tool input. The pieces are joined as plain
    // text, since one piece by itself need not be valid JSON.
    blocks.at(e["index"].get<std::size_t>()) +=
        delta["type"] == "text_delta" ? delta["text"].get<std::string>() : delta["partial_json"].get<std::string>();
  }
  return blocks;
}

// Follows the demo through three requests: a tool call, an answer that quotes the tool's result,
// and a closing remark. The second request has to send back the id from the first, as a real
// client would.
TEST(Gateway, DemoStreamsAShellCallThenQuotesItsResult) {
  Running gw(std::nullopt);
  const auto url = gw.server.base_url() + "/v1/messages";

  auto first = stream(post(url, message_request(true).dump()));
  ASSERT_TRUE(first.end) << first.end.error().message;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "text/event-stream");
  const auto events = events_of(first.body);
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                      "content_block_stop", "content_block_start", "content_block_delta",
                                      "content_block_delta", "content_block_delta", "content_block_stop",
                                      "message_delta", "message_stop"}));
  EXPECT_EQ(events[0]["message"]["model"], "tarvik-beta");
  // Event 4 is the start of the second block, after the four events from message_start to the
  // first block's stop. The reference points into events, which must stay alive until the history
  // below has been built.
  const auto& tool = events[4]["content_block"];
  EXPECT_EQ(tool["type"], "tool_use");
  EXPECT_EQ(tool["name"], "bash");
  const auto blocks = assembled_blocks(events);
  ASSERT_EQ(blocks.size(), 2u);
  // The command arrives in three pieces, events 5 to 7, and parses only once they are joined.
  EXPECT_EQ(json::parse(blocks[1]), json({{"command", "ls -la"}}));
  EXPECT_EQ(events[9]["delta"]["stop_reason"], "tool_use");

  const json history = json::array(
      {{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "what is here?"}}})}},
       {{"role", "assistant"},
        {"content", json::array({{{"type", "tool_use"}, {"id", tool["id"]}, {"name", "bash"},
                                  {"input", {{"command", "ls -la"}}}}})}},
       {{"role", "user"},
        {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", tool["id"]},
                                  {"content", json::array({{{"type", "text"}, {"text", "a.txt\nb.txt"}}})}}})}}});
  auto second = stream(post(url, message_request(true, history).dump()));
  ASSERT_TRUE(second.end) << second.end.error().message;
  const auto answer = events_of(second.body);
  EXPECT_EQ(assembled_blocks(answer),
            std::vector<std::string>{"Here is what I found in the working directory:\n\n```\na.txt\nb.txt\n```"});
  // The stop reason travels in message_delta, the last event but one, because message_stop closes
  // the stream.
  EXPECT_EQ(answer[answer.size() - 2]["delta"]["stop_reason"], "end_turn");

  // This request carries just the default message and no tool result, yet it gets the closing
  // text. The rounds of eight requests in the next test show that the demo does not run out the
  // way a script does.
  auto third = support::send(post(url, message_request(false).dump()));
  ASSERT_TRUE(third) << third.error().message;
  const auto whole = json::parse(third->body);
  EXPECT_EQ(whole["content"][0]["text"], "That is all this demo gateway has to show.");
}

// The requests share one connection pool. If the server closed the connection after a few replies,
// the client would have to open another, and a later request would come from a different client
// port.
TEST(Gateway, KeepsAConnectionForALongRunOfRequests) {
  Running gw(std::nullopt);
  const auto pool = std::make_shared<support::ConnectionPool>();
  for (int i = 0; i < 8; ++i) {
    auto request = post(gw.server.base_url() + "/v1/messages", message_request(false).dump());
    request.connections = pool;
    ASSERT_TRUE(support::send(request));
  }
  const auto requests = gw.server.requests();
  ASSERT_EQ(requests.size(), 8u);
  for (const auto& r : requests) EXPECT_EQ(r.remote_port, requests[0].remote_port);
}

// Each arrival time must lie between clock readings taken just before and just after its request.
// The bounds are inclusive because two readings of a steady clock can be equal.
TEST(Gateway, RecordsWhenEachRequestArrived) {
  Running gw(std::nullopt);
  const auto url = gw.server.base_url() + "/v1/messages";
  const auto before = Clock::now();
  ASSERT_TRUE(support::send(post(url, message_request(false).dump())));
  const auto between = Clock::now();
  ASSERT_TRUE(support::send(post(url, message_request(false).dump())));
  const auto after = Clock::now();
  const auto requests = gw.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[0].received_at, before);
  EXPECT_LE(requests[0].received_at, between);
  EXPECT_GE(requests[1].received_at, between);
  EXPECT_LE(requests[1].received_at, after);
}

// The script's pieces are put together before they are sent: "Hel" and "lo" become one text, and
// the two input pieces join into {"path":"a"}, which goes out as an object and not as a string.
// The script names no stop reason and no cache counts, so the reply shows what is filled in:
// "tool_use", because the content has a tool call, and zeros.
TEST(Gateway, AnswersWholeWhenTheRequestDoesNotStream) {
  Running gw(script_of(R"({"replies":[{"kind":"turn",
      "content":[{"type":"text","text":["Hel","lo"]},{"type":"tool_use","id":"t1","name":"read_file","input":["{\"path\"",":\"a\"}"]}],
      "usage":{"input_tokens":3,"output_tokens":2},"headers":{"request-id":"req_whole"}}]})"));
  auto response = support::send(post(gw.server.base_url() + "/v1/messages", message_request(false).dump()));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("request-id"), "req_whole");
  EXPECT_EQ(response->header("content-type"), "application/json");
  EXPECT_EQ(json::parse(response->body), json::parse(R"({"id":"msg_standin_1","type":"message","role":"assistant",
      "content":[{"type":"text","text":"Hello"},{"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}}],
      "model":"tarvik-beta","stop_reason":"tool_use","stop_sequence":null,
      "usage":{"input_tokens":3,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":2}})"));
}

// An error reply is either built from its type and message or sent as the exact text of "body".
// Both are complete HTTP replies, so the client sees a normal end with an error status, not a
// transport error.
TEST(Gateway, ScriptedErrorsCarryTheirStatusBodyAndHeaders) {
  Running gw(script_of(R"({"replies":[
      {"kind":"error","status":429,"error_type":"rate_limit_error","message":"slow down",
       "headers":{"retry-after":"2","request-id":"req_429","x-request-id":"req_x"}},
      {"kind":"error","status":502,"body":"upstream gone"}]})"));
  const auto url = gw.server.base_url() + "/v1/messages";

  auto limited = stream(post(url, message_request(true).dump()));
  ASSERT_TRUE(limited.end) << limited.end.error().message;
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("retry-after"), "2");
  EXPECT_EQ(limited.header("request-id"), "req_429");
  EXPECT_EQ(limited.header("x-request-id"), "req_x");
  // Compared as text rather than as parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(limited.body, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");

  auto broken = support::send(post(url, message_request(false).dump()));
  ASSERT_TRUE(broken) << broken.error().message;
  EXPECT_EQ(broken->status, 502);
  EXPECT_EQ(broken->body, "upstream gone");
}

// In a stream, cut_after counts frames: 3 lets through message_start, the block's start and the
// delta "a". The status is still 200 because the headers went out before the cut, so a client can
// learn of the loss only from the way the stream ended. A whole reply that is cut gives the client
// no response at all, just the network error.
TEST(Gateway, CutReplyClosesTheConnectionEarly) {
  Running gw(script_of(R"({"replies":[
      {"kind":"turn","content":[{"type":"text","text":["a","b","c"]}],"cut_after":3},
      {"kind":"turn","content":[{"type":"text","text":"a whole answer cut short"}],"cut_after":10}]})"));
  const auto url = gw.server.base_url() + "/v1/messages";

  auto streamed = stream(post(url, message_request(true).dump()));
  EXPECT_EQ(streamed.status, 200);
  ASSERT_FALSE(streamed.end);
  EXPECT_EQ(streamed.end.error().kind, HttpErrorKind::Network);
  EXPECT_EQ(types_of(events_of(streamed.body)),
            (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta"}));

  auto whole = support::send(post(url, message_request(false).dump()));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, HttpErrorKind::Network);
}

TEST(Gateway, DelaysEveryFrame) {
  Running gw(script_of(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":["a","b"]}],
      "delay_ms":40,"ping":true}]})"));
  const auto started = Clock::now();
  auto streamed = stream(post(gw.server.base_url() + "/v1/messages", message_request(true).dump()));
  const auto took = Clock::now() - started;
  ASSERT_TRUE(streamed.end) << streamed.end.error().message;
  const auto events = events_of(streamed.body);
  ASSERT_EQ(events.size(), 8u);  // start, ping, block start, 2 deltas, block stop, delta, stop
  EXPECT_EQ(events[1]["type"], "ping");
  // The delay applies to each of the eight frames, the ping included, so the reply takes at least
  // 8 * 40 = 320 ms. Only a lower bound is checked, since a busy machine can make it slower but
  // not faster.
  EXPECT_GE(took, 8 * 40ms);
}

// The two stalls differ in what the client sees before it gives up. The first sends nothing, so
// status keeps its initial 0; the second sends its headers and then no body.
TEST(Gateway, StallsHoldTheClientAndNeverHoldStop) {
  Running gw(script_of(R"({"replies":[{"kind":"stall","ms":60000},{"kind":"stall","ms":60000,"headers":true}]})"));
  auto request = post(gw.server.base_url() + "/v1/messages", message_request(true).dump());
  // Far shorter than the stalls' 60000 ms, so it is the client that ends both requests, each time
  // with a timeout.
  request.total_timeout = 300ms;

  auto silent = stream(request);
  ASSERT_FALSE(silent.end);
  EXPECT_EQ(silent.end.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(silent.status, 0);  // no headers came

  auto headers_only = stream(request);
  ASSERT_FALSE(headers_only.end);
  EXPECT_EQ(headers_only.end.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(headers_only.status, 200);
  EXPECT_EQ(headers_only.header("content-type"), "text/event-stream");
  EXPECT_EQ(headers_only.body, "");

  // The client has left, but the stalls have most of their minute still to run. If stop() waited
  // for them to finish, it would take far longer than the limit below.
  const auto started = Clock::now();
  gw.server.stop();
  // Far below the stalls' minute.
  EXPECT_LT(Clock::now() - started, 20s);
}

TEST(Gateway, ServesTheModelList) {
  Running gw(std::nullopt);
  // The method is not set here; RecordsEveryRequest checks that such a request arrives as GET.
  HttpRequest request;
  request.url = gw.server.base_url() + "/ai/models";
  auto response = support::send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(json::parse(response->body)["data"][0]["id"], "tarvik-beta");
}

// The scope is decoded from the form, "user%3Ainference" becoming "user:inference", and comes back
// as a list. The 1 in both tokens belongs to this first refresh.
TEST(Gateway, AnswersATokenRefresh) {
  Running gw(std::nullopt);
  const auto url = gw.server.base_url() + "/oauth/token";
  const std::string form = "client_id=c&grant_type=refresh_token&refresh_token=old&scope=user%3Ainference";

  auto granted = support::send(post(url, form, "application/x-www-form-urlencoded"));
  ASSERT_TRUE(granted) << granted.error().message;
  EXPECT_EQ(granted->status, 200);
  const auto tokens = json::parse(granted->body);
  EXPECT_EQ(tokens["access_token"], "standin-access-1");
  EXPECT_EQ(tokens["refresh_token"], "standin-refresh-1");
  EXPECT_EQ(tokens["expires_in"], 3600);
  EXPECT_EQ(tokens["scopes"], json::array({"user:inference"}));

  // The same body again, now labelled as JSON. Only the content type differs, so that is what the
  // refusal rests on.
  auto not_a_form = support::send(post(url, form));
  ASSERT_TRUE(not_a_form) << not_a_form.error().message;
  EXPECT_EQ(not_a_form->status, 400);
  EXPECT_EQ(not_a_form->body,
            R"({"type":"error","error":{"type":"invalid_request_error","message":"token requests must be form-encoded"}})");
}

// The record covers requests that were answered, requests to other routes and requests with no
// route at all, in order of arrival. Paths are stored with the prefix but without the query:
// "/ai/models?limit=5" is recorded as "/api/ai/models".
TEST(Gateway, RecordsEveryRequest) {
  Running gw(script_of(R"({"replies":[{"kind":"turn","content":[]}]})"), "/api");
  const auto body = message_request(false).dump();
  ASSERT_TRUE(support::send(post(gw.server.base_url() + "/v1/messages", body)));
  HttpRequest get;
  get.url = gw.server.base_url() + "/ai/models?limit=5";
  get.headers = {{"authorization", "Bearer tok"}};
  ASSERT_TRUE(support::send(get));
  get.url = gw.server.base_url() + "/nowhere";
  auto missing = support::send(get);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"type":"error","error":{"type":"not_found_error","message":"no route for GET /api/nowhere"}})");

  const auto seen = gw.server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/messages");
  EXPECT_EQ(seen[0].body, body);
  // Sent as "x-api-key" and found as "X-API-Key": the lookup ignores case. The checks after it
  // make sure that names the client did not send are absent.
  EXPECT_EQ(seen[0].header("X-API-Key"), "sk-test");
  EXPECT_EQ(seen[0].header("ardent-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("REMOTE_ADDR"), std::nullopt);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/api/ai/models");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[2].path, "/api/nowhere");
}

TEST(Gateway, ServesOnlyUnderItsPrefix) {
  // Given as "api/" and served as "/api": the leading slash is added and the trailing one dropped.
  // Cutting those four characters from the base address gives the root used below.
  Running gw(script_of(R"({"replies":[{"kind":"turn","content":[]}]})"), "api/");
  EXPECT_EQ(gw.server.base_url().substr(gw.server.base_url().size() - 4), "/api");
  const auto root = gw.server.base_url().substr(0, gw.server.base_url().size() - 4);

  // The script has one reply, and this refused request must not use it up, or the request inside
  // the prefix would get a 400.
  auto outside = support::send(post(root + "/v1/messages", message_request(false).dump()));
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_EQ(outside->status, 404);
  auto inside = support::send(post(root + "/api/v1/messages", message_request(false).dump()));
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(inside->status, 200);
}

// A request is checked in full before it takes a reply from the script. The test sends five bad
// requests first, then a good one that must still receive the only reply, then one too many.
TEST(Gateway, BadRequestsAndAnEmptyScriptGetA400) {
  Running gw(script_of(R"({"replies":[{"kind":"turn","content":[{"type":"text","text":"only"}]}]})"));
  const auto url = gw.server.base_url() + "/v1/messages";

  auto malformed = support::send(post(url, R"({"model":"m","messages":[]})"));
  ASSERT_TRUE(malformed) << malformed.error().message;
  EXPECT_EQ(malformed->status, 400);
  // Column 27 is the closing brace, the last character of the body: a field is known to be missing
  // only when the object ends.
  EXPECT_EQ(json::parse(malformed->body)["error"]["message"], "missing field `max_tokens` at line 1 column 27");

  // The messages are checked though nothing reads them.
  const std::pair<const char*, const char*> bad_messages[] = {
      {R"({"model":"m","max_tokens":1})", "missing field `messages` at line 1 column 28"},
      {R"({"model":"m","max_tokens":1,"messages":{}})", "invalid type: map, expected a sequence at line 1 column 39"},
      {R"({"model":"m","max_tokens":1,"messages":[{"content":"a\qb"}]})", "invalid escape at line 1 column 55"},
      {R"({"model":"m","max_tokens":1,"messages":[1,]})", "trailing comma at line 1 column 43"},
  };
  // The columns count from 1 and point at where reading stopped. In the third body the brace that
  // should be a bracket is character 40, and 39 is the position before it. The bad escape is
  // reported at its "q", character 55, and the trailing comma at the "]" after it, character 43.
  for (const auto& [body, message] : bad_messages) {
    auto refused = support::send(post(url, body));
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 400) << body;
    EXPECT_EQ(json::parse(refused->body)["error"]["message"], message) << body;
  }

  // The refused requests used up no reply.
  auto answered = support::send(post(url, message_request(false).dump()));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(json::parse(answered->body)["content"][0]["text"], "only");

  // This is the seventh request sent but only the second to ask the script for a reply, and the
  // message counts it as request 2.
  auto exhausted = support::send(post(url, message_request(false).dump()));
  ASSERT_TRUE(exhausted) << exhausted.error().message;
  EXPECT_EQ(exhausted->status, 400);
  EXPECT_EQ(exhausted->body, R"({"type":"error","error":{"type":"invalid_request_error",)"
                             R"("message":"the gateway script has no reply left for request 2"}})");
}

// Three refusals by start: a script that breaks the rules, a gateway that is already running, and
// a port that is taken. Each is returned as an error with a message, not thrown.
TEST(Gateway, StartRefusesWhatItCannotServe) {
  Gateway bad;
  Script wrong{{ErrorReply{200, std::nullopt, std::nullopt, std::nullopt, {}}}};
  auto refused = bad.start(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "replies[0]: status 200 is not an error status (400-599)");

  Gateway first;
  auto port = first.start(std::nullopt);
  ASSERT_TRUE(port) << port.error().message;
  auto again = first.start(std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the gateway was already started");

  Gateway second;
  // The first gateway is still listening on this port, so it must stay in scope until the check is
  // done. A gateway that failed to start has an empty base address.
  auto taken = second.start(std::nullopt, *port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "cannot listen on 127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(second.base_url(), "");
}

}  // namespace
}  // namespace gateway
