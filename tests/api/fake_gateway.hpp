#pragma once

// Loopback stand-ins for the model gateway and its token endpoint: an
// httplib server that answers from a script and records what it was sent, a
// listener that never answers, and a private configuration home.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "env_scope.hpp"
#include "support/files.hpp"

namespace api_test {

using Clock = std::chrono::steady_clock;
using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

struct Received {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  Clock::time_point at;
  int remote_port = 0;  // the client's end: equal ports, one connection

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
  }
};

/// A JSON (or any) body with `status` and extra headers.
inline Reply reply_with(int status, std::string body, std::multimap<std::string, std::string> headers = {},
                        std::string content_type = "application/json") {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(body, content_type);
  };
}

class FakeGateway {
 public:
  FakeGateway() {
    server_.set_tcp_nodelay(true);
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeGateway() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  /// Queues replies, used one per request in order; once they run out every
  /// request gets a 599 so a test sees the extra call.
  void queue(Reply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  /// Set by the destructor; long-running replies poll it.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.path, req.headers, req.body, Clock::now(), req.remote_port});
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    if (reply) {
      reply(req, res);
    } else {
      res.status = 599;
      res.set_content("no scripted reply", "text/plain");
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Received> received_;
};

/// Streams `wire` as text/event-stream in slices of `slice` bytes; with
/// `cut`, drops the connection after the last slice instead of ending the
/// body properly.
inline Reply sse_reply(std::string wire, std::size_t slice, bool cut = false,
                       std::multimap<std::string, std::string> headers = {}) {
  return [=](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_chunked_content_provider("text/event-stream", [=](std::size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < wire.size(); i += slice) {
        if (!sink.write(wire.data() + i, std::min(slice, wire.size() - i))) return false;
      }
      if (cut) return false;  // no terminating chunk: the body breaks off
      sink.done();
      return true;
    });
  };
}

/// A TCP listener that completes connections in the kernel but never reads
/// or answers: a gateway gone silent.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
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
