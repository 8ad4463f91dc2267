#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/http.hpp"

// The request-handler threads shared between clients. Taken first come
// first served, one client with dozens of slow requests in flight (large
// writes waiting for the store, large bodies being parsed) holds every
// thread, and another client's small request waits for all of them; taken
// in turn, it waits for at most one of each other client's.
namespace server {

class TenantQueue;

/// Whom a request's handler thread counts against: its client as the server
/// verified it from its head (Request::client), else its address, an IPv6
/// client by its /64 network.
std::string handler_client(const Request& request);

class HandlerTurns {
 public:
  /// Handlers run on `threads` threads (as many as the system gives). Each
  /// client's requests wait in a queue of their own, in the order they
  /// came; the client served longest ago (one never served first) gets the
  /// next free thread, and one client holds at most a quarter of the
  /// threads at once.
  explicit HandlerTurns(std::size_t threads);
  /// Runs what is still queued as threads free up, then joins them.
  ~HandlerTurns();
  HandlerTurns(const HandlerTurns&) = delete;
  HandlerTurns& operator=(const HandlerTurns&) = delete;

  /// Queues `task` behind `client`'s earlier ones; false, dropping it, once
  /// shutting down. Never refused for how many wait: the transport gives a
  /// client at most kWaitingRequestsPerClient waiting at once and parks the
  /// rest on their connections.
  bool submit(std::string client, std::function<void()> task);

  /// The most threads one client holds at once.
  std::size_t share() const;
  std::size_t threads() const;

 private:
  std::unique_ptr<TenantQueue> queue_;
};

}  // namespace server
