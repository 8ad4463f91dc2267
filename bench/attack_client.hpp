#pragma once

// The plain-socket clients the server benches attack with: connections from
// a chosen loopback address, requests written whole, answers read by their
// Content-Length, and the percentiles of what they timed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench::client {

// An address to connect from, or to.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

inline Address v4(std::uint32_t host_order) {
  Address out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(host_order);
  out.length = sizeof(sockaddr_in);
  return out;
}

inline Address v4(const std::string& text) {
  in_addr parsed{};
  ::inet_pton(AF_INET, text.c_str(), &parsed);
  return v4(ntohl(parsed.s_addr));
}

inline Address v6(const std::string& text) {
  Address out;
  auto* in = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text.c_str(), &in->sin6_addr);
  out.length = sizeof(sockaddr_in6);
  return out;
}

inline Address with_port(Address address, int port) {
  if (address.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  return address;
}

// The server on this machine's IPv4 loopback.
inline Address loopback(int port) { return with_port(v4(INADDR_LOOPBACK), port); }

// How a connection is made. Zero leaves the system's own.
struct Dial {
  int receive_buffer = 0;   // bytes: a small one backs what is left unread up to the server
  int send_timeout_s = 0;   // also bounds the connect: one the server never accepts gives up
  int receive_timeout_s = 0;
  bool no_delay = false;
};

// A connection from `from` (none: the kernel's choice) to `to`; -1 when
// none.
inline int connect_from(const Address* from, const Address& to, const Dial& dial = {}) {
  const int fd = ::socket(to.storage.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (dial.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &dial.receive_buffer, sizeof(dial.receive_buffer));
  }
  if (dial.send_timeout_s > 0) {
    timeval timeout{dial.send_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  if (dial.receive_timeout_s > 0) {
    timeval timeout{dial.receive_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  if ((from && ::bind(fd, reinterpret_cast<const sockaddr*>(&from->storage), from->length) != 0) ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length) != 0) {
    ::close(fd);
    return -1;
  }
  if (dial.no_delay) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  }
  return fd;
}

// To the server on loopback `port` from the IPv4 loopback address `from`
// (empty: the kernel's choice).
inline int connect_from(int port, const std::string& from, const Dial& dial = {}) {
  if (from.empty()) return connect_from(nullptr, loopback(port), dial);
  const Address source = v4(from);
  return connect_from(&source, loopback(port), dial);
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Status and body of the next answer on `fd`, read whole by its
// Content-Length; status 0 when the connection ended first. What came past
// the answer stays in `seen`.
inline std::pair<int, std::string> read_answer(int fd, std::string& seen) {
  char buffer[16384];
  for (;;) {
    const auto end = seen.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = seen.find("Content-Length: ");
      const std::size_t length =
          at == std::string::npos || at > end ? 0 : std::strtoul(seen.c_str() + at + 16, nullptr, 10);
      if (seen.size() >= end + 4 + length) {
        std::pair<int, std::string> out{std::atoi(seen.c_str() + 9), seen.substr(end + 4, length)};
        seen.erase(0, end + 4 + length);
        return out;
      }
    }
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return {0, std::string()};
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

inline std::pair<int, std::string> read_answer(int fd) {
  std::string seen;
  return read_answer(fd, seen);
}

// A request's text: `bearer` when given, and a JSON body when given (or
// always for a POST).
inline std::string http_request(std::string_view method, const std::string& path, const std::string& bearer = "",
                                const std::string& body = "") {
  std::string out = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!bearer.empty()) out += "Authorization: Bearer " + bearer + "\r\n";
  if (!body.empty() || method == "POST") {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

// A request on a fresh connection, read until the server closes it (the
// request asks it to): its status (0 when none came), its time and the time
// of its answer's first byte.
struct Probe {
  int status = 0;
  double ms = 0;
  double first_byte_ms = 0;
};

inline Probe probe(const Address* from, const Address& server, const std::string& request, const Dial& dial) {
  using Clock = std::chrono::steady_clock;
  Probe out;
  const auto start = Clock::now();
  const int fd = connect_from(from, server, dial);
  if (fd >= 0) {
    std::string reply;
    if (send_all(fd, request)) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
        if (reply.empty()) out.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        reply.append(buffer, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    if (reply.size() >= 12 && reply.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(reply.c_str() + 9);
  }
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return out;
}

// The value below which a share `p` (0 to 1) of `values` lies; -1 when
// there are none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace bench::client
