/*
 * Drives the MCP client over real HTTP against a FakeHttpServer and checks both ends: the
 * connections, results and diagnostics the client produces, and the requests the server recorded.
 * Most tests bootstrap a single server called "remote" and then look at server.seen() by position.
 * A normal handshake is three requests, initialize, notifications/initialized and tools/list, so
 * the first tool call is at index 3. It also uses ids 1 and 2, the notification having none, so
 * the first tool call has id 3.
 */
#include "mcp/http_transport.hpp"

#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "loopback_server.hpp"
#include "mcp/bootstrap.hpp"
#include "fake_http_server.hpp"
#include "mcp_test_support.hpp"

namespace runtime::mcp_bridge {
namespace {

using mcp_test::Answer;
using mcp_test::CapturedFile;
using mcp_test::FakeHttpServer;
using mcp_test::kTools;
using mcp_test::reply;
using mcp_test::standard_server;
using nlohmann::json;

// Builds a map with the one server "remote", which is why tool names here start with
// `mcp__remote__` and diagnostics name `remote`.
McpConfigCollection http_server(const std::string& url, std::map<std::string, std::string> headers = {},
                                std::optional<McpOAuthConfig> oauth = std::nullopt) {
  McpHttpServerConfig config;
  config.url = url;
  config.headers = std::move(headers);
  config.oauth = oauth;
  return {{"remote", {ConfigSource::Project, config}}};
}

// A null registry means that no OAuth provider is offered. Diagnostics go to `err`, which the
// caller reads once the start has returned.
std::vector<McpConnection> bootstrap(const McpConfigCollection& servers, CapturedFile& err,
                                     const mcp_oauth::McpOAuthRegistry* registry = nullptr) {
  BootstrapOptions options;
  options.diagnostics = err.file();
  return bootstrap_mcp_servers_with_oauth(servers, registry, options);
}

// One handshake covers both reply formats: initialize is answered as an event stream with a
// notification ahead of the reply, tools/list as plain JSON.
TEST(HttpBootstrap, ConnectsThroughAnEventStreamAndPlainJson) {
  FakeHttpServer server(standard_server());
  CapturedFile err;
  auto connections = bootstrap(http_server(server.url()), err);
  ASSERT_EQ(connections.size(), 1u);
  const auto& c = connections[0];
  EXPECT_EQ(c.http_url, server.url());
  // With no configured headers the connection holds just the client's own Content-Type.
  EXPECT_EQ(c.http_headers, (std::map<std::string, std::string>{{"Content-Type", "application/json"}}));
  ASSERT_EQ(c.tools.size(), 1u);
  EXPECT_EQ(c.tools[0].qualified_name, "mcp__remote__echo");
  EXPECT_EQ(err.text(), "");

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "initialize");
  EXPECT_EQ(seen[0].body, serialize_message(initialize_message(1, kClientVersion)));
  EXPECT_EQ(seen[0].accept, "application/json, text/event-stream");
  EXPECT_EQ(seen[1].method, "notifications/initialized");
  // Only the HTTP client's own default, if any.
  EXPECT_NE(seen[1].accept, "application/json, text/event-stream");
  EXPECT_EQ(seen[2].method, "tools/list");
  EXPECT_EQ(seen[2].accept, "application/json, text/event-stream");
  // A server that keeps no sessions gets none back, only the version.
  EXPECT_EQ(seen[0].session_id, std::nullopt);
  // The version is agreed in the initialize reply, so the initialize request itself cannot carry
  // the header.
  EXPECT_EQ(seen[0].protocol_version, std::nullopt);
  EXPECT_EQ(seen[2].session_id, std::nullopt);
  EXPECT_EQ(seen[2].protocol_version, "2024-11-05");
}

// A server that assigns a session at initialize refuses every later
// request without it, as the reference servers do.
TEST(HttpBootstrap, SendsTheSessionAndVersionOnEveryLaterRequest) {
  const std::string session = "c49e246e-dbfc-4878-93d2";
  FakeHttpServer server([&session](const std::string& method, const json& message) -> Answer {
    if (method == "initialize") {
      // This version differs from the 2024-11-05 of standard_server, so finding it in later
      // requests proves that it was taken from this reply.
      return {200, "application/json", reply(message["id"], json{{"protocolVersion", "2025-03-26"}}),
              {{"Mcp-Session-Id", session}}};
    }
    // Every method but initialize goes to a standard script, built afresh for each request and
    // called at once with the same arguments.
    return standard_server([](const json& call) {
      return Answer{200, "application/json",
                    reply(call["id"], json::parse(R"({"content":[{"type":"text","text":"called"}]})"))};
    })(method, message);
  });
  CapturedFile err;
  auto connections = bootstrap(http_server(server.url()), err);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  EXPECT_EQ(connections[0].http_session_id, session);
  EXPECT_EQ(connections[0].http_protocol_version, "2025-03-26");
  EXPECT_EQ(call_tool(connections[0], "echo", json::object()), std::string("called"));
  EXPECT_EQ(call_tool(connections[0], "echo", json::object()), std::string("called"));
  const auto seen = server.seen();
  // Three handshake requests and two calls: neither call starts a new handshake while the session
  // is good.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].session_id, std::nullopt);
  // Starts at 1 because initialize, at index 0, is sent before there is a session. The
  // notification at index 1 must carry both headers too.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].method);
    EXPECT_EQ(seen[i].session_id, session);
    EXPECT_EQ(seen[i].protocol_version, "2025-03-26");
  }
  // Ids go on counting from the handshake's 1 and 2, so each call has its own.
  EXPECT_EQ(json::parse(seen[3].body)["id"], 3);
  EXPECT_EQ(json::parse(seen[4].body)["id"], 4);
}

// A server that restarted no longer knows the session and answers 404; the
// call starts a new session and is sent once more.
TEST(HttpCallTool, ASessionTheServerForgotIsRenewedAndTheCallSentAgain) {
  // The script needs the server's records but is built before the server exists, so it goes
  // through this pointer, which is set before the first request is sent. The test changes the
  // variables below only between calls, when no request is under way.
  FakeHttpServer* self = nullptr;
  int sessions = 0;
  std::string current;
  bool refuse_initialize = false;
  FakeHttpServer server([&](const std::string& method, const json& message) -> Answer {
    if (method == "initialize" && refuse_initialize) return {503, "text/plain", "busy"};
    if (method == "initialize") {
      // Each initialize opens a new session, s1 and then s2, and makes the earlier one unknown.
      current = "s" + std::to_string(++sessions);
      return {200, "application/json", reply(message["id"], json::object()), {{"Mcp-Session-Id", current}}};
    }
    // The server stores a request before it runs the script, so the last record is the request
    // being answered. This relies on the client sending one request at a time.
    if (self->seen().back().session_id != current) return {404, "application/json", "{}"};
    if (method == "tools/call") {
      return {200, "application/json",
              reply(message["id"], json::parse(R"({"content":[{"type":"text","text":"called"}]})"))};
    }
    return standard_server()(method, message);
  });
  self = &server;
  CapturedFile err;
  auto connections = bootstrap(http_server(server.url()), err);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  // No session has this name, so the next call, still sent with s1, gets a 404 as it would after a
  // restart.
  current = "restarted";
  EXPECT_EQ(call_tool(connections[0], "echo", json::object()), std::string("called"));
  EXPECT_EQ(connections[0].http_session_id, "s2");
  EXPECT_EQ(call_tool(connections[0], "echo", json::object()), std::string("called"));
  std::vector<std::string> trail;
  for (const auto& seen : server.seen()) trail.push_back(seen.method + " " + seen.session_id.value_or("-"));
  // The first call appears twice, refused under s1 and repeated under s2, with initialize and its
  // notification in between. The initialize carries no old session id, and the tool list is not
  // fetched again. The last entry is the second call, which uses the renewed session directly.
  EXPECT_EQ(trail, (std::vector<std::string>{"initialize -", "notifications/initialized s1", "tools/list s1",
                                             "tools/call s1", "initialize -", "notifications/initialized s2",
                                             "tools/call s2", "tools/call s2"}));
  // When no new session can be had, the call fails and says both why.
  current = "gone";
  // Now s2 is refused with 404 and the initialize that should replace it with 503. The expected
  // error gives the 404 first, as the call's own failure, then the reason no session could be
  // opened.
  refuse_initialize = true;
  EXPECT_EQ(call_tool(connections[0], "echo", json::object()),
            tl::make_unexpected(std::string(
                "MCP HTTP 404 Not Found: {}; a new session failed: MCP HTTP 503 Service Unavailable: busy")));
}

// The protocol allows only visible ASCII in a session id, and the space in "a b" is outside that
// range. The id is dropped, yet the server still connects and is then used without a session.
TEST(HttpBootstrap, ASessionIdThatCouldForgeHeadersIsNotSentBack) {
  FakeHttpServer server([](const std::string& method, const json& message) -> Answer {
    if (method == "initialize") {
      return {200, "application/json", reply(message["id"], json::object()), {{"Mcp-Session-Id", "a b"}}};
    }
    return standard_server()(method, message);
  });
  CapturedFile err;
  auto connections = bootstrap(http_server(server.url()), err);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].http_session_id, std::nullopt);
  // Index 2 is tools/list, a request that would carry the session if one had been kept.
  EXPECT_EQ(server.seen()[2].session_id, std::nullopt);
}

TEST(HttpBootstrap, AConfiguredContentTypeReplacesTheClientsOwn) {
  FakeHttpServer server(standard_server());
  CapturedFile err;
  // X-Key shows that other configured headers are added, while Content-Type takes the place of the
  // client's default.
  auto connections = bootstrap(http_server(server.url(), {{"Content-Type", "application/x"}, {"X-Key", "k"}}), err);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].http_headers,
            (std::map<std::string, std::string>{{"Content-Type", "application/x"}, {"X-Key", "k"}}));
  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  // One Content-Type line only: servers refuse a request with two.
  EXPECT_EQ(seen[0].content_types, (std::vector<std::string>{"application/x"}));
}

// Each script gives the same answer to every method, so the start fails at initialize. `line` is
// compared as a prefix, because after "JSON parse failed: " comes the JSON library's own wording.
TEST(HttpBootstrap, NamesServersThatDoNotStartAndWhy) {
  struct Case {
    const char* name;
    FakeHttpServer::Script script;
    std::string line;
  };
  // In the last case the 404 makes the client try the URL as an event-stream server. The fake has
  // a POST route and no other, so that attempt ends in a 404 as well, and both reasons are
  // reported on one line.
  const Case cases[] = {
      {"401 on initialize", [](const std::string&, const json&) { return Answer{401, "application/json", "{}"}; },
       "[mcp] remote: MCP HTTP 401 Unauthorized: {}\n"},
      {"event stream without the initialize reply",
       [](const std::string&, const json&) {
         // The reply has id 2 while initialize was sent with id 1, so the client must pass it over
         // and finds nothing else in the stream.
         return Answer{200, "text/event-stream", "data: " + reply(2, json::object()) + "\n\n"};
       },
       "[mcp] remote: MCP SSE stream contained no response for id 1\n"},
      {"initialize reply not JSON",
       [](const std::string&, const json&) { return Answer{200, "text/html", "<html></html>"}; },
       "[mcp] remote: MCP HTTP JSON parse failed: "},
      {"neither transport",
       [](const std::string&, const json&) { return Answer{404, "text/plain", "Cannot POST /mcp"}; },
       "[mcp] remote: MCP HTTP 404 Not Found: Cannot POST /mcp; as an event-stream server: MCP SSE HTTP 404 Not Found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server(c.script);
    CapturedFile err;
    EXPECT_TRUE(bootstrap(http_server(server.url()), err).empty());
    const auto text = err.text();
    EXPECT_EQ(text.substr(0, c.line.size()), c.line);
    // Exactly one newline means one line per failed server, which the prefix comparison alone
    // would not show.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

// A failed tools/list does not undo the handshake: the server stays connected with an empty tool
// list.
TEST(HttpBootstrap, AToolListErrorConnectsWithoutToolsAndSaysWhy) {
  FakeHttpServer server([](const std::string& method, const json& message) -> Answer {
    if (method == "tools/list") {
      // Status 500 comes with a JSON-RPC error in the body. The diagnostic must show that error
      // object, which says more than the status would.
      return {500, "application/json", R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"x"}})"};
    }
    return standard_server()(method, message);
  });
  CapturedFile err;
  auto connections = bootstrap(http_server(server.url()), err);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].tools.empty());
  EXPECT_EQ(err.text(),
            "[mcp] remote: the server offers no tools (tools/list failed: {\"code\":-32601,\"message\":\"x\"})\n");
}

TEST(HttpBootstrap, AnUnreachableServerIsNamed) {
  CapturedFile err;
  // Nothing is expected to listen on loopback port 1, so the connection is refused at once and no
  // time limit is involved.
  EXPECT_TRUE(bootstrap(http_server("http://127.0.0.1:1/mcp"), err).empty());
  // Just the prefix is compared, as the rest is the HTTP client's description of the failure.
  EXPECT_EQ(err.text().rfind("[mcp] remote: MCP HTTP request failed: ", 0), 0u) << err.text();
}

// An OAuth provider that accepts any server and gives the answer it was built with, credentials or
// an error, so a test picks the outcome without a login flow.
class StaticProvider : public mcp_oauth::McpOAuthProvider {
 public:
  explicit StaticProvider(tl::expected<mcp_oauth::McpOAuthCredentials, mcp_oauth::McpOAuthError> answer)
      : answer_(std::move(answer)) {}
  bool handles(const std::string&, const McpOAuthConfig&) const override { return true; }
  tl::expected<mcp_oauth::McpOAuthCredentials, mcp_oauth::McpOAuthError> credentials(
      const std::string&, const McpOAuthConfig&) const override {
    return answer_;
  }

 private:
  tl::expected<mcp_oauth::McpOAuthCredentials, mcp_oauth::McpOAuthError> answer_;
};

// Two runs share one registry. Without a configured Authorization the provider's token is sent as
// `Bearer tok`; with one, the configured `Basic x` replaces it.
TEST(HttpBootstrap, OAuthHeadersComeFirstAndConfiguredHeadersWin) {
  mcp_oauth::McpOAuthRegistry registry;
  registry.providers.push_back(std::make_shared<StaticProvider>(mcp_oauth::McpOAuthCredentials{"tok", {}}));
  {
    FakeHttpServer server(standard_server());
    CapturedFile err;
    // The provider is asked about a server's OAuth config, so the server has to carry one, even if
    // it is a default one.
    auto connections = bootstrap(http_server(server.url(), {}, McpOAuthConfig{}), err, &registry);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(server.seen()[0].authorization, "Bearer tok");
  }
  {
    FakeHttpServer server(standard_server());
    CapturedFile err;
    auto connections =
        bootstrap(http_server(server.url(), {{"Authorization", "Basic x"}}, McpOAuthConfig{}), err, &registry);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(server.seen()[0].authorization, "Basic x");
  }
}

TEST(HttpBootstrap, AnOAuthFailureLeavesTheServerOutWithItsReason) {
  mcp_oauth::McpOAuthRegistry registry;
  registry.providers.push_back(std::make_shared<StaticProvider>(tl::make_unexpected(
      mcp_oauth::McpOAuthError{mcp_oauth::McpOAuthError::Kind::UserAuthRequired, "log in first"})));
  FakeHttpServer server(standard_server());
  CapturedFile err;
  EXPECT_TRUE(bootstrap(http_server(server.url(), {}, McpOAuthConfig{}), err, &registry).empty());
  // This line has the prefix `[mcp-http]` instead of `[mcp]`, and as the whole text is compared,
  // no second line may follow for the same server.
  EXPECT_EQ(err.text(), "[mcp-http] OAuth resolve failed for remote: user auth required: log in first\n");
  // Credentials are resolved before any traffic: the server must not see even an initialize.
  EXPECT_TRUE(server.seen().empty());
}

// Each case scripts the answer to one tools/call and gives the result expected from call_tool,
// where an error is the unexpected side. Replies meant to match use id 3, the first id after the
// handshake.
TEST(HttpCallTool, TurnsRepliesIntoResults) {
  using Outcome = tl::expected<std::string, std::string>;
  const std::string text_result = R"({"content":[{"type":"text","text":"hello"}]})";
  struct Case {
    const char* name;
    Answer answer;
    Outcome expected;
  };
  // The mixed-case row shows that the content type is matched without regard to case or
  // parameters, and that events without an id or with id 2 are skipped. In the last row the HTTP
  // exchange succeeds, but isError turns the tool's text into the error, with no prefix.
  const Case cases[] = {
      {"json reply", {200, "application/json; charset=utf-8", reply(3, json::parse(text_result))}, std::string("hello")},
      {"event stream, mixed-case type",
       {200, "Text/Event-Stream; charset=utf-8",
        "data: {\"method\":\"x\"}\n\ndata: " + reply(2, json::object()) + "\n\ndata: " +
            reply(3, json::parse(text_result)) + "\n\n"},
       std::string("hello")},
      {"status 500", {500, "text/plain", "boom"}, tl::make_unexpected(std::string("MCP HTTP 500 Internal Server Error: boom"))},
      {"event stream without the reply",
       {200, "text/event-stream", "data: " + reply(2, json::object()) + "\n\n"},
       tl::make_unexpected(std::string("MCP SSE stream contained no response for id 3"))},
      {"tool reports failure",
       {200, "application/json", reply(3, json::parse(R"({"content":[{"type":"text","text":"nope"}],"isError":true})"))},
       tl::make_unexpected(std::string("nope"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` may be captured by reference because the table outlives the server made in this
    // iteration.
    FakeHttpServer server(standard_server([&c](const json&) { return c.answer; }));
    CapturedFile err;
    auto connections = bootstrap(http_server(server.url(), {{"X-Key", "k"}}), err);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(call_tool(connections[0], "echo", json{{"text", "hi"}}), c.expected);
    const auto seen = server.seen();
    // Three handshake requests and one call: a status 500 or a missing reply is reported at once,
    // without sending the call again.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].body, serialize_message(tool_call_message(3, "echo", json{{"text", "hi"}})));
    EXPECT_EQ(seen[3].accept, "application/json, text/event-stream");
  }
}

// Status 200 is not enough: a body that is not an event stream is parsed as JSON whatever its
// content type, so a web page becomes a parse error.
TEST(HttpCallTool, AnHtmlPageIsAParseFailure) {
  FakeHttpServer server(standard_server([](const json&) { return Answer{200, "text/html", "<html>hi</html>"}; }));
  CapturedFile err;
  auto connections = bootstrap(http_server(server.url()), err);
  ASSERT_EQ(connections.size(), 1u);
  const auto result = call_tool(connections[0], "echo", json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("MCP HTTP JSON parse failed: ", 0), 0u) << result.error();
}

TEST(HttpCallTool, AServerThatWentAwayFailsTheRequest) {
  // The connection is filled in by hand, with no bootstrap, because a server that cannot be
  // reached would never get through the handshake. The name and URL are enough for call_tool to
  // try the request and return the failure as an error.
  McpConnection connection;
  connection.server_name = "gone";
  connection.http_url = "http://127.0.0.1:1/mcp";
  const auto result = call_tool(connection, "echo", json::object());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("MCP HTTP request failed: ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace runtime::mcp_bridge
