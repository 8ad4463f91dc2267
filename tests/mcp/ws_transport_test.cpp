/*
 * Runs the WebSocket client against a scripted server on loopback: the start-up exchange, tool
 * calls and their failures, cancelling, and the checks on headers and URLs. A typical test gives
 * the server a script, bootstraps a connection to it and calls a tool, and the call opens a second
 * socket. The server's thread records headers and messages under a mutex, and the test thread
 * takes copies to check what the client sent. The server's destructor joins that thread, so the
 * client's sockets have to be closed by then.
 */
#include "mcp/ws_transport.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "mcp/bootstrap.hpp"
#include "mcp_test_support.hpp"
#include "poll.hpp"

namespace runtime::mcp_bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using mcp_test::CapturedFile;
using nlohmann::json;
using std::chrono::milliseconds;

using ServerSocket = websocket::stream<tcp::socket>;

// A WebSocket MCP server on loopback. Each connection is served on the
// server's thread: every message read is handed to `script`, which answers
// through the socket as it likes (or not at all). Handshake headers and
// messages are recorded.
class FakeWsServer {
 public:
  using Script = std::function<void(ServerSocket& ws, const json& message)>;

  // Port 0 lets the system pick a free port, which is read back for `url()`. The thread starts in
  // the constructor's body because `serve()` uses members declared after `thread_`, and these must
  // be initialized first.
  explicit FakeWsServer(Script script) : script_(std::move(script)), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the throwaway connection, so the accept that it wakes sees `stopping_`
  // and returns. A thread still inside the message loop gets there only once its client's socket
  // has ended, and the join waits for that.
  ~FakeWsServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // Returns a copy taken under the lock, since the server's thread may append while the test looks
  // at the result.
  std::vector<json> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::string header(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Gives an empty string for a header that was not sent. The lookup is case-sensitive, so the
    // name must be spelled as the client sent it.
    return headers_.count(name) ? headers_[name] : "";
  }
  // The destructor's own connection is not counted, because `stopping_` is checked before the
  // increment.
  int connections() const { return connections_; }
  bool pong_seen() const {
    // Waits, because the pong is noticed only when the server's thread is back in a read, which
    // may be after the client has its answer.
    return testing_support::poll_until([this] { return pong_.load(); });
  }

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      ++connections_;
      ServerSocket ws(std::move(socket));
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> request;
      // The upgrade request is read by hand, not by `accept`, so that its headers can be recorded.
      // The parsed request is then passed to `accept`, as its bytes are no longer on the socket.
      beast::http::read(ws.next_layer(), buffer, request, ec);
      if (ec) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& field : request) headers_[std::string(field.name_string())] = std::string(field.value());
      }
      ws.accept(request, ec);
      if (ec) continue;
      // Beast runs this callback from inside a read, on the server's thread, which is why `pong_`
      // is atomic.
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) pong_ = true;
      });
      while (true) {
        beast::flat_buffer in;
        ws.read(in, ec);
        // A client that closes or drops its socket ends up here, and the outer loop goes on to the
        // next connection.
        if (ec) break;
        const json message = json::parse(beast::buffers_to_string(in.data()));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recorded before the script runs, so a message is visible to the test even when the
          // script never answers it.
          messages_.push_back(message);
        }
        // The scripts write with the throwing overloads. An exception leaving the thread's
        // function would terminate the whole test program, so a failed write or a missing field
        // just ends this connection.
        try {
          script_(ws, message);
        } catch (const std::exception&) {
          break;
        }
      }
    }
  }

  Script script_;
  net::io_context ioc_;
  // Built from `ioc_`, so it has to stay declared after it.
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> pong_{false};
  // Guards `messages_` and `headers_`; the flags and counters shared between the threads are
  // atomics instead.
  std::mutex mutex_;
  std::vector<json> messages_;
  // Kept across connections: a later handshake overwrites headers of the same name and leaves the
  // others.
  std::map<std::string, std::string> headers_;
};

void send_text(ServerSocket& ws, const json& value) {
  // The frame type is a setting of the stream that stays until changed, so it is set for each
  // message.
  ws.text(true);
  ws.write(net::buffer(value.dump()));
}

// The id is copied from the request, as the client matches replies by it. The request must have
// one.
json reply(const json& request, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}};
}

// Answers initialize and tools/list; a call goes to `on_call`.
FakeWsServer::Script standard_server(std::function<void(ServerSocket&, const json&)> on_call) {
  // `on_call` is captured by value because the script outlives this function. Other messages, such
  // as the initialized notification, get no answer.
  return [on_call](ServerSocket& ws, const json& message) {
    const std::string method = message.value("method", "");
    if (method == "initialize") send_text(ws, reply(message, json{{"protocolVersion", "2024-11-05"}}));
    if (method == "tools/list") {
      send_text(ws, reply(message, json::parse(R"({"tools":[{"name":"echo"}]})")));
    }
    if (method == "tools/call") on_call(ws, message);
  };
}

void answer_echo(ServerSocket& ws, const json& message) {
  send_text(ws, reply(message, json{{"content", json::array({{{"type", "text"}, {"text", message["params"]["arguments"]["text"]}}})}}));
}

McpConfigCollection ws_server(const std::string& url, std::map<std::string, std::string> headers = {}) {
  // The key is the server's name, which shows up in tool names such as `mcp__ws__echo` and in the
  // diagnostics.
  return {{"ws", {ConfigSource::Project, McpWebSocketServerConfig{url, std::move(headers), std::nullopt}}}};
}

// Only a server that never answers meets the default limit.
std::vector<McpConnection> bootstrap(const McpConfigCollection& servers, CapturedFile& err,
                                     milliseconds limit = testing_support::kPollLimit) {
  BootstrapOptions options;
  options.diagnostics = err.file();
  options.timeouts.handshake = limit;
  options.timeouts.call = limit;
  return bootstrap_mcp_servers(servers, options);
}

TEST(WebSocketBootstrap, ListsToolsWithTheConfiguredHeaders) {
  FakeWsServer server(standard_server(answer_echo));
  CapturedFile err;
  auto connections = bootstrap(ws_server(server.url(), {{"X-Key", "secret"}}), err);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].ws_url, server.url());
  EXPECT_EQ(connections[0].ws_headers, (std::map<std::string, std::string>{{"X-Key", "secret"}}));
  ASSERT_EQ(connections[0].tools.size(), 1u);
  EXPECT_EQ(connections[0].tools[0].qualified_name, "mcp__ws__echo");
  EXPECT_EQ(server.header("X-Key"), "secret");
  const auto messages = server.messages();
  // One request, one notification and one more request: the ids 1 and 2 belong to the requests
  // alone.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], initialize_message(1, kWebSocketClientVersion));
  EXPECT_EQ(messages[1], initialized_notification());
  EXPECT_EQ(messages[2], tools_list_message(2));
  EXPECT_EQ(err.text(), "");
}

TEST(WebSocketBootstrap, AFailedServerIsNamedWithoutTheReason) {
  CapturedFile err;
  EXPECT_TRUE(bootstrap(ws_server("ws://127.0.0.1:1/mcp"), err).empty());
  EXPECT_EQ(err.text(), "[mcp] WebSocket connection failed for ws\n");
}

TEST(WebSocketBootstrap, ASilentServerIsLeftOutWithinTheLimit) {
  // The WebSocket handshake succeeds and messages are read, so what runs out is the wait for the
  // reply to initialize, not the connect.
  FakeWsServer server([](ServerSocket&, const json&) {});
  CapturedFile err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(bootstrap(ws_server(server.url()), err, milliseconds{300}).empty());
  // Not the default limit's wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, McpTimeouts{}.handshake / 2);
  EXPECT_EQ(err.text(), "[mcp] WebSocket connection failed for ws\n");
}

TEST(WebSocketCallTool, FindsTheReplyAndReportsFailures) {
  using Outcome = tl::expected<std::string, std::string>;
  // `on_call` is the server's answer to tools/call only; start-up is answered normally in each
  // case.
  struct Case {
    const char* name;
    std::function<void(ServerSocket&, const json&)> on_call;
    Outcome expected;
  };
  const Case cases[] = {
      {"plain reply", answer_echo, std::string("hi")},
      {"ping first",
       [](ServerSocket& ws, const json& m) {
         // The client has to read past this control frame to the reply, and its pong is checked
         // after the call.
         ws.ping("p");
         answer_echo(ws, m);
       },
       std::string("hi")},
      {"notification and another id first",
       [](ServerSocket& ws, const json& m) {
         send_text(ws, json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}});
         // Id 1 is what the start-up's initialize carries. Taking this empty result for the tool's
         // would lose the text "hi".
         send_text(ws, json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}});
         answer_echo(ws, m);
       },
       std::string("hi")},
      {"binary reply",
       [](ServerSocket& ws, const json& m) {
         // The same JSON in a binary frame has to be read like a text one.
         ws.binary(true);
         ws.write(net::buffer(reply(m, json{{"content", json::array({{{"type", "text"}, {"text", "bin"}}})}}).dump()));
       },
       std::string("bin")},
      {"tool failed",
       [](ServerSocket& ws, const json& m) {
         send_text(ws, reply(m, json::parse(R"({"content":[{"type":"text","text":"bad"}],"isError":true})")));
       },
       tl::make_unexpected(std::string("bad"))},
      {"closed instead", [](ServerSocket& ws, const json&) { ws.close(websocket::close_reason(websocket::close_code::normal, "bye")); },
       tl::make_unexpected(std::string("WebSocket closed: code 1000, reason \"bye\""))},
      {"not JSON",
       [](ServerSocket& ws, const json&) {
         ws.text(true);
         // No JSON value starts with `h`, so parsing stops at the first character: column 1, last
         // read 'h'.
         ws.write(net::buffer(std::string("hello")));
       },
       tl::make_unexpected(std::string(
           "WebSocket JSON parse failed: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
           "while parsing value - invalid literal; last read: 'h'"))},
      {"never answers", [](ServerSocket&, const json&) {},
       tl::make_unexpected(std::string("WebSocket read failed: no reply within 500 ms"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps the connection count and the pong flag from carrying
    // over.
    FakeWsServer server(standard_server(c.on_call));
    CapturedFile err;
    auto connections = bootstrap(ws_server(server.url()), err);
    ASSERT_EQ(connections.size(), 1u);
    // A short limit only where it is met: a loaded machine can hold an
    // answer that long.
    connections[0].timeouts.call =
        std::string(c.name) == "never answers" ? milliseconds{500} : milliseconds{testing_support::kPollLimit};
    const auto outcome = call_tool(connections[0], "echo", json{{"text", "hi"}});
    EXPECT_EQ(outcome, c.expected) << (outcome ? "ok: " + *outcome : "error: " + outcome.error());
    if (std::string(c.name) == "ping first") {
      EXPECT_TRUE(server.pong_seen());
    }
    // Every call opens a socket of its own and initializes it.
    EXPECT_EQ(server.connections(), 2);
  }
}

// A cancel ends a call over WebSocket wherever it waits, as it does over
// stdio and HTTP, long before the call's own time limit.
TEST(WebSocketCallTool, ACancelEndsTheCallWhereverItWaits) {
  struct Case {
    const char* name;
    // Whether the server answers the initialize of the call's own socket.
    bool handshake_answered;
    // The messages the server has taken when the cancel comes.
    std::size_t cancel_after;
  };
  const Case cases[] = {
      // The start-up's initialize, initialized and tools/list, then the
      // call's own initialize, initialized and tools/call.
      {"waiting for the reply", true, 6},
      {"waiting for the handshake", false, 4},
      {"cancelled before it starts", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tells the two handshakes apart. The first initialize is the start-up's and is always
    // answered, since without it there would be no connection to call on; the second is the call's
    // own.
    std::atomic<int> initializes{0};
    FakeWsServer server([&](ServerSocket& ws, const json& message) {
      const std::string method = message.value("method", "");
      if (method == "initialize" && (++initializes == 1 || c.handshake_answered)) {
        send_text(ws, reply(message, json{{"protocolVersion", "2024-11-05"}}));
      }
      if (method == "tools/list") send_text(ws, reply(message, json::parse(R"({"tools":[{"name":"echo"}]})")));
      // A call is never answered.
    });
    CapturedFile err;
    auto connections = bootstrap(ws_server(server.url()), err);
    ASSERT_EQ(connections.size(), 1u);
    // Two minutes, so that a call ending within the poll limit can only have been ended by the
    // cancel.
    connections[0].timeouts.call = milliseconds{120000};

    // With `cancel_after` 0 the flag is already set when the call starts, and the wait for
    // messages below is skipped.
    std::atomic<bool> cancelled{c.cancel_after == 0};
    // `std::launch::async` gives the call its own thread, leaving this one free to cancel it. The
    // future is declared after what the lambda refers to, so its destructor waits for the call
    // before those go away.
    auto call = std::async(std::launch::async, [&] {
      return call_tool(connections[0], "echo", json{{"text", "hi"}}, [&] { return cancelled.load(); });
    });
    if (!cancelled) {
      ASSERT_TRUE(testing_support::poll_until([&] { return server.messages().size() >= c.cancel_after; }));
      // An exact count shows that the client has stopped where the case says. For the handshake
      // case that is three start-up messages plus the call's initialize, with nothing sent after
      // it.
      ASSERT_EQ(server.messages().size(), c.cancel_after);
      cancelled = true;
    }
    // Far below the call's own limit.
    ASSERT_EQ(call.wait_for(testing_support::kPollLimit), std::future_status::ready) << "the cancel did not end the call";
    EXPECT_EQ(call.get(), tl::make_unexpected(std::string("MCP tool call cancelled")));
  }
}

TEST(WebSocketCallTool, ABadHeaderValueFailsBeforeAnyTraffic) {
  FakeWsServer server(standard_server(answer_echo));
  // Filled in by hand, since a bootstrap would open a connection and the count of 0 at the end
  // would prove nothing.
  McpConnection connection;
  connection.server_name = "ws";
  connection.ws_url = server.url();
  connection.ws_headers = {{"X-Bad", "a\nb"}};
  EXPECT_EQ(call_tool(connection, "echo", json::object()),
            tl::make_unexpected(std::string("invalid WebSocket header value for `X-Bad`: failed to parse header value")));
  connection.ws_headers = {{"Bad Name", "v"}};
  EXPECT_EQ(call_tool(connection, "echo", json::object()),
            tl::make_unexpected(std::string("invalid WebSocket header name `Bad Name`: invalid HTTP header name")));
  EXPECT_EQ(server.connections(), 0);
}

TEST(OpenWebsocket, RefusesOtherSchemesAndBadUrls) {
  // Nothing needs to listen here: the error names the scheme, so it was refused before a connect
  // could fail.
  auto plain = open_websocket("http://127.0.0.1:1/mcp", {}, milliseconds{1000});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "WebSocket connect failed: URL scheme is not supported: http");
  auto bad = open_websocket("not a url", {}, milliseconds{1000});
  ASSERT_FALSE(bad);
  // `rfind` with position 0 tests for a prefix. The URL parser's own wording after it is left
  // open.
  EXPECT_EQ(bad.error().rfind("invalid WebSocket request `not a url`: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace runtime::mcp_bridge
