#pragma once

// The pinned reference MCP servers (tests/mcp/npm), installed once into the
// build tree by tests/mcp/npm/install.sh. A test that needs them calls
// `mcp_reference_servers()` and skips only when npm could not reach its
// registry.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "npm_packages.hpp"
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
    auto installed = install_npm_packages(install_script, dest, std::nullopt, "the reference MCP servers");
    return McpReferenceServers{installed.dir, installed.skip, installed.failure};
  }();
  return servers;
}

/// A loopback port nothing listens on right now; a server is told to take it.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// The everything server on one of its HTTP transports ("streamableHttp",
/// or "sse" for the older one) on a free loopback port, stopped with the
/// object.
class EverythingOverHttp {
 public:
  EverythingOverHttp(const McpReferenceServers& s, const std::string& transport)
      : servers_(s), transport_(transport), port_(free_port()) {
    start();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  /// Stops the server and starts a new one on the same port: every session
  /// of the old one is gone.
  void restart() {
    child_.reset();
    start();
  }

 private:
  void start() {
    support::Command command{{"node", servers_.everything().string(), transport_}, servers_.dir, {}};
    command.env.set["PORT"] = std::to_string(port_);
    // Nobody reads its log lines: a full pipe would stall it.
    auto child = support::Child::spawn(command, support::ChildInput::null, support::ChildErrors::null,
                                       support::ChildStdout::null);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts_connections(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  McpReferenceServers servers_;
  std::string transport_;
  int port_;
  std::optional<support::Child> child_;
};

}  // namespace testing_support

/// Skips the test when npm had no network, fails it on any other install
/// failure.
#define REQUIRE_MCP_REFERENCE_SERVERS(servers)       \
  do {                                               \
    if ((servers).skip) GTEST_SKIP() << *(servers).skip; \
    ASSERT_FALSE((servers).failure) << *(servers).failure; \
  } while (0)
