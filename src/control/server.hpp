#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "control/children.hpp"
#include "control/connection.hpp"
#include "support/fd.hpp"

// The control socket: a Unix stream socket in the control home, private to
// its owner, through which other processes of the user list and load the
// stored sessions and start engine children. Every connection is served on
// a thread of its own.
namespace control_socket {

struct ServerOptions {
  /// The folder of the socket and the token file (see `runtime::control_home`).
  std::filesystem::path home;
  /// The session database; the user's default one when absent.
  std::optional<std::filesystem::path> store_path;
  ExecutablePath executable;
  /// Where "[control-socket] " lines go.
  std::FILE* diagnostics = stderr;
  std::size_t max_line_bytes = kMaxRequestLine;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

class Server {
 public:
  /// Makes the token, opens the store, announces the endpoint and the token
  /// file on the diagnostics, and binds the socket with mode 0600 (the file
  /// of an earlier server at that place is replaced). Fails with the failing
  /// step's text; the store's as "session store: <reason>", a thread for
  /// the engine children that cannot be had as "engine children: <reason>".
  static tl::expected<std::unique_ptr<Server>, std::string> start(ServerOptions options);

  /// Stops accepting, ends every connection, waits for their threads, and
  /// kills and reaps the children still running. The socket and token
  /// files stay.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Accepts connections until `stop` (success) or until accepting fails
  /// for good (the system's reason). A shortage of descriptors, memory or
  /// threads is waited out: the server pauses accepting and tries again.
  tl::expected<void, std::string> serve();
  /// Makes `serve` return; safe from any thread.
  void stop();

  const std::string& token() const { return context_.token; }
  const std::filesystem::path& endpoint() const { return endpoint_; }
  /// Engine children started and not yet reaped.
  std::size_t running_children() { return children_->running(); }

 private:
  struct Connection {
    support::UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Server(ServerOptions options, ConnectionContext context, std::filesystem::path endpoint, support::UniqueFd listener,
         support::UniqueFd wake_read, support::UniqueFd wake_write, std::unique_ptr<ChildKeeper> children);
  void open_connection(support::UniqueFd fd);
  // Waits `pause` unless `stop` comes first; true when it did.
  bool stop_requested_within(std::chrono::milliseconds pause);
  void join_finished();

  ServerOptions options_;
  ConnectionContext context_;
  std::filesystem::path endpoint_;
  support::UniqueFd listener_;
  support::UniqueFd wake_read_;
  support::UniqueFd wake_write_;
  std::unique_ptr<ChildKeeper> children_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Connection>> connections_;
};

/// The control-socket mode: starts a server and serves without end. Returns
/// only the text of what ended it.
std::string run(ServerOptions options);

}  // namespace control_socket
