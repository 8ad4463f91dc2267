/*
 * Checks what bootstrap_mcp_servers returns together with what it writes about the servers it had
 * trouble with. Each test fills a config map, points options.diagnostics at a CapturedFile, runs
 * the start and then compares both the connections and the whole captured text. A server that
 * cannot be started is absent from the result and has a line in the text; one that starts but ends
 * up without tools stays in the result and has a line too. Comparing the full text also proves
 * that servers which started normally wrote nothing.
 */
#include "mcp/bootstrap.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "mcp_test_support.hpp"

namespace runtime::mcp_bridge {
namespace {

using mcp_test::CapturedFile;
using mcp_test::fake_server;

TEST(BootstrapMcpServers, AnEmptyMapGivesNothingAndSaysNothing) {
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  EXPECT_TRUE(bootstrap_mcp_servers({}, options).empty());
  EXPECT_EQ(err.text(), "");
}

// The servers go in out of order, zeta before alpha, so the order of the result cannot come from
// insertion.
TEST(BootstrapMcpServers, VisitsServersInNameOrderAndRefusesUnsupportedKinds) {
  McpConfigCollection servers;
  servers.emplace("zeta", fake_server({}));
  servers.emplace("alpha", fake_server({}));
  servers.emplace("sdk-one", ScopedMcpServerConfig{ConfigSource::User, McpSdkServerConfig{"inproc"}});
  servers.emplace("proxy", ScopedMcpServerConfig{ConfigSource::User, McpManagedProxyServerConfig{"https://p/x", "id"}});
  servers.emplace("missing", ScopedMcpServerConfig{ConfigSource::User, McpStdioServerConfig{"/nonexistent/x", {}, {}}});
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  const auto connections = bootstrap_mcp_servers(servers, options);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].server_name, "alpha");
  EXPECT_EQ(connections[1].server_name, "zeta");
  EXPECT_EQ(connections[1].tools[0].qualified_name, "mcp__zeta__echo");
  // The failures come in name order as well: missing, proxy, sdk-one. One server's failure does
  // not keep the others from starting.
  EXPECT_EQ(err.text(),
            "[mcp] missing: spawn /nonexistent/x: No such file or directory\n"
            "[mcp] ManagedProxy transport is not yet supported for proxy\n"
            "[mcp] SDK transport is not yet supported for sdk-one\n");
}

// Both servers start, but a model request must never carry two tools of
// one name: the later server's clashing tools are left out, each named.
TEST(BootstrapMcpServers, LeavesOutToolsWhoseNamesAreAlreadyTaken) {
  // Both names normalise to the prefix `mcp__my_server__`. "my.server" is inserted first, but a
  // space sorts before a dot, so "my server" comes first and keeps the tool names.
  McpConfigCollection servers;
  servers.emplace("my.server", fake_server({}));
  servers.emplace("my server", fake_server({}));
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  const auto connections = bootstrap_mcp_servers(servers, options);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].server_name, "my server");
  EXPECT_EQ(connections[0].tools.size(), 3u);
  EXPECT_TRUE(connections[1].tools.empty());
  // Different pids show that the second server has a process of its own, even though all its tools
  // were left out.
  EXPECT_NE(connections[0].child->pid(), connections[1].child->pid());
  EXPECT_EQ(err.text(),
            "[mcp] my.server: tool `echo` left out: `mcp__my_server__echo` is already the name of a tool of my server\n"
            "[mcp] my.server: tool `fail` left out: `mcp__my_server__fail` is already the name of a tool of my server\n"
            "[mcp] my.server: tool `mixed` left out: `mcp__my_server__mixed` is already the name of a tool of my server\n"
            "[mcp] my.server: the server offers no tools\n");
}

// `a.b` and `a b` both become `mcp__srv__a_b`, so the clash check also applies within one server.
// The first one listed stays, and `c` after the clash is still taken.
TEST(BootstrapMcpServers, ToolsOfOneServerThatNormaliseAlikeKeepTheFirst) {
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  const auto connections = bootstrap_mcp_servers({{"srv", fake_server({"--tools", "a.b,a b,c"})}}, options);
  ASSERT_EQ(connections.size(), 1u);
  std::vector<std::string> names;
  for (const auto& tool : connections[0].tools) names.push_back(tool.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.b", "c"}));
  EXPECT_EQ(err.text(), "[mcp] srv: tool `a b` left out: `mcp__srv__a_b` is already the name of a tool of srv\n");
}

// A server with nothing to offer still counts as connected, so callers must not assume that a
// connection has a first tool.
TEST(BootstrapMcpServers, AServerWithoutToolsIsReportedOnce) {
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  const auto connections = bootstrap_mcp_servers({{"empty", fake_server({"--tools", ""})}}, options);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].tools.empty());
  EXPECT_EQ(err.text(), "[mcp] empty: the server offers no tools\n");
}

// Servers start side by side: several that never answer cost one handshake
// time together, and each is named in the map's order. The server that
// answers is up before the start begins, so the limit covers no start of
// its.
TEST(BootstrapMcpServers, SilentServersAreWaitedForTogether) {
  mcp_test::FakeHttpServer good(mcp_test::standard_server());
  McpHttpServerConfig remote;
  remote.url = good.url();
  McpConfigCollection servers;
  for (const char* name : {"quiet-a", "quiet-b", "quiet-c", "quiet-d"}) servers.emplace(name, fake_server({"--silent"}));
  servers.emplace("good", ScopedMcpServerConfig{ConfigSource::Project, remote});
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  // Room for the answering server's handshake on a loaded machine.
  const auto limit = std::chrono::milliseconds{4000};
  options.timeouts.handshake = limit;
  // With a limit of 4000 ms the run must take at least 4000 ms, since the silent servers are
  // waited for in full, and less than 5 * 4000 / 2 = 10000 ms. Four waits in a row would take
  // 16000 ms.
  const auto start = std::chrono::steady_clock::now();
  const auto connections = bootstrap_mcp_servers(servers, options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(connections.size(), 1u) << err.text();
  EXPECT_EQ(connections[0].server_name, "good");
  EXPECT_GE(took, limit);
  // One after another they would take four limits.
  EXPECT_LT(took, 5 * limit / 2);
  EXPECT_EQ(err.text(),
            "[mcp] quiet-a: No response from MCP server within 4 s\n"
            "[mcp] quiet-b: No response from MCP server within 4 s\n"
            "[mcp] quiet-c: No response from MCP server within 4 s\n"
            "[mcp] quiet-d: No response from MCP server within 4 s\n");
}

}  // namespace
}  // namespace runtime::mcp_bridge
