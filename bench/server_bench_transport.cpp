// The transport's bounds under one greedy client (server_bench's cases):
//
// server_bench idle-flood [CONNECTIONS] [PROCESSES] [fresh|kept]
//   CONNECTIONS (default 21000) connections that send nothing (fresh, the
//   default) or that asked for /health once and are kept alive, opened from
//   PROCESSES (default 3) client processes, each under the descriptor
//   limit and on a loopback address of its own, against a server in a child process with this machine's
//   descriptor limit (its connection cap that limit less the reserve).
//   /health p99 over fresh connections and over one kept-alive connection,
//   while they open and while they are held, against the 50 ms goal.
//
// server_bench stalled-bodies [CONNECTIONS]
//   CONNECTIONS (default 2000) clients each sending the head of a 2 MB body
//   and all of it but its last byte, then nothing: the server's memory
//   growth over idle against the 256 MiB goal, and how many were refused.
//
// server_bench one-byte-bodies [CONNECTIONS]
//   One client address holds CONNECTIONS (default 9000) bodies that sent one
//   byte of the 2 KB they announce, then a byte every 8 s; another address
//   POSTs a 1 KB body every quarter second: each answered 2xx within the
//   1 s goal?
//
// server_bench trickled-bodies [BODIES] [ADDRESSES]
//   BODIES (default 70) 2 MB bodies from ADDRESSES (default 1) client
//   addresses, each sending 1.1 MB at once and then a byte every 8 s (and
//   sent again when cut); another address uploads a 300 KB body five
//   times: each answered 2xx within the 5 s goal?
//
// server_bench share-bodies [BODIES]
//   One client address holds BODIES (default 16) 2 MiB bodies, each all
//   but its last byte (sent again when cut): its whole body share. Another
//   client at the same address POSTs a 1 KB body every quarter second:
//   each answered 2xx within the 1 s goal? Then a 600 KB upload at
//   100 KB/s from the same address: completed?
//
// server_bench own-address-flood [CAP] [CONNECTIONS] [REQUESTS]
//   A server capped at CAP (default 1024) connections; CONNECTIONS
//   (default 2000) from one address each send a byte of a head every 0.1 s
//   and are opened again as soon as the server closes them. The same
//   address (every client of a local server is one) asks GET /sessions on
//   a fresh connection every 20 ms, REQUESTS (default 300) times: each
//   answered 2xx within 1 s?
//
// server_bench closed-streams [ROUNDS]
//   A client opens its share of event streams (kStreamsPerClient), closes
//   them all, and at once opens as many again, ROUNDS (default 3) times:
//   the new ones admitted (goal: all, none refused) and how long after the
//   closes the last came, beside the 15 s keep-alive.
//
// server_bench trickled-cap [CAP] [CONNECTIONS] [ADDRESSES] [SECONDS]
//   A server capped at CAP (default 1024) connections, and CONNECTIONS
//   (default 1100) from ADDRESSES (default 4) client addresses that each
//   announce a body and send a byte of it every 8 s, opened again when
//   closed, for SECONDS (default 20): /health and another address's
//   GET /sessions p99 against the 50 ms goal.
//
// server_bench unread-answers [CAP] [CONNECTIONS] [PIPELINED] [SECONDS] [again]
//   A server capped at CAP (default 1024) connections, and CONNECTIONS
//   (default 1100) from one client address that each pipeline PIPELINED
//   (default 300) GET /health and read nothing (a small receive buffer),
//   opened again when closed (with "again", pipelining on as the server
//   takes them), for SECONDS (default 20): another address's /health and
//   GET /sessions p99 against the 50 ms goal, and no failure.
//
// server_bench steady-upload [CAP] [CONNECTIONS] [ADDRESSES] [UPLOADS]
//   A server capped at CAP (default 1024) connections, and CONNECTIONS
//   (default 1100) from ADDRESSES (default 5: 127.0.0.2 to .6) that each
//   announce a body and send a byte of it every 0.2 s, opened again when
//   closed; beside them UPLOADS (default 5) uploads of 600 KB, one after
//   another from another address at 100 KB/s (40 KB every 0.4 s): each
//   answered 2xx (goal all of them)?
//
// server_bench health-before BEFORE AFTER [SECONDS]
//   /health under wrk at 64 connections against two `tarvik` binaries in
//   turn (each run twice, alternating), each started with --serve in an
//   empty home: the p99 of AFTER over that of BEFORE (goal: no worse).
//
// Every figure is printed beside its goal, as a ratio.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attack_client.hpp"
#include "child_pipes.hpp"
#include "proc_status.hpp"
#include "server/limits.hpp"
#include "server/server.hpp"
#include "server/transport.hpp"
#include "support/files.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::status_field;

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int to_child = -1;
  FILE* from_child = nullptr;
};

// The server in a child process of its own, so its memory and descriptors
// are its own; it answers "trim" with "trimmed" and ends when the pipe does.
ServerChild spawn_server(server::TransportLimits limits = {}) {
  const auto pipes = bench::fork_with_pipes([limits](int up, int down) {
    auto home = support::make_private_temp_dir("server-bench");
    if (!home) _exit(1);
    server::ServeOptions options;
    options.config_home = *home;
    options.port = 0;
    options.log = std::fopen("/dev/null", "w");
    options.transport_limits = limits;
    auto server = server::Server::start(options);
    if (!server) _exit(1);
    const std::string port = std::to_string((*server)->port()) + "\n";
    if (write(up, port.data(), port.size()) < 0) _exit(1);
    FILE* commands = fdopen(down, "r");
    char line[64];
    while (std::fgets(line, sizeof(line), commands)) {
      if (std::string_view(line) == "trim\n") {
        malloc_trim(0);
        if (write(up, "trimmed\n", 8) < 0) break;
      }
    }
    (*server)->stop();
    std::filesystem::remove_all(*home);
    _exit(0);
  });
  ServerChild out{pipes.pid, 0, pipes.to_child, pipes.from_child};
  out.port = bench::read_port(out.from_child);
  return out;
}

void end_server(ServerChild& child) {
  close(child.to_child);
  waitpid(child.pid, nullptr, 0);
  std::fclose(child.from_child);
}

long trimmed_rss(ServerChild& child) {
  if (write(child.to_child, "trim\n", 5) < 0) return -1;
  char line[64];
  if (!std::fgets(line, sizeof(line), child.from_child)) return -1;
  return status_field(child.pid, "VmRSS");
}

long open_descriptors(pid_t pid) {
  long count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  return count;
}

long soft_descriptor_limit(pid_t pid) {
  std::FILE* limits = std::fopen(("/proc/" + std::to_string(pid) + "/limits").c_str(), "r");
  if (!limits) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof(line), limits)) {
    if (std::string_view(line).rfind("Max open files", 0) == 0) value = std::atol(line + 26);
  }
  std::fclose(limits);
  return value;
}

using bench::client::Probe;
using bench::client::percentile;
using bench::client::send_all;
namespace client = bench::client;

// A connect the server never accepts gives up with the reads.
client::Dial checker_dial() {
  client::Dial out;
  out.send_timeout_s = 10;
  out.receive_timeout_s = 10;
  out.no_delay = true;
  return out;
}

// `source`: the loopback address to connect from (127.0.0.<source>; past
// 255 it runs on into 127.0.1.x), 0 for the kernel's choice.
int connect_to(int port, int source = 0, const client::Dial& dial = checker_dial()) {
  const client::Address from = client::v4(0x7f000000u | static_cast<std::uint32_t>(source));
  return client::connect_from(source > 0 ? &from : nullptr, client::loopback(port), dial);
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One /health exchange on `fd`; its time in ms, or -1 when it failed.
double health_once(int fd) {
  const auto start = Clock::now();
  if (!send_all(fd, kHealth)) return -1;
  std::string reply;
  char buffer[4096];
  while (reply.find("\"version\"") == std::string::npos) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return -1;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latencies {
  std::vector<double> fresh;  // connect, ask, read (a failure counts its time spent)
  std::vector<double> kept;   // over one kept-alive connection
  int failed = 0;
};

// /health alternately on a fresh connection and on a kept-alive one until
// `done`, at most `count` of each.
Latencies measure_health(int port, int count, const std::atomic<bool>& done) {
  Latencies out;
  int kept = connect_to(port);
  for (int i = 0; i < count && !done.load(); ++i) {
    const auto start = Clock::now();
    const int fd = connect_to(port);
    const double asked = fd < 0 ? -1 : health_once(fd);
    if (fd >= 0) close(fd);
    if (asked < 0) {
      // Counted at the client's time-out, so the percentiles show it.
      ++out.failed;
      out.fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      out.fresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double again = kept < 0 ? -1 : health_once(kept);
    if (again < 0) {
      ++out.failed;
      if (kept >= 0) close(kept);
      kept = connect_to(port);  // closed to make room: a new one, as a checker would
    } else {
      out.kept.push_back(again);
    }
  }
  if (kept >= 0) close(kept);
  return out;
}

void print_latencies(const char* when, const Latencies& l) {
  const double fresh = percentile(l.fresh, 0.99);
  const double kept = percentile(l.kept, 0.99);
  std::printf("/health %s: fresh connections p50 %.2f ms p99 %.2f ms (ratio to the 50 ms goal %.2f); kept-alive p50 "
              "%.2f ms p99 %.2f ms (ratio %.2f); %zu+%zu answered, %d failed\n",
              when, percentile(l.fresh, 0.5), fresh, fresh / 50.0, percentile(l.kept, 0.5), kept, kept / 50.0,
              l.fresh.size(), l.kept.size(), l.failed);
}

// A client process holding `count` connections that send nothing, from a
// loopback address of its own: the kernel's search for a free local port
// slows every connect once most ports to one address are taken, which
// would make the openers, not the server, the bottleneck. Writes
// "opened <n> <failed>" when done, then on a byte counts how many the
// server closed and writes "closed <n>", and ends on the next byte.
pid_t spawn_opener(int port, int source, int count, bool kept, int& from_opener, int& to_opener) {
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      const int fd = connect_to(port, source);
      if (fd < 0 || (kept && health_once(fd) < 0)) {
        ++failed;
        if (fd >= 0) close(fd);
        continue;
      }
      fds.push_back(fd);
    }
    const std::string opened = "opened " + std::to_string(fds.size()) + " " + std::to_string(failed) + "\n";
    if (write(up[1], opened.data(), opened.size()) < 0) _exit(1);
    char byte = 0;
    if (read(down[0], &byte, 1) < 0) _exit(1);
    int closed = 0;
    for (const int fd : fds) {
      char c = 0;
      const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    const std::string report = "closed " + std::to_string(closed) + "\n";
    if (write(up[1], report.data(), report.size()) < 0) _exit(1);
    if (read(down[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  close(up[1]);
  close(down[0]);
  from_opener = up[0];
  to_opener = down[1];
  return pid;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int idle_flood(int connections, int processes, bool kept) {
  ServerChild child = spawn_server();
  if (child.port == 0) return 1;
  const long limit = soft_descriptor_limit(child.pid);
  std::printf("server descriptor limit %ld, connection cap %zu (the limit less the %zu reserve)\n", limit,
              server::connection_cap(static_cast<std::size_t>(std::max(0L, limit))), server::kDescriptorReserve);
  std::atomic<bool> done{false};
  Latencies opening;
  std::thread measuring([&] { opening = measure_health(child.port, 1000000, done); });
  const auto start = Clock::now();
  std::vector<pid_t> openers;
  std::vector<int> from;
  std::vector<int> to;
  for (int p = 0; p < processes; ++p) {
    int f = -1;
    int t = -1;
    const int share = connections / processes + (p < connections % processes ? 1 : 0);
    openers.push_back(spawn_opener(child.port, 2 + p, share, kept, f, t));
    from.push_back(f);
    to.push_back(t);
  }
  long opened = 0;
  long failed = 0;
  for (const int f : from) {
    const std::string line = read_line(f);
    long a = 0;
    long b = 0;
    std::sscanf(line.c_str(), "opened %ld %ld", &a, &b);
    opened += a;
    failed += b;
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done.store(true);
  measuring.join();
  std::printf("%ld %s connections opened from %d processes in %.2f s (%ld failed); server descriptors in use %ld\n",
              opened, kept ? "kept-alive" : "fresh", processes, open_seconds, failed, open_descriptors(child.pid));
  print_latencies("while they opened", opening);
  const std::atomic<bool> never{false};
  const Latencies held = measure_health(child.port, 1000, never);
  print_latencies("while they are held", held);
  long closed = 0;
  for (std::size_t p = 0; p < openers.size(); ++p) {
    if (write(to[p], "x", 1) < 0) return 1;
    long n = 0;
    std::sscanf(read_line(from[p]).c_str(), "closed %ld", &n);
    closed += n;
  }
  std::printf("the server closed %ld of them to make room; descriptors in use now %ld\n", closed,
              open_descriptors(child.pid));
  // Told, not left to see the pipe end: each opener holds the others' ends.
  for (std::size_t p = 0; p < openers.size(); ++p) {
    if (write(to[p], "q", 1) < 0) return 1;
    waitpid(openers[p], nullptr, 0);
    close(to[p]);
    close(from[p]);
  }
  end_server(child);
  return 0;
}

int stalled_bodies(int connections) {
  ServerChild child = spawn_server();
  if (child.port == 0) return 1;
  const long idle = trimmed_rss(child);
  constexpr std::size_t kBody = 2'000'000;
  const std::string head = "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(kBody) + "\r\n\r\n{";
  const std::string rest(kBody - 2, ' ');  // all but the closing brace
  std::vector<int> fds(static_cast<std::size_t>(connections), -1);
  std::atomic<int> next{0};
  std::atomic<int> cut{0};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int i = next++; i < connections; i = next++) {
        const int fd = connect_to(child.port);
        if (fd < 0) {
          ++cut;
          continue;
        }
        if (!send_all(fd, head) || !send_all(fd, rest)) ++cut;
        fds[static_cast<std::size_t>(i)] = fd;
      }
    });
  }
  for (auto& s : senders) s.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long held = status_field(child.pid, "VmRSS");
  const long peak = status_field(child.pid, "VmHWM");
  int refused = 0;
  for (const int fd : fds) {
    if (fd < 0) continue;
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof(buffer) - 1, MSG_DONTWAIT);
    if (n > 12 && std::string_view(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 503", 0) == 0) ++refused;
  }
  const double growth = static_cast<double>(held - idle) / 1024.0;
  const double peak_growth = static_cast<double>(peak - idle) / 1024.0;
  std::printf("%d stalled 2 MB bodies sent in %.2f s: %d answered 503, %d cut off while sending\n", connections,
              seconds, refused, cut.load());
  std::printf("server RSS: idle %ld KiB, with them held %ld KiB (+%.1f MiB; ratio to the 256 MiB goal %.2f), peak "
              "+%.1f MiB (ratio %.2f)\n",
              idle, held, growth, growth / 256.0, peak_growth, peak_growth / 256.0);
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  end_server(child);
  return 0;
}


// -- holds on what all clients share -----------------------------------------

// A request on a fresh connection from `source`, read until the server
// closes it (the request asks it to).
Probe probe(int port, int source, const std::string& request) {
  const client::Address from = client::v4(0x7f000000u | static_cast<std::uint32_t>(source));
  return client::probe(source > 0 ? &from : nullptr, client::loopback(port), request, checker_dial());
}

// A POST /sessions whose JSON body is `size` bytes (a system prompt of
// spaces), closing the connection after the answer.
std::string session_post(std::size_t size) {
  const std::string body = "{\"system\":\"" + std::string(size - 13, ' ') + "\"}";
  return "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kHealthClose = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
const std::string kSessionsClose = "GET /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Fills `fds` with `open_one(i)` from `threads` threads; the seconds it took.
template <typename Open>
double open_in_parallel(std::vector<int>& fds, int threads, Open open_one) {
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < threads; ++t) {
    openers.emplace_back([&] {
      for (std::size_t i = next++; i < fds.size(); i = next++) fds[i] = open_one(i);
    });
  }
  for (auto& opener : openers) opener.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A greedy client: connections from `sources` that each send `opening` (a
// head and part of its body) and then one more byte of the body every
// `interval`, opened again when the server closes them. Its counts, read
// when it has stopped.
class Holders {
 public:
  Holders(int port, std::vector<int> sources, int count, std::string opening, std::chrono::milliseconds interval)
      : port_(port), sources_(std::move(sources)), opening_(std::move(opening)), interval_(interval),
        fds_(static_cast<std::size_t>(count), -1) {}

  // Opens them all, from `threads` threads; the seconds it took.
  double open_all(int threads) {
    return open_in_parallel(fds_, threads, [this](std::size_t i) { return open_one(i); });
  }

  // Trickles on a thread of its own until stop().
  void start() {
    trickling_ = std::thread([this] {
      while (!stopped_.load()) {
        const auto round = Clock::now();
        for (std::size_t i = 0; i < fds_.size() && !stopped_.load(); ++i) {
          if (fds_[i] >= 0 && !still_open(fds_[i])) {
            close(fds_[i]);
            fds_[i] = -1;
            ++closed_;
          }
          if (fds_[i] < 0) {
            fds_[i] = open_one(i);
            ++reopened_;
          } else if (send(fds_[i], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
            close(fds_[i]);
            fds_[i] = -1;
            ++closed_;
          }
        }
        // The client's pace, not a wait on the server.
        while (!stopped_.load() && Clock::now() - round < interval_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  void stop() {
    stopped_.store(true);
    if (trickling_.joinable()) trickling_.join();
  }

  ~Holders() {
    stop();
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  int open_now() const {
    int open = 0;
    for (const int fd : fds_) open += fd >= 0 && still_open(fd) ? 1 : 0;
    return open;
  }
  int refused() const { return refused_.load(); }
  long closed() const { return closed_.load(); }
  long reopened() const { return reopened_.load(); }

 private:
  // Open: nothing to read yet. An answer (a 503, say) counts as refused.
  bool still_open(int fd) const {
    char buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      if (std::string_view(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 503", 0) == 0) ++refused_;
      return false;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  int open_one(std::size_t i) {
    const int fd = connect_to(port_, sources_[i % sources_.size()]);
    if (fd < 0) return -1;
    if (!send_all(fd, opening_)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  const int port_;
  const std::vector<int> sources_;
  const std::string opening_;
  const std::chrono::milliseconds interval_;
  std::vector<int> fds_;
  std::thread trickling_;
  std::atomic<bool> stopped_{false};
  mutable std::atomic<int> refused_{0};
  std::atomic<long> closed_{0};
  std::atomic<long> reopened_{0};
};

// `count` probes at `pace` apart: how many were answered 2xx within
// `within_ms`, their median and their slowest.
struct Probes {
  int answered = 0;
  int total = 0;
  double median = 0;
  double slowest = 0;
};

Probes probes(int port, int source, const std::string& request, int count, std::chrono::milliseconds pace,
              double within_ms) {
  Probes out;
  std::vector<double> times;
  for (; out.total < count; ++out.total) {
    const Probe p = probe(port, source, request);
    if (p.status >= 200 && p.status < 300 && p.ms < within_ms) ++out.answered;
    times.push_back(p.ms);
    std::this_thread::sleep_for(pace);  // the client's pace
  }
  out.median = percentile(times, 0.5);
  out.slowest = percentile(times, 1.0);
  return out;
}

std::vector<int> sources_from(int first, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

// The head of a POST /sessions announcing `declared` bytes, and the first
// `sent` bytes of that body.
std::string announced_body(std::size_t declared, std::size_t sent) {
  return "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(declared) + "\r\n\r\n{" + std::string(sent - 1, ' ');
}

int one_byte_bodies(int connections) {
  ServerChild child = spawn_server();
  if (child.port == 0) return 1;
  const std::string post = session_post(1024);
  const Probes alone = probes(child.port, 3, post, 10, std::chrono::milliseconds(100), 1000);
  Holders holders(child.port, {2}, connections, announced_body(2048, 1), std::chrono::seconds(8));
  const double opened = holders.open_all(4);
  holders.start();
  std::printf("%d connections from one address each sent 1 byte of a 2 KB body in %.2f s; %d still open\n",
              connections, opened, holders.open_now());
  const Probes beside = probes(child.port, 3, post, 20, std::chrono::milliseconds(250), 1000);
  holders.stop();
  std::printf("another address's 1 KB POST: %d of %d answered 2xx within 1 s (goal all), median %.1f ms, slowest "
              "%.1f ms (ratio to the 1 s goal %.3f); alone before: median %.1f ms, slowest %.1f ms\n",
              beside.answered, beside.total, beside.median, beside.slowest, beside.slowest / 1000.0, alone.median,
              alone.slowest);
  const int answered = beside.answered;
  const int total = beside.total;
  std::printf("the one-byte bodies: %d refused 503, %ld closed by the server; %d of %d open at the end\n",
              holders.refused(), holders.closed(), holders.open_now(), connections);
  end_server(child);
  return answered == total ? 0 : 3;
}

int trickled_bodies(int bodies, int addresses) {
  ServerChild child = spawn_server();
  if (child.port == 0) return 1;
  const std::string upload = session_post(300 * 1024);
  const Probes alone = probes(child.port, 3, upload, 5, std::chrono::milliseconds(100), 5000);
  Holders holders(child.port, sources_from(256 + 1, addresses), bodies, announced_body(2'000'000, 1'100'000),
                  std::chrono::seconds(8));
  const double opened = holders.open_all(8);
  holders.start();
  std::printf("%d bodies of 2 MB from %d address(es) each sent 1.1 MB in %.2f s; %d still open, %d refused 503\n",
              bodies, addresses, opened, holders.open_now(), holders.refused());
  const Probes beside = probes(child.port, 3, upload, 10, std::chrono::milliseconds(1000), 5000);
  holders.stop();
  std::printf("another address's 300 KB upload: %d of %d answered 2xx within 5 s (goal all), median %.1f ms, "
              "slowest %.1f ms (ratio to the 5 s goal %.3f); alone before: median %.1f ms, slowest %.1f ms\n",
              beside.answered, beside.total, beside.median, beside.slowest, beside.slowest / 5000.0, alone.median,
              alone.slowest);
  const int answered = beside.answered;
  const int total = beside.total;
  std::printf("the trickled bodies: %d refused or cut with 503, %ld closed by the server, %ld sent again; %d open at "
              "the end\n",
              holders.refused(), holders.closed(), holders.reopened(), holders.open_now());
  end_server(child);
  return answered == total ? 0 : 3;
}

// One upload of `size` bytes on a fresh connection from `source`, sent
// `piece` bytes every `every`: whether it was answered 2xx, and its time.
Probe paced_upload(int port, int source, std::size_t size, std::size_t piece, std::chrono::milliseconds every) {
  Probe out;
  const auto start = Clock::now();
  const std::string request = session_post(size);
  const std::size_t head = request.find("\r\n\r\n") + 4;
  const int fd = connect_to(port, source);
  if (fd >= 0) {
    bool sent = send_all(fd, std::string_view(request).substr(0, head));
    for (std::size_t at = head; sent && at < request.size(); at += piece) {
      sent = send_all(fd, std::string_view(request).substr(at, std::min(piece, request.size() - at)));
      if (at + piece < request.size()) std::this_thread::sleep_for(every);  // the uploader's pace
    }
    std::string reply;
    char buffer[4096];
    for (ssize_t n; sent && (n = read(fd, buffer, sizeof(buffer))) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    if (reply.size() >= 12 && reply.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(reply.c_str() + 9);
  }
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return out;
}

int share_bodies(int bodies) {
  ServerChild child = spawn_server();
  if (child.port == 0) return 1;
  const std::string post = session_post(1024);
  const Probes alone = probes(child.port, 2, post, 10, std::chrono::milliseconds(100), 1000);
  // Each holds all of a 2 MiB body but its last byte, and is sent again
  // when the server cuts it: together the whole of their address's share.
  constexpr std::size_t kWhole = 2 * 1024 * 1024;
  const std::string opening = announced_body(kWhole, kWhole - 1);
  std::vector<int> fds(static_cast<std::size_t>(bodies), -1);
  std::atomic<bool> stopped{false};
  std::atomic<int> cut{0};
  std::atomic<int> reopened{0};
  const auto open_one = [&] {
    const int fd = connect_to(child.port, 2);
    if (fd >= 0 && !send_all(fd, opening)) {
      close(fd);
      return -1;
    }
    return fd;
  };
  for (auto& fd : fds) fd = open_one();
  std::thread holding([&] {
    while (!stopped.load()) {
      for (auto& fd : fds) {
        char buffer[64];
        const ssize_t n = fd < 0 ? 0 : recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (fd >= 0 && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // still held
        if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).rfind("HTTP/1.1 503", 0) == 0) ++cut;
        if (fd >= 0) close(fd);
        fd = open_one();
        ++reopened;
      }
      // The client's pace, not a wait on the server.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Held, as the client means them to be: past the first pace window, in
  // which no body is cut since its pace isn't known yet.
  std::this_thread::sleep_for(2 * server::kBodyPaceWindow);
  std::printf("%d bodies of 2 MiB, each all but its last byte sent, from one address (its %zu MiB share)\n", bodies,
              server::kAddressBodyBudget / (1024 * 1024));
  const Probes beside = probes(child.port, 2, post, 20, std::chrono::milliseconds(250), 1000);
  // And a steady upload from the same address, 100 KB/s, while the held
  // bodies are sent again in one burst each time they are cut.
  constexpr std::size_t kUpload = 600 * 1024;
  const Probe upload = paced_upload(child.port, 2, kUpload, 20 * 1024, std::chrono::milliseconds(200));
  stopped.store(true);
  holding.join();
  std::printf("another client at the same address, 1 KB POST: %d of %d answered 2xx within 1 s (goal all), median "
              "%.1f ms, slowest %.1f ms (ratio to the 1 s goal %.3f); alone before: median %.1f ms, slowest %.1f ms\n",
              beside.answered, beside.total, beside.median, beside.slowest, beside.slowest / 1000.0, alone.median,
              alone.slowest);
  std::printf("a 600 KB upload at 100 KB/s from the same address: answered %d in %.0f ms (goal 2xx; ratio to its "
              "own 6 s pace %.2f)\n",
              upload.status, upload.ms, upload.ms / 6000.0);
  std::printf("the held bodies: %d cut with 503, %d sent again\n", cut.load(), reopened.load());
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  end_server(child);
  return beside.answered == beside.total && upload.status >= 200 && upload.status < 300 ? 0 : 3;
}

// An event stream of `session` from 127.0.0.2, read up to its snapshot;
// -1 with `status` set when it was refused.
int open_events(int port, const std::string& session, int& status) {
  status = 0;
  const int fd = connect_to(port, 2);
  if (fd < 0) return -1;
  std::string seen;
  char buffer[4096];
  if (send_all(fd, "GET /sessions/" + session + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
    while (seen.find("\r\n\r\n") == std::string::npos || (status == 200 && seen.find("event: snapshot") == std::string::npos)) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (status == 0 && seen.size() >= 12) status = std::atoi(seen.c_str() + 9);
      if (status != 0 && status != 200) break;
    }
  }
  if (status == 200 && seen.find("event: snapshot") != std::string::npos) return fd;
  close(fd);
  return -1;
}

int closed_streams(int rounds) {
  ServerChild child = spawn_server();
  if (child.port == 0) return 1;
  // A session of its own to follow.
  std::string session;
  {
    const int fd = connect_to(child.port, 2);
    std::string reply;
    char buffer[4096];
    if (fd >= 0 && send_all(fd, "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
      for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (fd >= 0) close(fd);
    const std::string key = "\"session_id\":\"";
    const auto at = reply.find(key);
    if (at == std::string::npos) return 1;
    const auto from = at + key.size();
    session = reply.substr(from, reply.find('"', from) - from);
  }
  const int share = static_cast<int>(server::kStreamsPerClient);
  // What the server writes to a quiet stream, and so when it would see a
  // closed one without watching for the close.
  const auto keep_alive = server::ServeOptions{}.keep_alive.count();
  bool met = true;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> fds;
    int status = 0;
    for (int i = 0; i < share; ++i) {
      const int fd = open_events(child.port, session, status);
      if (fd < 0) {
        std::fprintf(stderr, "server_bench: stream %d of the share refused (%d)\n", i, status);
        return 1;
      }
      fds.push_back(fd);
    }
    const int over = open_events(child.port, session, status);
    if (over >= 0) close(over);
    const int refused_over = status;
    for (const int fd : fds) close(fd);
    fds.clear();
    // At once: every new stream asked for straight after the closes, each
    // asked again when refused.
    const auto closed_at = Clock::now();
    int refused = 0;
    double slowest = 0;
    while (static_cast<int>(fds.size()) < share && Clock::now() - closed_at < std::chrono::seconds(30)) {
      const int fd = open_events(child.port, session, status);
      if (fd >= 0) {
        fds.push_back(fd);
        slowest = std::chrono::duration<double, std::milli>(Clock::now() - closed_at).count();
      } else {
        ++refused;
      }
    }
    std::printf("round %d: %d streams from one client (one more answered %d), all closed; %zu of %d new ones "
                "admitted, the last %.1f ms after the closes, %d refused on the way (goal: at once, none refused; "
                "ratio of the last to the %lld ms keep-alive %.3f)\n",
                round + 1, share, refused_over, fds.size(), share, slowest, refused,
                static_cast<long long>(keep_alive), slowest / static_cast<double>(keep_alive));
    if (static_cast<int>(fds.size()) < share || refused > 0) met = false;
    for (const int fd : fds) close(fd);
  }
  end_server(child);
  return met ? 0 : 3;
}

int trickled_cap(std::size_t cap, int connections, int addresses, int seconds) {
  server::TransportLimits limits;
  limits.max_connections = cap;
  ServerChild child = spawn_server(limits);
  if (child.port == 0) return 1;
  Holders holders(child.port, sources_from(256 + 1, addresses), connections, announced_body(1000, 1),
                  std::chrono::seconds(8));
  const double opened = holders.open_all(4);
  holders.start();
  std::printf("cap %zu: %d connections from %d address(es) announced a body and sent a byte in %.2f s; %d still "
              "open\n",
              cap, connections, addresses, opened, holders.open_now());
  std::vector<double> health;
  std::vector<double> sessions;
  int failed = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const Probe h = probe(child.port, 3, kHealthClose);
    health.push_back(h.ms);
    const Probe g = probe(child.port, 4, kSessionsClose);
    sessions.push_back(g.ms);
    failed += (h.status == 200 ? 0 : 1) + (g.status == 200 ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the checker's pace
  }
  holders.stop();
  const double health_p99 = percentile(health, 0.99);
  const double sessions_p99 = percentile(sessions, 0.99);
  std::printf("/health p50 %.2f ms p99 %.2f ms (ratio to the 50 ms goal %.2f); GET /sessions p50 %.2f ms p99 %.2f ms "
              "(ratio %.2f); %zu+%zu asked, %d not answered 200\n",
              percentile(health, 0.5), health_p99, health_p99 / 50.0, percentile(sessions, 0.5), sessions_p99,
              sessions_p99 / 50.0, health.size(), sessions.size(), failed);
  std::printf("the holders: %ld closed by the server and opened again; %d of %d open at the end\n", holders.closed(),
              holders.open_now(), connections);
  end_server(child);
  return 0;
}

// A greedy client that asks and never reads: connections from `source`
// with a small receive buffer, each pipelining `requests` (as far as the
// server takes them at once, or on and on `again`), opened again when the
// server closes them.
class UnreadClients {
 public:
  UnreadClients(int port, int source, int count, std::string requests, bool again)
      : port_(port), source_(source), requests_(std::move(requests)), again_(again),
        fds_(static_cast<std::size_t>(count), -1), sent_(fds_.size(), 0) {}

  double open_all(int threads) {
    return open_in_parallel(fds_, threads, [this](std::size_t i) { return open_one(i); });
  }

  // Looks for closed ones every 100 ms, on a thread of its own, until stop().
  void start() {
    watching_ = std::thread([this] {
      std::vector<pollfd> polled(fds_.size());
      while (!stopped_.load()) {
        for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLRDHUP, 0};
        poll(polled.data(), polled.size(), 0);
        for (std::size_t i = 0; i < fds_.size() && !stopped_.load(); ++i) {
          const bool gone = fds_[i] < 0 || (polled[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0 ||
                            (again_ && !send_some(i));
          if (!gone) continue;
          if (fds_[i] >= 0) {
            close(fds_[i]);
            ++closed_;
          }
          fds_[i] = open_one(i);
          ++reopened_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client's pace
      }
    });
  }

  void stop() {
    stopped_.store(true);
    if (watching_.joinable()) watching_.join();
  }

  ~UnreadClients() {
    stop();
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  long closed() const { return closed_.load(); }
  long reopened() const { return reopened_.load(); }

 private:
  int open_one(std::size_t i) {
    client::Dial unread;
    unread.receive_buffer = 4096;
    unread.send_timeout_s = 10;
    const int fd = connect_to(port_, source_, unread);
    if (fd < 0) return -1;
    fds_[i] = fd;
    sent_[i] = 0;
    if (!send_some(i)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // As much of the requests as connection `i` takes now, going on where it
  // stopped; false when the connection is gone.
  bool send_some(std::size_t i) {
    const ssize_t n = send(fds_[i], requests_.data() + sent_[i], requests_.size() - sent_[i], MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    sent_[i] = (sent_[i] + static_cast<std::size_t>(n)) % requests_.size();
    return true;
  }

  const int port_;
  const int source_;
  const std::string requests_;
  const bool again_;  // pipelining on as the server takes them
  std::vector<int> fds_;
  std::vector<std::size_t> sent_;  // where each connection is in `requests_`
  std::thread watching_;
  std::atomic<bool> stopped_{false};
  std::atomic<long> closed_{0};
  std::atomic<long> reopened_{0};
};

// /health from address 3 and GET /sessions from address 4, one after the
// other on fresh connections, for `seconds` (or `count` of each when
// `count` > 0): their times and how many were not answered 200.
struct Checks {
  std::vector<double> health;
  std::vector<double> sessions;
  int failed = 0;
};

Checks check_for(int port, int seconds, int count = 0) {
  Checks out;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (count > 0 ? static_cast<int>(out.health.size()) < count : Clock::now() < until) {
    const Probe h = probe(port, 3, kHealthClose);
    out.health.push_back(h.ms);
    const Probe g = probe(port, 4, kSessionsClose);
    out.sessions.push_back(g.ms);
    out.failed += (h.status == 200 ? 0 : 1) + (g.status == 200 ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the checker's pace
  }
  return out;
}

void print_checks(const char* when, const Checks& c) {
  const double health_p99 = percentile(c.health, 0.99);
  const double sessions_p99 = percentile(c.sessions, 0.99);
  std::printf("%s: /health p50 %.2f ms p99 %.2f ms (ratio to the 50 ms goal %.2f); GET /sessions p50 %.2f ms p99 "
              "%.2f ms (ratio %.2f); %zu+%zu asked, %d not answered 200 (goal 0)\n",
              when, percentile(c.health, 0.5), health_p99, health_p99 / 50.0, percentile(c.sessions, 0.5),
              sessions_p99, sessions_p99 / 50.0, c.health.size(), c.sessions.size(), c.failed);
}

int unread_answers(std::size_t cap, int connections, int pipelined_count, int seconds, bool again) {
  server::TransportLimits limits;
  limits.max_connections = cap;
  ServerChild child = spawn_server(limits);
  if (child.port == 0) return 1;
  const Checks alone = check_for(child.port, 0, 50);
  std::string pipelined;
  for (int i = 0; i < pipelined_count; ++i) pipelined += kHealth;
  UnreadClients greedy(child.port, 256 + 1, connections, pipelined, again);
  const double opened = greedy.open_all(4);
  greedy.start();
  std::printf("cap %zu: %d connections from one address each pipelined %d GET /health%s, reading nothing, opened "
              "in %.2f s\n",
              cap, connections, pipelined_count, again ? " again and again" : "", opened);
  const Checks beside = check_for(child.port, seconds);
  greedy.stop();
  print_checks("alone before", alone);
  print_checks("beside them", beside);
  std::printf("the greedy client: %ld connections closed by the server and opened again\n", greedy.closed());
  end_server(child);
  const double worst = std::max(percentile(beside.health, 0.99), percentile(beside.sessions, 0.99));
  return beside.failed == 0 && worst < 50.0 ? 0 : 3;
}

int own_address_flood(std::size_t cap, int connections, int requests) {
  server::TransportLimits limits;
  limits.max_connections = cap;
  ServerChild child = spawn_server(limits);
  if (child.port == 0) return 1;
  const std::string get = "GET /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const Probes alone = probes(child.port, 2, get, requests, std::chrono::milliseconds(20), 1000);
  // A byte of a head on each, and one more every 0.1 s; opened again as
  // soon as the server closes one.
  Holders crowd(child.port, {2}, connections, "G", std::chrono::milliseconds(100));
  const double opened = crowd.open_all(4);
  crowd.start();
  std::printf("cap %zu: %d connections from one address, each sending a byte of a head now and then, opened in "
              "%.2f s; %d open\n",
              cap, connections, opened, crowd.open_now());
  const Probes beside = probes(child.port, 2, get, requests, std::chrono::milliseconds(20), 1000);
  crowd.stop();
  std::printf("GET /sessions on fresh connections from the same address: %d of %d answered 2xx within 1 s beside "
              "them (goal all), median %.1f ms, slowest %.1f ms (ratio to the floor's slowest %.2f); alone before: "
              "%d of %d, median %.1f ms, slowest %.1f ms\n",
              beside.answered, beside.total, beside.median, beside.slowest,
              beside.slowest / std::max(alone.slowest, 1e-3), alone.answered, alone.total, alone.median,
              alone.slowest);
  std::printf("the crowd: %ld closed by the server and opened again\n", crowd.closed());
  end_server(child);
  return beside.answered == beside.total ? 0 : 3;
}

int steady_upload(std::size_t cap, int connections, int addresses, int uploads) {
  server::TransportLimits limits;
  limits.max_connections = cap;
  ServerChild child = spawn_server(limits);
  if (child.port == 0) return 1;
  constexpr std::size_t kSize = 600 * 1024;
  constexpr std::size_t kPiece = 40 * 1024;
  constexpr std::chrono::milliseconds kEvery{400};
  const Probe alone = paced_upload(child.port, 7, kSize, kPiece, kEvery);
  std::printf("alone before: a 600 KB upload at 100 KB/s answered %d in %.0f ms\n", alone.status, alone.ms);
  Holders tricklers(child.port, sources_from(2, addresses), connections, announced_body(100'000, 1),
                    std::chrono::milliseconds(200));
  const double opened = tricklers.open_all(4);
  tricklers.start();
  std::printf("cap %zu: %d connections from %d addresses announced a body, sending a byte every 0.2 s, opened in "
              "%.2f s; %d open\n",
              cap, connections, addresses, opened, tricklers.open_now());
  int completed = 0;
  for (int i = 0; i < uploads; ++i) {
    const Probe up = paced_upload(child.port, 7, kSize, kPiece, kEvery);
    completed += up.status >= 200 && up.status < 300 ? 1 : 0;
    std::printf("upload %d beside them: answered %d in %.0f ms\n", i + 1, up.status, up.ms);
  }
  tricklers.stop();
  std::printf("a 100 KB/s upload beside %d one-byte tricklers: %d of %d completed (ratio to the goal of all %.2f)\n",
              connections, completed, uploads, static_cast<double>(completed) / uploads);
  std::printf("the tricklers: %ld closed by the server and opened again, %d refused 503; %d of %d open at the end\n",
              tricklers.closed(), tricklers.refused(), tricklers.open_now(), connections);
  end_server(child);
  return completed == uploads ? 0 : 3;
}

// `binary --serve PORT` in an empty home of its own, answering /health.
struct ServeProcess {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path home;
};

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

ServeProcess start_serve(const std::string& binary) {
  ServeProcess out;
  auto home = support::make_private_temp_dir("server-bench-serve");
  if (!home) return out;
  out.home = *home;
  out.port = free_port();
  const std::string port = std::to_string(out.port);
  out.pid = fork();
  if (out.pid == 0) {
    setenv("HOME", out.home.c_str(), 1);
    if (chdir(out.home.c_str()) != 0) _exit(1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(binary.c_str(), binary.c_str(), "--serve", port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Ready once it answers.
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && probe(out.port, 0, kHealthClose).status != 200) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling a process we don't control
  }
  return out;
}

void stop_serve(ServeProcess& process) {
  if (process.pid > 0) {
    kill(process.pid, SIGTERM);
    waitpid(process.pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(process.home, ec);
}

// wrk's latency line for `percentile` ("99%"), in ms; -1 when missing.
double wrk_latency_ms(const std::string& out, const char* percentile) {
  const auto at = out.find(std::string(" ") + percentile);
  if (at == std::string::npos) return -1;
  char* end = nullptr;
  const double value = std::strtod(out.c_str() + at + 1 + std::strlen(percentile), &end);
  const std::string_view unit(end, 2);
  if (unit == "us") return value / 1000.0;
  if (unit == "ms") return value;
  if (unit.front() == 's') return value * 1000.0;
  return -1;
}

double wrk_rate(const std::string& out) {
  const auto at = out.find("Requests/sec:");
  return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 13);
}

int health_before(const std::string& before, const std::string& after, int seconds) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "server_bench: wrk is missing (scripts/install-deps.sh --bench installs it)\n");
    return 2;
  }
  struct Side {
    const char* name;
    const std::string& binary;
    std::vector<double> p99;
    std::vector<double> p50;
    std::vector<double> rate;
  };
  Side sides[] = {{"before", before, {}, {}, {}}, {"after", after, {}, {}, {}}};
  for (int round = 0; round < 2; ++round) {
    for (auto& side : sides) {
      ServeProcess process = start_serve(side.binary);
      if (process.pid <= 0 || probe(process.port, 0, kHealthClose).status != 200) {
        std::fprintf(stderr, "server_bench: %s did not serve /health\n", side.binary.c_str());
        stop_serve(process);
        return 1;
      }
      const std::string command = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency http://127.0.0.1:" +
                                  std::to_string(process.port) + "/health 2>&1";
      std::string out;
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
      }
      stop_serve(process);
      side.p99.push_back(wrk_latency_ms(out, "99%"));
      side.p50.push_back(wrk_latency_ms(out, "50%"));
      side.rate.push_back(wrk_rate(out));
      std::printf("%-6s run %d: %.0f requests/s, p50 %.3f ms, p99 %.3f ms\n", side.name, round + 1,
                  side.rate.back(), side.p50.back(), side.p99.back());
    }
  }
  const auto mean = [](const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
  };
  std::printf("/health under wrk -c64, after over before: p99 ratio %.2f (goal <= 1), p50 ratio %.2f, throughput "
              "ratio %.2f\n",
              mean(sides[1].p99) / mean(sides[0].p99), mean(sides[1].p50) / mean(sides[0].p50),
              mean(sides[1].rate) / mean(sides[0].rate));
  return 0;
}
}  // namespace

// server_bench's entry for these cases; -1 when `mode` is none of them.
int transport_bench(const std::string& mode, int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "idle-flood") {
    return idle_flood(argc > 2 ? std::atoi(argv[2]) : 21000, argc > 3 ? std::atoi(argv[3]) : 3,
                      argc > 4 && std::string_view(argv[4]) == "kept");
  }
  if (mode == "stalled-bodies") return stalled_bodies(argc > 2 ? std::atoi(argv[2]) : 2000);
  if (mode == "one-byte-bodies") return one_byte_bodies(argc > 2 ? std::atoi(argv[2]) : 9000);
  if (mode == "trickled-bodies") {
    return trickled_bodies(argc > 2 ? std::atoi(argv[2]) : 70, argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
  }
  if (mode == "share-bodies") return share_bodies(argc > 2 ? std::atoi(argv[2]) : 16);
  if (mode == "closed-streams") return closed_streams(argc > 2 ? std::atoi(argv[2]) : 3);
  if (mode == "trickled-cap") {
    return trickled_cap(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024, argc > 3 ? std::atoi(argv[3]) : 1100,
                        argc > 4 ? std::max(1, std::atoi(argv[4])) : 4, argc > 5 ? std::atoi(argv[5]) : 20);
  }
  if (mode == "unread-answers") {
    return unread_answers(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024, argc > 3 ? std::atoi(argv[3]) : 1100,
                          argc > 4 ? std::atoi(argv[4]) : 300, argc > 5 ? std::atoi(argv[5]) : 20,
                          argc > 6 && std::string_view(argv[6]) == "again");
  }
  if (mode == "own-address-flood") {
    return own_address_flood(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024, argc > 3 ? std::atoi(argv[3]) : 2000,
                             argc > 4 ? std::atoi(argv[4]) : 300);
  }
  if (mode == "steady-upload") {
    return steady_upload(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024, argc > 3 ? std::atoi(argv[3]) : 1100,
                         argc > 4 ? std::max(1, std::atoi(argv[4])) : 5, argc > 5 ? std::max(1, std::atoi(argv[5])) : 5);
  }
  if (mode == "health-before") {
    if (argc < 4) {
      std::fputs("usage: server_bench health-before BEFORE AFTER [SECONDS]\n", stderr);
      return 2;
    }
    return health_before(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 5);
  }
  return -1;
}
