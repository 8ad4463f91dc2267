#include "mcp/bootstrap.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(err.text(),
            "[mcp] ManagedProxy transport is not yet supported for proxy\n"
            "[mcp] SDK transport is not yet supported for sdk-one\n");
}

TEST(BootstrapMcpServers, DoesNotMergeServersThatLookAlike) {
  McpConfigCollection servers;
  servers.emplace("my.server", fake_server({}));
  servers.emplace("my server", fake_server({}));
  CapturedFile err;
  BootstrapOptions options;
  options.diagnostics = err.file();
  const auto connections = bootstrap_mcp_servers(servers, options);
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].tools[0].qualified_name, connections[1].tools[0].qualified_name);
  EXPECT_NE(connections[0].child->pid(), connections[1].child->pid());
}

}  // namespace
}  // namespace runtime::mcp_bridge
