#pragma once

// The pinned reference MCP servers (tests/mcp/npm), installed once into the
// build tree by tests/mcp/npm/install.sh. A test that needs them calls
// `mcp_reference_servers()` and skips only when npm could not reach its
// registry.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "npm_packages.hpp"

namespace testing_support {

struct McpReferenceServers {
  /// Where package.json, node_modules and the SDK-based test server are.
  std::filesystem::path dir;
  /// Set when npm had no network: the reason to skip.
  std::optional<std::string> skip;
  /// Set when the install failed otherwise: the reason to fail.
  std::optional<std::string> failure;

  std::filesystem::path everything() const {
    return dir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  }
  std::filesystem::path filesystem() const {
    return dir / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  }
  std::filesystem::path http_server() const { return dir / "http_server.mjs"; }
};

/// Installs the servers (once per build tree; later calls cost a stamp
/// check) and says where they are.
inline McpReferenceServers mcp_reference_servers(const std::string& install_script, const std::string& dest) {
  static const McpReferenceServers servers = [&] {
    auto installed = install_npm_packages(install_script, dest, std::nullopt, "the reference MCP servers");
    return McpReferenceServers{installed.dir, installed.skip, installed.failure};
  }();
  return servers;
}

}  // namespace testing_support

/// Skips the test when npm had no network, fails it on any other install
/// failure.
#define REQUIRE_MCP_REFERENCE_SERVERS(servers)       \
  do {                                               \
    if ((servers).skip) GTEST_SKIP() << *(servers).skip; \
    ASSERT_FALSE((servers).failure) << *(servers).failure; \
  } while (0)
