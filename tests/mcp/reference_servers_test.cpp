// The client against the reference MCP servers of the protocol's own
// project: the everything and filesystem servers over stdio, the
// everything server on both of its HTTP transports, and a stateless
// streamable-HTTP server built on the reference SDK that answers with
// server-sent events.

#include <fstream>

#include <gtest/gtest.h>

#include "mcp/bootstrap.hpp"
#include "mcp_reference_servers.hpp"
#include "poll.hpp"
#include "mcp_test_support.hpp"
#include "support/http_client.hpp"

namespace runtime::mcp_bridge {
namespace {

using mcp_test::CapturedFile;
using nlohmann::json;

testing_support::McpReferenceServers servers() {
  return testing_support::mcp_reference_servers(MCP_NPM_INSTALL, MCP_NPM_DIR);
}

std::vector<McpConnection> start(const std::string& name, McpServerConfig config, CapturedFile& err) {
  BootstrapOptions options;
  options.diagnostics = err.file();
  return bootstrap_mcp_servers({{name, {ConfigSource::Project, std::move(config)}}}, options);
}

const McpToolDef* find_tool(const McpConnection& c, const std::string& qualified) {
  for (const auto& tool : c.tools) {
    if (tool.qualified_name == qualified) return &tool;
  }
  return nullptr;
}

TEST(ReferenceServers, EverythingEchoesOverStdio) {
  const auto s = servers();
  REQUIRE_MCP_REFERENCE_SERVERS(s);
  CapturedFile err;
  auto connections = start("everything", McpStdioServerConfig{"node", {s.everything().string(), "stdio"}, {}}, err);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  const auto* echo = find_tool(connections[0], "mcp__everything__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->input_schema["properties"]["message"]["type"], "string");
  // The server sends a notification before its first reply; each call must
  // still find its own reply.
  for (const char* message : {"hello", "again", "h\xC3\xA9llo"}) {
    EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", message}}), "Echo: " + std::string(message));
  }
  const auto bad = call_tool(connections[0], "no_such_tool", json::object());
  EXPECT_FALSE(bad);
  EXPECT_EQ(err.text(), "");
}

TEST(ReferenceServers, FilesystemReadsInsideItsRootAndReportsFailures) {
  const auto s = servers();
  REQUIRE_MCP_REFERENCE_SERVERS(s);
  mcp_test::TempDir root;
  const auto root_path = std::filesystem::canonical(root.path());
  std::ofstream(root_path / "note.txt") << "alpha beta\n";
  CapturedFile err;
  auto connections = start("fs", McpStdioServerConfig{"node", {s.filesystem().string(), root_path.string()}, {}}, err);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  ASSERT_NE(find_tool(connections[0], "mcp__fs__read_text_file"), nullptr);
  EXPECT_EQ(call_tool(connections[0], "read_text_file", json{{"path", (root_path / "note.txt").string()}}),
            "alpha beta\n");
  const auto outside = call_tool(connections[0], "read_text_file", json{{"path", "/etc/hostname"}});
  ASSERT_FALSE(outside) << *outside;
  EXPECT_NE(outside.error().find("Access denied"), std::string::npos) << outside.error();
}

TEST(ReferenceServers, StreamableHttpServerAnswersWithEvents) {
  const auto s = servers();
  REQUIRE_MCP_REFERENCE_SERVERS(s);
  support::Command command{{"node", s.http_server().string()}, s.dir, {}};
  auto child = support::Child::spawn(command, support::ChildInput::null);
  ASSERT_TRUE(child) << child.error().message;
  // Its first line is the port it took; node can take long to get there
  // on a loaded machine.
  std::string port;
  std::string err_text;
  const bool have_port = testing_support::poll_until([&] {
    auto got = child->read_some(std::chrono::milliseconds(200));
    if (!got) {
      err_text += got.error().message;
      return true;
    }
    port += got->out;
    err_text += got->err;
    return port.find('\n') != std::string::npos || got->out_closed;
  });
  ASSERT_TRUE(have_port) << "no port line within " << testing_support::kPollLimit.count() << " s; out: " << port
                         << "; err: " << err_text;
  ASSERT_NE(port.find('\n'), std::string::npos) << "out: " << port << "; err: " << err_text;
  port = port.substr(0, port.find('\n'));
  ASSERT_FALSE(port.empty());
  const std::string url = "http://127.0.0.1:" + port + "/mcp";

  // The server does answer with an event stream, so the client's reading
  // of one is what is tested below.
  support::HttpRequest probe;
  probe.method = "POST";
  probe.url = url;
  probe.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  probe.body = serialize_message(tools_list_message(2));
  auto probed = support::send(probe);
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ(probed->header("Content-Type"), "text/event-stream");

  CapturedFile err;
  McpHttpServerConfig config;
  config.url = url;
  auto connections = start("sdk-http", config, err);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  ASSERT_EQ(connections[0].tools.size(), 2u);
  EXPECT_EQ(connections[0].tools[0].qualified_name, "mcp__sdk-http__add");
  EXPECT_EQ(call_tool(connections[0], "add", json{{"a", 2}, {"b", 3}}), "5");
  EXPECT_EQ(call_tool(connections[0], "fail", json::object()), tl::make_unexpected(std::string("it failed")));
  EXPECT_EQ(err.text(), "");
}

std::vector<std::string> qualified_names(const McpConnection& c) {
  std::vector<std::string> names;
  for (const auto& tool : c.tools) names.push_back(tool.qualified_name);
  return names;
}

// The server assigns a session at initialize and refuses any later request
// that does not carry it back.
TEST(ReferenceServers, EverythingEchoesOverStreamableHttp) {
  const auto s = servers();
  REQUIRE_MCP_REFERENCE_SERVERS(s);
  testing_support::EverythingOverHttp server(s, "streamableHttp");
  ASSERT_TRUE(server.ready());
  CapturedFile err;
  McpHttpServerConfig config;
  config.url = server.url("/mcp");
  auto connections = start("everything", config, err);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  EXPECT_TRUE(connections[0].http_session_id);
  ASSERT_NE(find_tool(connections[0], "mcp__everything__echo"), nullptr)
      << testing::PrintToString(qualified_names(connections[0]));
  EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", "over http"}}), "Echo: over http");
  EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", "again"}}), "Echo: again");
  // A restarted server knows no session: the client starts a new one.
  const auto first_session = connections[0].http_session_id;
  server.restart();
  EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", "after restart"}}), "Echo: after restart");
  EXPECT_NE(connections[0].http_session_id, first_session);
  EXPECT_EQ(err.text(), "");
}

// The older transport: replies come on the event stream the client holds
// open, whichever of the two remote kinds the server is configured as.
TEST(ReferenceServers, EverythingEchoesOverTheOlderEventStreamTransport) {
  const auto s = servers();
  REQUIRE_MCP_REFERENCE_SERVERS(s);
  testing_support::EverythingOverHttp server(s, "sse");
  ASSERT_TRUE(server.ready());
  for (const bool as_sse : {true, false}) {
    SCOPED_TRACE(as_sse ? "configured as sse" : "configured as http");
    CapturedFile err;
    McpServerConfig config;
    if (as_sse) {
      McpSseServerConfig sse;
      sse.url = server.url("/sse");
      config = sse;
    } else {
      McpHttpServerConfig http;
      http.url = server.url("/sse");
      config = http;
    }
    auto connections = start("everything", config, err);
    ASSERT_EQ(connections.size(), 1u) << err.text();
    ASSERT_TRUE(connections[0].sse);
    ASSERT_NE(find_tool(connections[0], "mcp__everything__echo"), nullptr)
        << testing::PrintToString(qualified_names(connections[0]));
    EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", "over sse"}}), "Echo: over sse");
    EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", "h\xC3\xA9"}}), "Echo: h\xC3\xA9");
    EXPECT_FALSE(call_tool(connections[0], "no_such_tool", json::object()));
    EXPECT_EQ(err.text(), "");
  }
}

// The session of the older transport lives as long as its stream: once a
// restarted server has ended it, the next call opens a new one.
TEST(ReferenceServers, AnEndedEventStreamIsOpenedAgainForTheNextCall) {
  const auto s = servers();
  REQUIRE_MCP_REFERENCE_SERVERS(s);
  testing_support::EverythingOverHttp server(s, "sse");
  ASSERT_TRUE(server.ready());
  CapturedFile err;
  McpSseServerConfig config;
  config.url = server.url("/sse");
  auto connections = start("everything", config, err);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", "before"}}), "Echo: before");
  const auto first = connections[0].sse;
  server.restart();
  // The old stream's end is seen within the reader's next read.
  ASSERT_TRUE(testing_support::poll_until([&] { return first->closed(); }));
  EXPECT_EQ(call_tool(connections[0], "echo", json{{"message", "after"}}), "Echo: after");
  EXPECT_NE(connections[0].sse, first);
}

}  // namespace
}  // namespace runtime::mcp_bridge
