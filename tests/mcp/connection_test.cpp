#include "mcp/connection.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "mcp/bootstrap.hpp"
#include "mcp_test_support.hpp"

namespace runtime::mcp_bridge {
namespace {

using mcp_test::CapturedFile;
using mcp_test::fake_server;
using mcp_test::TempDir;
using nlohmann::json;
using std::chrono::milliseconds;

// Far above what a loaded machine needs to start a Python server and get an
// answer: a test about a limit sets that limit itself, on a peer whose start
// it does not have to cover.
McpTimeouts ample_timeouts() {
  McpTimeouts t;
  t.handshake = milliseconds{60'000};
  t.call = milliseconds{60'000};
  return t;
}

tl::expected<McpConnection, std::string> connect(const ScopedMcpServerConfig& config, const McpTimeouts& timeouts,
                                                 std::FILE* err) {
  return connect_stdio(mcp_client::McpClientBootstrap::from_scoped_config("srv", config), timeouts, err);
}

TEST(ConnectStdio, SendsOneMessagePerLineAndListsTheTools) {
  TempDir dir;
  const auto record = dir.path() / "wire";
  CapturedFile err;
  auto connection = connect(fake_server({"--record", record.string()}), ample_timeouts(), err.file());
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->server_name, "srv");
  EXPECT_EQ(connection->tool_prefix, "mcp__srv__");
  std::vector<std::string> names;
  for (const auto& tool : connection->tools) names.push_back(tool.qualified_name);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__srv__echo", "mcp__srv__fail", "mcp__srv__mixed"}));
  EXPECT_EQ(connection->tools[0].description, "Echoes text");
  EXPECT_EQ(connection->tools[2].input_schema, json::object());

  ASSERT_TRUE(call_tool(*connection, "echo", json{{"text", "hi"}}));
  EXPECT_EQ(mcp_test::read_file(record),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"tarvik-cli","version":"1.0.89"},"protocolVersion":"2024-11-05"}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"
            "\n"
            R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})"
            "\n");
  EXPECT_EQ(err.text(), "");
}

TEST(CallTool, ReadsEitherFramingAndSkipsWhatIsNotTheReply) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"line replies", {}},
      {"content-length replies", {"--framing", "content-length"}},
      {"notification, other id and a server request first", {"--notify-first"}},
      {"the same with content-length", {"--notify-first", "--framing", "content-length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile err;
    auto connection = connect(fake_server(c.options), ample_timeouts(), err.file());
    ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ(connection->tools.size(), 3u);
    // Several calls in a row: each must find its own reply, so bytes read
    // past one message must be kept for the next.
    for (const char* text : {"one", "two", "three"}) {
      EXPECT_EQ(call_tool(*connection, "echo", json{{"text", text}}), std::string(text));
    }
    EXPECT_EQ(call_tool(*connection, "mixed", json::object()), std::string("a\nb"));
  }
}

TEST(CallTool, AToolThatSaysItFailedIsAnError) {
  CapturedFile err;
  auto connection = connect(fake_server({}), ample_timeouts(), err.file());
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(call_tool(*connection, "fail", json::object()), tl::make_unexpected(std::string("disk full\ntry later")));
}

TEST(CallTool, ASilentServerFailsWithinTheLimit) {
  CapturedFile err;
  auto timeouts = ample_timeouts();
  timeouts.call = milliseconds{300};
  auto connection = connect(fake_server({"--silent-on-call"}), timeouts, err.file());
  ASSERT_TRUE(connection) << connection.error();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_tool(*connection, "echo", json::object()),
            tl::make_unexpected(std::string("No response from MCP server within 300 ms")));
  // Not the minute an ample limit would wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, ample_timeouts().call / 2);
}

// Each call has an id of its own: the late reply to a call that gave up
// waiting reaches the next call's reader first and must be passed over.
TEST(CallTool, ALateReplyIsNeverTakenForTheNextCall) {
  CapturedFile err;
  auto timeouts = ample_timeouts();
  timeouts.call = milliseconds{300};
  auto connection = connect(fake_server({"--late-first-call"}), timeouts, err.file());
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(call_tool(*connection, "echo", json{{"text", "FIRST"}}),
            tl::make_unexpected(std::string("No response from MCP server within 300 ms")));
  connection->timeouts.call = ample_timeouts().call;
  EXPECT_EQ(call_tool(*connection, "echo", json{{"text", "SECOND-answer"}}), std::string("SECOND-answer"));
  EXPECT_EQ(call_tool(*connection, "echo", json{{"text", "third"}}), std::string("third"));
}

// A cancelled call stops waiting at once, far inside its own limit, and
// its reply, when it comes, is not taken for the next call's.
TEST(CallTool, ACancelEndsTheWaitAndTheConnectionGoesOn) {
  CapturedFile err;
  auto timeouts = ample_timeouts();
  timeouts.call = milliseconds{60'000};
  auto connection = connect(fake_server({"--late-first-call"}), timeouts, err.file());
  ASSERT_TRUE(connection) << connection.error();
  const auto cancelled = [] { return true; };
  EXPECT_EQ(call_tool(*connection, "echo", json{{"text", "FIRST"}}, cancelled),
            tl::make_unexpected(std::string("MCP tool call cancelled")));
  EXPECT_EQ(call_tool(*connection, "echo", json{{"text", "SECOND-answer"}}), std::string("SECOND-answer"));
}

TEST(CallTool, AReplyTooDeepToReadFailsTheCallAtOnce) {
  CapturedFile err;
  auto timeouts = ample_timeouts();
  timeouts.call = milliseconds{20'000};
  auto connection = connect(fake_server({"--deep-on-call"}), timeouts, err.file());
  ASSERT_TRUE(connection) << connection.error();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call_tool(*connection, "echo", json::object()),
            tl::make_unexpected(
                std::string("MCP server sent a reply that cannot be read: nesting deeper than 128 levels")));
  // Not the call's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, timeouts.call / 2);
}

TEST(CallTool, AServerThatExitsFailsTheCallAndTheNext) {
  CapturedFile err;
  auto connection = connect(fake_server({"--exit-on-call"}), ample_timeouts(), err.file());
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(call_tool(*connection, "echo", json::object()),
            tl::make_unexpected(std::string("No response from MCP server")));
  const auto again = call_tool(*connection, "echo", json::object());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == "Broken pipe (os error 32)" || again.error() == "No response from MCP server")
      << again.error();
}

// One reply past the size limit fails its own call only: the rest of it is
// dropped as it arrives and the same server answers the next call.
TEST(CallTool, AnOversizeReplyIsRefusedAndTheServerStaysUsable) {
  for (const char* framing : {"line", "content-length"}) {
    SCOPED_TRACE(framing);
    TempDir dir;
    CapturedFile err;
    // Writing 20 MiB takes the server tens of seconds on a loaded machine.
    auto timeouts = ample_timeouts();
    // 20 MiB: past the 16 MiB limit, and more than a pipe holds, so the
    // refusal comes while the server is still writing.
    auto connection = connect(fake_server({"--framing", framing, "--huge-first-call", std::to_string(20 << 20),
                                           "--pid-file", (dir.path() / "pids").string()}),
                              timeouts, err.file());
    ASSERT_TRUE(connection) << connection.error();
    const auto pids = mcp_test::read_pids(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 2u);
    const auto shown = [](const tl::expected<std::string, std::string>& outcome) {
      return outcome ? "ok: " + *outcome : "error: " + outcome.error();
    };
    const auto first = call_tool(*connection, "echo", json{{"text", "first"}});
    EXPECT_EQ(first, tl::make_unexpected(std::string("MCP server sent a message larger than the limit of 16777216 bytes")))
        << shown(first);
    for (const char* text : {"second", "third"}) {
      const auto next = call_tool(*connection, "echo", json{{"text", text}});
      EXPECT_EQ(next, std::string(text)) << shown(next);
    }
    EXPECT_EQ(::kill(pids[0], 0), 0) << "the server was stopped";
  }
}

TEST(ConnectStdio, FailuresStopTheServer) {
  TempDir dir;
  const std::string pid_file = (dir.path() / "pids").string();
  // The silent server is a shell with nothing to load, so it has started
  // its grandchild and written the pids long before the short limit; the
  // one that closes is the Python server, with all the time it needs.
  const McpStdioServerConfig silent{
      "sh", {"-c", "sleep 300 & echo \"$$ $!\" > '" + pid_file + "'; exec sleep 300"}, {}};
  struct Case {
    const char* name;
    ScopedMcpServerConfig server;
    milliseconds handshake;
    std::string error;
  };
  const Case cases[] = {
      {"silent", {ConfigSource::User, silent}, milliseconds{1500}, "No response from MCP server within 1500 ms"},
      {"closes after initialize", fake_server({"--close-after-init", "--grandchild", "--pid-file", pid_file}),
       ample_timeouts().handshake, "No response from MCP server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    auto timeouts = ample_timeouts();
    timeouts.handshake = c.handshake;
    CapturedFile err;
    auto connection = connect(c.server, timeouts, err.file());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), c.error);
    const auto pids = mcp_test::read_pids(pid_file);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(mcp_test::process_gone(pids[0]));
    EXPECT_TRUE(mcp_test::process_dead(pids[1]));
  }
}

TEST(ConnectStdio, AMissingProgramFailsWithTheSpawnError) {
  CapturedFile err;
  auto connection = connect({ConfigSource::User, McpStdioServerConfig{"/nonexistent/mcp-server", {}, {}}},
                            ample_timeouts(), err.file());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "spawn /nonexistent/mcp-server: No such file or directory");
  EXPECT_EQ(err.text(), "");
}

TEST(ConnectStdio, TheServerGetsTheConfiguredEnvironment) {
  TempDir dir;
  const auto out = dir.path() / "env";
  // A shell stands in for the server long enough to write what it sees.
  McpStdioServerConfig config{"sh", {"-c", "echo \"$MCP_TEST_VALUE\" > " + out.string()}, {{"MCP_TEST_VALUE", "from config"}}};
  CapturedFile err;
  auto connection = connect({ConfigSource::User, config}, ample_timeouts(), err.file());
  ASSERT_FALSE(connection);
  EXPECT_EQ(mcp_test::read_file(out), "from config\n");
}

TEST(McpConnection, DroppingItKillsAndReapsTheServerGroup) {
  TempDir dir;
  CapturedFile err;
  std::vector<pid_t> pids;
  {
    auto connection = connect(fake_server({"--grandchild", "--pid-file", (dir.path() / "pids").string()}),
                              ample_timeouts(), err.file());
    ASSERT_TRUE(connection) << connection.error();
    pids = mcp_test::read_pids(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 2u);
    ASSERT_EQ(::kill(pids[0], 0), 0);
    ASSERT_EQ(::kill(pids[1], 0), 0);
  }
  // The server was our child: gone means reaped, not a zombie.
  EXPECT_TRUE(mcp_test::process_gone(pids[0]));
  EXPECT_TRUE(mcp_test::process_dead(pids[1]));
}

TEST(BootstrapStdio, NamesAServerThatDidNotAnswerInTime) {
  // The server that answers is up before the start begins, so the short
  // limit is the quiet one's alone.
  mcp_test::FakeHttpServer good(mcp_test::standard_server());
  McpHttpServerConfig remote;
  remote.url = good.url();
  McpConfigCollection servers{{"quiet", fake_server({"--silent"})}, {"good", {ConfigSource::Project, remote}}};
  BootstrapOptions options;
  options.timeouts = ample_timeouts();
  options.timeouts.handshake = milliseconds{3000};
  CapturedFile err;
  options.diagnostics = err.file();
  const auto connections = bootstrap_mcp_servers(servers, options);
  ASSERT_EQ(connections.size(), 1u) << err.text();
  EXPECT_EQ(connections[0].server_name, "good");
  EXPECT_EQ(err.text(), "[mcp] quiet: No response from MCP server within 3 s\n");
}

}  // namespace
}  // namespace runtime::mcp_bridge
