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
// Every figure is printed beside its goal, as a ratio.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
ServerChild spawn_server() {
  const auto pipes = bench::fork_with_pipes([](int up, int down) {
    auto home = support::make_private_temp_dir("server-bench");
    if (!home) _exit(1);
    server::ServeOptions options;
    options.config_home = *home;
    options.port = 0;
    options.log = std::fopen("/dev/null", "w");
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

// `source`: the loopback address to connect from (127.0.0.<source>), 0 for
// the kernel's choice.
int connect_to(int port, int source = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (source > 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(source));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      close(fd);
      return -1;
    }
  }
  // A connect the server never accepts gives up with the reads.
  timeval connect_timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof(connect_timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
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

}  // namespace

// server_bench's entry for these cases; -1 when `mode` is none of them.
int transport_bench(const std::string& mode, int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "idle-flood") {
    return idle_flood(argc > 2 ? std::atoi(argv[2]) : 21000, argc > 3 ? std::atoi(argv[3]) : 3,
                      argc > 4 && std::string_view(argv[4]) == "kept");
  }
  if (mode == "stalled-bodies") return stalled_bodies(argc > 2 ? std::atoi(argv[2]) : 2000);
  return -1;
}
