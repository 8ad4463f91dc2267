#pragma once

// Raw-socket clients of the server's transport, for tests that act as
// hostile or unusual clients (several client addresses, answers not read,
// bodies held), and a transport with handlers of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "poll.hpp"
#include "server/http.hpp"
#include "server/transport.hpp"

namespace server_test {

inline const std::string kHost = "Host: 127.0.0.1\r\n";

// Connects from `source` (any 127.x.y.z is this host's), so a test can be
// more than one client address.
inline int connect_to(std::uint16_t port, const char* source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Exchange {
  std::string reply;
  bool closed = false;  // the server closed the connection (EOF or reset)
  std::chrono::milliseconds took{0};
};

// Sends `request` (then half-closes when asked) and reads until the server
// closes or five seconds pass in silence.
inline Exchange exchange(std::uint16_t port, const std::string& request, bool half_close = false,
                  const char* source = "127.0.0.1") {
  Exchange out;
  const int fd = connect_to(port, source);
  if (fd < 0) return out;
  const auto started = std::chrono::steady_clock::now();
  (void)send_all(fd, request);
  if (half_close) ::shutdown(fd, SHUT_WR);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      out.reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    out.closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ::close(fd);
  return out;
}

inline int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

inline std::vector<int> statuses_of(const std::string& reply) {
  std::vector<int> out;
  for (std::size_t at = reply.find("HTTP/1.1 "); at != std::string::npos; at = reply.find("HTTP/1.1 ", at + 1)) {
    out.push_back(std::stoi(reply.substr(at + 9, 3)));
  }
  return out;
}


// An answer larger than what the kernel buffers between a server and a
// client that reads nothing (its receive buffer made small): its write
// waits on the client.
inline constexpr std::size_t kBigAnswer = 6 * 1024 * 1024;

// A transport with handlers of its own: "/throw" throws (on a handler
// thread, and on the I/O thread as a cheap request), "/block" waits until
// released, "/big" answers kBigAnswer bytes, "/keyed" is refused 401 from
// its head (its body never read), anything else answers 200 with the size
// of its body.
class OwnTransport {
 public:
  void start(server::TransportLimits limits, server::TransportTimeouts timeouts = {}) {
    transport_ = std::make_unique<server::Transport>(timeouts, limits);
    server::TransportHandlers handlers;
    handlers.handle = [this](server::Request request) {
      if (request.path == "/throw" || request.path == "/cheap-throw") throw std::runtime_error("handler bug");
      if (request.path == "/block") {
        std::unique_lock lock(mu_);
        ++blocked_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
      if (request.path == "/big") return server::text_response(200, std::string(kBigAnswer, 'x'));
      return server::text_response(200, std::to_string(request.body.size()));
    };
    handlers.cheap = [](const server::Request& request) { return request.path == "/cheap-throw"; };
    // A key "tenant-<name>" is one the server issued, of tenant <name>;
    // any other key is refused from the head, as is "/keyed" without one.
    handlers.head = [](const server::Request& request) {
      server::HeadVerdict verdict;
      const auto key = request.header("authorization");
      const std::string_view issued = "Bearer tenant-";
      if (key && key->rfind(issued, 0) == 0) {
        verdict.client = "tenant " + key->substr(issued.size());
      } else if (key || request.path == "/keyed") {
        verdict.answer = server::text_response(401, "no key");
      }
      return verdict;
    };
    auto bound = transport_->listen("127.0.0.1", 0, handlers);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
  }
  void stop_transport() {
    release();
    if (transport_) transport_->stop();
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  void wait_blocked(int count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return blocked_ >= count; });
  }
  // For a condition the test's own actions bring about: one that never
  // comes fails the test at the poll's limit instead of hanging it.
  template <class Condition>
  static void wait_until(Condition condition) {
    if (!comes_true(condition)) ADD_FAILURE() << "a condition the test waits on never came true";
  }
  // For a condition the behaviour under test brings about: false when it
  // hasn't after far longer than a loaded machine needs.
  template <class Condition>
  static bool comes_true(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + testing_support::kPollLimit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::uint16_t port() const { return port_; }

  std::unique_ptr<server::Transport> transport_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

class OwnTransportTest : public ::testing::Test, public OwnTransport {
 protected:
  void TearDown() override { stop_transport(); }
};

// Reads until the server closes; true when it did within the socket's
// receive timeout.
inline bool closed_by_server(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

inline bool still_open(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

inline std::string read_reply(int fd) {
  std::string reply;
  char buffer[4096];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply;
}


// The head of a POST to `path` announcing `declared` bytes of body.
inline std::string body_head(const char* path, std::size_t declared, bool close = false) {
  return std::string("POST ") + path + " HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(declared) +
         (close ? "\r\nConnection: close" : "") + "\r\n\r\n";
}


// A client that asks and reads nothing: its receive buffer is small, so
// the answer's write waits on it. Returns once the answer has begun to
// arrive (the server is writing it), -1 when it didn't.
inline int open_unread(std::uint16_t port, const char* source, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char byte = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || !send_all(fd, request) ||
      ::recv(fd, &byte, 1, MSG_PEEK) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline const std::string kBigRequest = "GET /big HTTP/1.1\r\n" + kHost + "\r\n";

// Whether the rest of a /big answer arrives: its connection was not closed.
inline bool reads_whole_answer(int fd) {
  std::string reply;
  char buffer[65536];
  for (;;) {
    const auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos && reply.size() >= end + 4 + kBigAnswer) return true;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace server_test
