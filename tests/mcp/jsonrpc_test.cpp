/*
 * Pins down how JSON-RPC messages to an MCP server are written, cut out of a byte stream and
 * matched to the request that awaits them. Outgoing messages are compared as exact text. Incoming
 * bytes go through a FrameDecoder: feed() adds bytes, and next() is then called until it gives an
 * empty optional, since one feed may complete several messages. It yields either parsed JSON or an
 * UnreadableMessage that may carry an id, and take_reply() sorts both kinds for one awaited id.
 * The last tests cover SSE bodies, tool lists and the text drawn from a tool result.
 */
#include "mcp/jsonrpc.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace runtime::mcp_bridge {
namespace {

using nlohmann::json;

// Whole strings are compared, so a change in key order, spacing or an empty "params" shows up
// here. The notification has neither an id nor params, while tools/list sends an empty params
// object.
TEST(JsonRpcMessages, AreCompactWithSortedKeys) {
  EXPECT_EQ(serialize_message(initialize_message(1, kClientVersion)),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"tarvik-cli","version":"1.0.89"},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(serialize_message(initialized_notification()), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(serialize_message(tools_list_message(2)), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(serialize_message(tool_call_message(17, "echo", json{{"text", "é"}})),
            "{\"id\":17,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"text\":\"\xC3\xA9\"},"
            "\"name\":\"echo\"}}");
  EXPECT_EQ(serialize_message(initialize_message(1, kWebSocketClientVersion))
                .find(R"("version":"2.0.44")") != std::string::npos,
            true);
}

TEST(RequestIds, HandsOutEachIdOnceAcrossThreads) {
  RequestIds ids;
  EXPECT_EQ(ids.next(), 1);
  EXPECT_EQ(ids.next(), 2);
  // The outer vector gets its full size before any thread starts, so the references the threads
  // hold stay valid. Each thread appends only to its own inner vector and needs no lock; the
  // shared counter is the one thing under contention.
  std::vector<std::vector<std::int64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&ids, &mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(ids.next());
    });
  }
  // Joining first makes it legal to read the vectors that the threads filled.
  for (auto& t : threads) t.join();
  std::set<std::int64_t> all;
  for (const auto& mine : taken) all.insert(mine.begin(), mine.end());
  // A set drops duplicates, so an id handed out twice would leave fewer than 4 * 1000 entries. The
  // smallest is 3 because 1 and 2 were taken above.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 3);
}

// Everything the decoder yields for `wire`, fed in pieces of `step` bytes:
// the messages, and the ids (-1 for none) of those it could not read.
struct Decoded {
  std::vector<json> messages;
  std::vector<std::int64_t> unreadable_ids;
};

// `step` must not be 0 for a non-empty wire, or the outer loop would never advance. A decoder
// error is recorded as a test failure and ends the draining for that piece only; later pieces are
// still fed.
Decoded decode_all(const std::string& wire, std::size_t step) {
  FrameDecoder decoder;
  Decoded out;
  for (std::size_t i = 0; i < wire.size(); i += step) {
    decoder.feed(wire.substr(i, step));
    // Drains the decoder before the next piece: with the whole wire fed at once, messages after
    // the first would otherwise be lost from the result.
    while (true) {
      auto next = decoder.next();
      EXPECT_TRUE(next) << next.error();
      if (!next || !*next) break;
      // The result has three layers: an expected (error or not), an optional (empty when more
      // bytes are needed) and a variant. `**next` peels off the first two, and get_if wants a
      // pointer to the variant.
      if (auto* message = std::get_if<json>(&**next)) {
        out.messages.push_back(std::move(*message));
      } else {
        out.unreadable_ids.push_back(std::get<UnreadableMessage>(**next).id.value_or(-1));
      }
    }
  }
  return out;
}

// Drops the unreadable ids, so callers of this form see only what parsed.
std::vector<json> decode(const std::string& wire, std::size_t step) { return decode_all(wire, step).messages; }

TEST(FrameDecoder, ReadsLinesAndContentLengthFrames) {
  const json a{{"id", 1}};
  const json b{{"id", 2}, {"s", "\xC3\xA9"}};
  struct Case {
    const char* name;
    std::string wire;
    std::vector<json> expected;
  };
  // {"id":1} is 8 bytes long. The message with the accented letter has 16 characters but 17 bytes,
  // so a length of 17 works only if bytes are counted. With two lengths, 3 and then 8, using the
  // first would cut the body short. The lower-case header is passed over like a log line, and its
  // message is then read as a line, which is why that wire ends in a line feed.
  const Case cases[] = {
      {"one per line", "{\"id\":1}\n{\"id\":2,\"s\":\"\xC3\xA9\"}\n", {a, b}},
      {"crlf lines and blank lines", "\r\n{\"id\":1}\r\n\n", {a}},
      {"content-length crlf", "Content-Length: 8\r\n\r\n{\"id\":1}", {a}},
      {"content-length lf", "Content-Length: 8\n\n{\"id\":1}", {a}},
      {"length counts bytes", "Content-Length: 17\r\n\r\n{\"id\":2,\"s\":\"\xC3\xA9\"}", {b}},
      {"body needs no line feed, next frame follows",
       "Content-Length: 8\r\n\r\n{\"id\":1}Content-Length: 17\r\n\r\n{\"id\":2,\"s\":\"\xC3\xA9\"}", {a, b}},
      {"last length wins", "Content-Length: 3\r\nContent-Length: 8\r\n\r\n{\"id\":1}", {a}},
      {"other headers ignored", "Content-Type: x\r\nContent-Length: 8\r\n\r\n{\"id\":1}", {a}},
      {"lower-case header gives no length", "content-length: 8\r\n\r\n{\"id\":1}\n", {a}},
      {"both framings mixed", "{\"id\":1}\nContent-Length: 17\r\n\r\n{\"id\":2,\"s\":\"\xC3\xA9\"}", {a, b}},
      {"log line skipped", "starting up...\n{\"id\":1}\n", {a}},
      {"invalid JSON line skipped", "{nope\n{\"id\":1}\n", {a}},
      {"invalid body skipped", "Content-Length: 4\r\n\r\nnope{\"id\":1}\n", {a}},
      {"unfinished body yields nothing", "Content-Length: 9\r\n\r\n{\"id\":1}", {}},
      {"unfinished line yields nothing", "{\"id\":1}", {}},
  };
  for (const auto& c : cases) {
    // One byte at a time splits headers, CRLF pairs and the two-byte letter across feeds; 7 puts
    // the cuts at other places; the full size gives everything at once. The result must not depend
    // on the cuts.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      EXPECT_EQ(decode(c.wire, step), c.expected);
    }
  }
}

TEST(FrameDecoder, RefusesMessagesPastTheLimit) {
  const std::string text = "MCP server sent a message larger than the limit of 32 bytes";
  struct Case {
    const char* name;
    std::string wire;
  };
  // The first two are refused on the header alone, before any body byte arrives; the second number
  // does not fit in 64 bits and must give the same error instead of wrapping to a small length.
  // The 33 bytes without a line feed are refused without waiting for the end of the line. The last
  // line is 6 + 30 + 2 = 38 bytes.
  const Case cases[] = {
      {"announced length", "Content-Length: 33\r\n\r\n"},
      {"length past every integer", "Content-Length: 99999999999999999999999\r\n\r\n"},
      {"line without end", std::string(33, 'x')},
      {"long line", "{\"a\":\"" + std::string(30, 'x') + "\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder(32);
    decoder.feed(c.wire);
    auto next = decoder.next();
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), text);
  }
  // The limit itself is allowed: 6 bytes before the digits, 24 digits and 2 bytes after them make
  // exactly 32.
  FrameDecoder fits(32);
  fits.feed("Content-Length: 32\r\n\r\n{\"a\":\"123456789012345678901234\"}");
  auto next = fits.next();
  // Both layers are checked, since an empty optional would mean that the decoder still waits for
  // bytes.
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE(std::holds_alternative<json>(**next));
}

// After a refusal the rest of the refused message is dropped, however it
// arrives, and the message after it comes out whole.
TEST(FrameDecoder, GoesOnAfterARefusedMessage) {
  const std::string text = "MCP server sent a message larger than the limit of 32 bytes";
  const std::string big(100, 'x');
  struct Case {
    const char* name;
    std::string wire;
  };
  // The refused body is 6 + 100 + 2 = 108 bytes, the length its header announces. In the framed
  // case no line feed follows it, so the decoder has to count off the 108 bytes to find the next
  // header.
  const Case cases[] = {
      {"long line", "{\"a\":\"" + big + "\"}\n{\"id\":2}\n"},
      {"announced length", "Content-Length: 108\r\n\r\n{\"a\":\"" + big + "\"}Content-Length: 8\r\n\r\n{\"id\":2}"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, c.wire.size()}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      FrameDecoder decoder(32);
      std::vector<std::string> errors;
      std::vector<json> messages;
      for (std::size_t at = 0; at < c.wire.size(); at += step) {
        decoder.feed(std::string_view(c.wire).substr(at, step));
        for (;;) {
          auto next = decoder.next();
          if (!next) {
            errors.push_back(next.error());
            // Asks again at once after an error, because the next message may already be buffered.
            // This loop ends only if a refusal is reported once and not on every call.
            continue;
          }
          if (!*next) break;
          if (auto* message = std::get_if<json>(&**next)) messages.push_back(*message);
        }
        // What was refused is not held while the rest of it comes.
        EXPECT_LE(decoder.pending(), 40u);
      }
      // Exactly one error per refused message, even when its remaining bytes come in many more
      // feeds.
      EXPECT_EQ(errors, std::vector<std::string>{text});
      EXPECT_EQ(messages, (std::vector<json>{json{{"id", 2}}}));
    }
  }
}

// A reply too deep to read still says whose it is, so its caller can fail
// at once instead of waiting out its limit.
TEST(FrameDecoder, ReportsUnreadableMessagesWithTheirId) {
  // 1000 nested arrays, closed properly, so the text is valid JSON and only its depth makes it
  // unreadable.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Four messages: a line whose id stands after the deep value; a framed body of 12 bytes that
  // breaks off after "a": but has its id complete; a readable line; and an array, which is valid
  // JSON but no object and so has no id to report. That gives the ids 7, 8 and -1, with 9 as the
  // one readable message.
  const std::string wire = "{\"jsonrpc\":\"2.0\",\"result\":" + deep + ",\"id\":7}\n" +
                           "Content-Length: 12\r\n\r\n{\"id\":8,\"a\":" + "{\"id\":9}\n" + "[1,2]\n";
  for (const std::size_t step : {std::size_t{1}, wire.size()}) {
    SCOPED_TRACE(step);
    const auto decoded = decode_all(wire, step);
    const std::vector<json> readable{json{{"id", 9}}};
    EXPECT_EQ(decoded.messages, readable);
    const std::vector<std::int64_t> ids{7, 8, -1};
    EXPECT_EQ(decoded.unreadable_ids, ids);
  }
}

TEST(TopLevelId, FindsTheOuterIdWithoutParsingTheRest) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> id;
  };
  // An inner id under 100000 levels of braces. A scan that recursed once per level could exhaust
  // the stack, and one that ignored depth would answer 5.
  const std::string deep = std::string(100000, '{') + "\"id\":5" + std::string(100000, '}');
  // Braces and escaped quotes inside strings must not count as structure, as in the cases for -12
  // and 7. Only a whole-number id of the outermost object is taken: a string, a fraction or an id
  // inside an array gives none. In {"id":3 nothing follows the digit, so the number might go on
  // and is not trusted.
  const Case cases[] = {
      {R"({"id":3,"result":{}})", 3},
      {R"(  {"jsonrpc":"2.0", "result":{"id":4,"s":"}\",{"}, "id" : -12 })", -12},
      {R"({"result":[{"id":1}],"id":2})", 2},
      {R"({"a":"x\"id\":6","id":7})", 7},
      {R"({"result":)" + deep + R"(,"id":11})", 11},
      {R"({"result":)" + deep, std::nullopt},
      {R"({"id":"3"})", std::nullopt},
      {R"({"id":3.5})", std::nullopt},
      {R"({"id":3)", std::nullopt},
      {R"({"result":{}})", std::nullopt},
      {R"([{"id":3}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, as some of the texts are over 200000 long.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(top_level_id(c.text), c.id);
  }
}

// There are three outcomes: an empty optional means the message is not for this waiter, a value is
// its reply, and an error means its reply came but could not be read.
TEST(TakeReply, SortsMessagesForTheAwaitedId) {
  const json mine = json::parse(R"({"id":4,"result":{}})");
  using Taken = std::optional<tl::expected<json, std::string>>;
  EXPECT_EQ(take_reply(mine, 4), Taken(mine));
  EXPECT_EQ(take_reply(json::parse(R"({"id":3,"result":{}})"), 4), std::nullopt);
  // The id matches, but a "method" member makes this a request from the server, whose ids are
  // chosen apart from ours.
  EXPECT_EQ(take_reply(json::parse(R"({"id":4,"method":"ping"})"), 4), std::nullopt);
  EXPECT_EQ(take_reply(UnreadableMessage{3, "too deep"}, 4), std::nullopt);
  // Without an id the message cannot be tied to a request, so the waiter goes on waiting.
  EXPECT_EQ(take_reply(UnreadableMessage{std::nullopt, "too deep"}, 4), std::nullopt);
  const auto failed = take_reply(UnreadableMessage{4, "nesting deeper than 128 levels"}, 4);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, tl::make_unexpected(std::string(
                         "MCP server sent a reply that cannot be read: nesting deeper than 128 levels")));
}

// The id must be an integer: "3" is not converted and 3.5 is not cut down to 3. A message with a
// "method" is no reply, even under the awaited id.
TEST(IsReplyTo, MatchesIntegerIdsOfRepliesOnly) {
  EXPECT_TRUE(is_reply_to(json::parse(R"({"id":3,"result":{}})"), 3));
  EXPECT_FALSE(is_reply_to(json::parse(R"({"id":"3","result":{}})"), 3));
  EXPECT_FALSE(is_reply_to(json::parse(R"({"id":3.5,"result":{}})"), 3));
  EXPECT_FALSE(is_reply_to(json::parse(R"({"id":2,"result":{}})"), 3));
  EXPECT_FALSE(is_reply_to(json::parse(R"({"id":3,"method":"roots/list"})"), 3));
  EXPECT_FALSE(is_reply_to(json::parse(R"({"method":"notifications/message"})"), 3));
}

TEST(ParseSseJsonrpcResponse, FindsTheEventWithTheAwaitedId) {
  const std::string reply2 = R"({"jsonrpc":"2.0","id":2,"result":{}})";
  struct Case {
    const char* name;
    std::string body;
    std::int64_t id;
    std::optional<json> expected;
  };
  // The data lines of one event are joined before parsing, so neither half of the split case needs
  // to be valid JSON. The end of the body closes an event as a blank line does. Events that are
  // bad JSON or lack the awaited id are passed over, and the search goes on.
  const Case cases[] = {
      {"event with id 2", "event: message\ndata: " + reply2 + "\n\n", 2, json::parse(reply2)},
      {"other id", "event: message\ndata: " + reply2 + "\n\n", 3, std::nullopt},
      {"split over two data lines", "data: {\"id\":2,\ndata:\"result\":1}\n\n", 2, json::parse(R"({"id":2,"result":1})")},
      {"no space after data:", "data:" + reply2 + "\n\n", 2, json::parse(reply2)},
      {"no final blank line", "data: " + reply2, 2, json::parse(reply2)},
      {"comment ignored", ":keep-alive\ndata: " + reply2 + "\r\n\r\n", 2, json::parse(reply2)},
      {"notification first", "data: {\"method\":\"x\"}\n\ndata: " + reply2 + "\n\n", 2, json::parse(reply2)},
      {"string id never matches", "data: {\"id\":\"2\",\"result\":{}}\n\n", 2, std::nullopt},
      {"bad JSON skipped", "data: {x\n\ndata: " + reply2 + "\n\n", 2, json::parse(reply2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sse_jsonrpc_response(c.body, c.id), c.expected);
  }
}

TEST(ParseToolsList, SkipsToolsWithoutAName) {
  // Of four entries two survive: one has no name, and one has the number 7 as its name. A missing
  // description becomes an empty string and a missing schema an empty object.
  const auto tools = parse_tools_list("srv", json::parse(R"({"result":{"tools":[{"name":"a"},{"description":"no name"},
      {"name":"b","description":"B","inputSchema":{"type":"object"}},{"name":7}]}})"));
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (McpToolDef{"mcp__srv__a", "a", "", json::object()}));
  EXPECT_EQ(tools[1], (McpToolDef{"mcp__srv__b", "b", "B", json{{"type", "object"}}}));
  // An error reply, or a "tools" member that is not an array, gives an empty list and not a
  // failure.
  EXPECT_TRUE(parse_tools_list("srv", json::parse(R"({"error":{"code":-32601,"message":"x"}})")).empty());
  EXPECT_TRUE(parse_tools_list("srv", json::parse(R"({"result":{"tools":{}}})")).empty());
}

TEST(ExtractMcpResult, JoinsTextsAndReportsFailures) {
  using Outcome = tl::expected<std::string, std::string>;
  struct Case {
    const char* name;
    const char* reply;
    Outcome expected;
  };
  // Texts are joined with a line feed. A result without a content array is returned as its JSON
  // text, but an empty array gives an empty string. Failures come in two ways: an "error" member,
  // passed on as JSON text, and isError true, which turns the joined texts into the error. An
  // empty reply counts as an empty success.
  const Case cases[] = {
      {"texts joined, image left out",
       R"({"result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"..."},{"type":"text","text":"b"}]}})",
       std::string("a\nb")},
      {"no content array", R"({"result":{"value":1}})", std::string(R"({"value":1})")},
      {"empty content", R"({"result":{"content":[]}})", std::string()},
      {"error member", R"({"error":{"code":1,"message":"x"}})", tl::make_unexpected(std::string(R"({"code":1,"message":"x"})"))},
      {"nothing", "{}", std::string()},
      {"isError true is a failure",
       R"({"result":{"content":[{"type":"text","text":"failed"},{"type":"text","text":"why"}],"isError":true}})",
       tl::make_unexpected(std::string("failed\nwhy"))},
      {"isError false", R"({"result":{"content":[{"type":"text","text":"ok"}],"isError":false}})", std::string("ok")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_mcp_result(json::parse(c.reply)), c.expected);
  }
}

}  // namespace
}  // namespace runtime::mcp_bridge
