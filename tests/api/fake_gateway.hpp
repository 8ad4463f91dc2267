#pragma once

// Loopback stand-ins for the model gateway and its token endpoint: an HTTP
// server that answers from a script and records what it was sent, a
// listener that never answers, and a private configuration home. The server
// itself lives in fake_gateway.cpp, so only the tests that write their own
// replies parse the HTTP library's header.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace api_test {

using Clock = std::chrono::steady_clock;
using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

struct Received {
  std::string method;
  std::string path;
  /// Names in lower case (HTTP header names ignore case).
  std::multimap<std::string, std::string> headers;
  std::string body;
  Clock::time_point at;
  int remote_port = 0;  // the client's end: equal ports, one connection

  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;
};

/// A JSON (or any) body with `status` and extra headers.
Reply reply_with(int status, std::string body, std::multimap<std::string, std::string> headers = {},
                 std::string content_type = "application/json");

/// Streams `wire` as text/event-stream in slices of `slice` bytes; with
/// `cut`, drops the connection after the last slice instead of ending the
/// body properly.
Reply sse_reply(std::string wire, std::size_t slice, bool cut = false,
                std::multimap<std::string, std::string> headers = {});

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::string url(const std::string& path = "") const;

  /// Queues replies, used one per request in order; once they run out every
  /// request gets a 599 so a test sees the extra call.
  void queue(Reply reply);

  std::vector<Received> received() const;

  /// Set by the destructor; long-running replies poll it.
  const std::atomic<bool>& stopping() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

/// A TCP listener that completes connections in the kernel but never reads
/// or answers: a gateway gone silent.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// A private configuration home (and HOME) with no credential variables set,
/// restored when the test ends.
class IsolatedHome {
 public:
  IsolatedHome() {
    env.set("HOME", dir_.path().string()).set("TARVIK_CONFIG_HOME", home().string()).set("TARVIK_SECRET_KEY", "k");
    for (const char* name :
         {"USERPROFILE", "TARVIK_API_KEY", "TARVIK_AUTH_TOKEN", "TARVIK_BASE_URL", "ARDENT_BASE_URL"}) {
      env.unset(name);
    }
  }
  std::filesystem::path home() const { return dir_.path() / "tarvik-home"; }
  std::filesystem::path credentials() const { return home() / "credentials.json"; }

  testing_support::EnvScope env;

 private:
  support::TempDir dir_ = support::TempDir::create("api-test").value();
};

}  // namespace api_test
