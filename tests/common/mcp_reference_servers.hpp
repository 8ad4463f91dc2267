#pragma once

// The pinned reference MCP servers (tests/mcp/npm), installed once into the
// build tree by tests/mcp/npm/install.sh. A test that needs them calls
// `mcp_reference_servers()` and skips only when npm could not reach its
// registry.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.hpp"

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
    McpReferenceServers s;
    s.dir = dest;
    support::RunOptions options;
    options.deadline = std::chrono::minutes(5);
    auto run = support::run_process(support::Command{{"bash", install_script, dest}, std::nullopt, {}}, options);
    if (!run) {
      s.failure = run.error().message;
    } else if (run->exit_code == 3) {
      s.skip = "npm could not reach its registry to install the reference MCP servers: " + run->err;
    } else if (run->exit_code != 0) {
      s.failure = "installing the reference MCP servers failed (" + support::exit_status_text(*run) + "): " + run->err;
    }
    return s;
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
