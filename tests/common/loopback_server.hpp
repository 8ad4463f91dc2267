#pragma once

#include <memory>
#include <string>
#include <vector>

// The server lives in loopback_server.cpp, so only the tests that add their
// own routes parse the HTTP library's header.
namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace testing_support {

/// An HTTP server on an ephemeral 127.0.0.1 port, standing in for the web
/// and the hosted services. Routes are added with `server()` before
/// `start()`; the server stops when the object ends.
class LoopbackServer {
 public:
  LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  httplib::Server& server();

  void start();

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  /// Every request so far, whatever route answered it. Routing runs before
  /// the body is read, so recorded requests have no body.
  std::vector<httplib::Request> requests();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace testing_support
