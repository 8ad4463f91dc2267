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

#include <gtest/gtest.h>

#include "npm_packages.hpp"
#include "poll.hpp"
#include "support/files.hpp"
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

/// A port nothing holds right now on any address; a server is told to take
/// it. The reference servers listen on every address, IPv6 and IPv4 (a
/// server whose port is taken says it listens and exits 0), so the port is
/// probed the same way: one free on loopback alone may be another
/// connection's on another address.
inline int free_port() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (fd >= 0) {
    const int both = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    auto& any = reinterpret_cast<sockaddr_in6&>(addr);
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    len = sizeof any;
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto& any = reinterpret_cast<sockaddr_in&>(addr);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof any;
  }
  int port = 0;
  const int reuse = 1;  // as a listening server sets it
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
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
/// object. A server that never listens fails the test with its exit status
/// and its log; `ready()` says whether a test can go on.
class EverythingOverHttp {
 public:
  EverythingOverHttp(const McpReferenceServers& s, const std::string& transport)
      : servers_(s), transport_(transport) {
    auto dir = support::make_private_temp_dir("everything-http");
    if (!dir) {
      ADD_FAILURE() << dir.error().message;
      return;
    }
    log_dir_ = *dir;
    // The port is free when picked but not held: another test may take it
    // before node binds it, and then the server exits at once. A new port
    // is tried then; only a server that never listens at all fails.
    for (int attempt = 0; attempt < kAttempts && !ready_; ++attempt) {
      port_ = free_port();
      ready_ = start(attempt + 1 == kAttempts);
    }
  }

  ~EverythingOverHttp() {
    child_.reset();
    std::error_code ec;
    if (!log_dir_.empty()) std::filesystem::remove_all(log_dir_, ec);
  }

  EverythingOverHttp(const EverythingOverHttp&) = delete;
  EverythingOverHttp& operator=(const EverythingOverHttp&) = delete;

  bool ready() const { return ready_; }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  /// Stops the server and starts a new one on the same port: every session
  /// of the old one is gone. The port may still be held a moment after the
  /// old server ends, so a new one that finds it taken is started again.
  void restart() {
    child_.reset();
    ready_ = false;
    for (int attempt = 0; attempt < kAttempts && !ready_; ++attempt) ready_ = start(attempt + 1 == kAttempts);
  }

 private:
  /// Starts the server on `port_` and waits until it accepts connections.
  /// A server that exits first is reported only when `last_try`; one that
  /// runs without listening is always reported.
  bool start(bool last_try) {
    const auto log = log_dir_ / "server.log";
    // Its log goes to a file nobody reads until something goes wrong: a
    // pipe nobody drains would stall it once full.
    support::Command command{{"sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1", "node",
                              servers_.everything().string(), transport_},
                             servers_.dir,
                             {}};
    command.env.set["PORT"] = std::to_string(port_);
    command.env.set["LOG"] = log.string();
    auto child = support::Child::spawn(command, support::ChildInput::null, support::ChildErrors::null,
                                       support::ChildStdout::null);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return false;
    }
    child_.emplace(std::move(*child));
    const bool settled = poll_until([&] { return accepts_connections(port_) || child_->exited(); });
    if (settled && !child_->exited()) return true;
    const auto text = support::read_file(log);
    const std::string said = text && *text ? **text : "(no log)";
    if (!settled) {
      ADD_FAILURE() << "the everything server (" << transport_ << ") still accepts nothing on port " << port_
                    << " after " << kPollLimit.count() << " s; its log:\n"
                    << said;
      return false;
    }
    const auto status = child_->wait();
    child_.reset();
    if (last_try) {
      ADD_FAILURE() << "the everything server (" << transport_ << ") on port " << port_ << " exited before it listened ("
                    << (status.signal ? "signal " + std::to_string(*status.signal)
                                      : "status " + std::to_string(status.code.value_or(-1)))
                    << "); its log:\n"
                    << said;
    }
    return false;
  }

  static constexpr int kAttempts = 5;

  McpReferenceServers servers_;
  std::string transport_;
  std::filesystem::path log_dir_;
  int port_ = 0;
  bool ready_ = false;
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
