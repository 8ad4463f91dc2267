// The connection cap under attackers of several shapes (server_bench's
// case):
//
// server_bench shapes [CAP] [CONNECTIONS] [SECONDS] [SHAPE...]
//   For each SHAPE (default: all of unread-1 unread-2 unread-5 unread-64
//   unread-v6 slow-1 slow-2 slow-5 slow-64 slow-v6), a server capped at CAP
//   (default 1024) connections, and CONNECTIONS (default 1100) connections
//   that each pipeline 300 GET /health (as fast as the server takes them),
//   opened again as soon as the server closes them, and either read
//   nothing ("unread", a small receive buffer) or read slowly ("slow",
//   2.8 MB/s over all of them). They come from N
//   loopback addresses (127.0.1.1 on), or from five IPv6 /64s of one /56,
//   four addresses each ("v6"; in a network namespace of the bench's own,
//   with those addresses on its loopback). Beside them, for SECONDS (default
//   10), another client asks /health and GET /sessions on fresh connections
//   from two addresses of its own: how many were not answered 200 (goal 0),
//   the /health p99 beside the 50 ms goal, and both p99s as a ratio to
//   their floor, the same server's p99 with no attacker, measured first.
//   With SHAPES_DEBUG set, each probe that failed or took over 50 ms is
//   printed with the time of its answer's first byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include "server/limits.hpp"
#include "server/server.hpp"
#include "support/files.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

using client::Address;
using client::Probe;
using client::percentile;
using client::send_all;
using client::v4;
using client::v6;
using client::with_port;

// `small`: a small receive buffer, so what the client leaves unread backs
// up to the server.
client::Dial dial(bool small) {
  client::Dial out;
  out.receive_buffer = small ? 4096 : 0;
  out.send_timeout_s = 10;
  out.receive_timeout_s = 10;
  out.no_delay = true;
  return out;
}

struct ServerChild {
  ChildPipes pipes;
  int port = 0;
};

// The server in a child process, so its descriptors and threads are its
// own; it ends when its pipe does.
ServerChild spawn(std::size_t cap, const std::string& host) {
  ServerChild out;
  out.pipes = fork_with_pipes([cap, host](int up, int down) {
    auto home = support::make_private_temp_dir("server-bench");
    if (!home) _exit(1);
    server::ServeOptions options;
    options.config_home = *home;
    options.host = host;
    options.port = 0;
    options.log = std::fopen("/dev/null", "w");
    options.transport_limits.max_connections = cap;
    auto server = server::Server::start(options);
    if (!server) _exit(1);
    const std::string port = std::to_string((*server)->port()) + "\n";
    if (write(up, port.data(), port.size()) < 0) _exit(1);
    char byte = 0;
    while (read(down, &byte, 1) > 0) {
    }
    (*server)->stop();
    std::filesystem::remove_all(*home);
    _exit(0);
  });
  out.port = read_port(out.pipes.from_child);
  return out;
}

void end(ServerChild& child) {
  close(child.pipes.to_child);
  waitpid(child.pipes.pid, nullptr, 0);
  std::fclose(child.pipes.from_child);
}

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
const std::string kHealthClose = "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
const std::string kSessionsClose = "GET /sessions HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// The attackers: connections from `sources` in turn, each pipelining its
// requests as the server takes them, reading nothing or `read_per_tick`
// bytes every tick, opened again when the server closes them.
class Attackers {
 public:
  static constexpr std::chrono::milliseconds kTick{100};

  Attackers(Address server, std::vector<Address> sources, int count, std::size_t read_per_tick)
      : server_(server), sources_(std::move(sources)), read_per_tick_(read_per_tick),
        fds_(static_cast<std::size_t>(count), -1), sent_(fds_.size(), 0) {
    for (int i = 0; i < 300; ++i) requests_ += kHealth;
  }

  double open_all() {
    const auto start = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t) {
      openers.emplace_back([&] {
        for (std::size_t i = next++; i < fds_.size(); i = next++) open_one(i);
      });
    }
    for (auto& opener : openers) opener.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  void start() {
    thread_ = std::thread([this] {
      std::vector<pollfd> polled(fds_.size());
      std::vector<char> sink(std::max<std::size_t>(read_per_tick_, 1));
      while (!stopped_.load()) {
        const auto tick = Clock::now();
        for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLRDHUP, 0};
        poll(polled.data(), polled.size(), 0);
        for (std::size_t i = 0; i < fds_.size() && !stopped_.load(); ++i) {
          bool gone = fds_[i] < 0 || (polled[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
          if (!gone && read_per_tick_ > 0) {
            const ssize_t n = recv(fds_[i], sink.data(), read_per_tick_, MSG_DONTWAIT);
            gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            if (n > 0) read_ += n;
          }
          if (!gone) gone = !send_some(i);
          if (!gone) continue;
          if (fds_[i] >= 0) {
            close(fds_[i]);
            fds_[i] = -1;
            ++closed_;
          }
          open_one(i);
        }
        // The attackers' pace, not a wait on the server.
        const auto spent = Clock::now() - tick;
        if (spent < kTick) std::this_thread::sleep_for(kTick - spent);
      }
    });
  }

  void stop() {
    stopped_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  ~Attackers() {
    stop();
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  long closed() const { return closed_.load(); }
  long read() const { return read_.load(); }

 private:
  void open_one(std::size_t i) {
    fds_[i] = client::connect_from(&sources_[i % sources_.size()], server_, dial(true));
    sent_[i] = 0;
    if (fds_[i] >= 0 && !send_some(i)) {
      close(fds_[i]);
      fds_[i] = -1;
    }
  }

  // As much of the requests as connection `i` takes now, going on where it
  // stopped; false when the connection is gone.
  bool send_some(std::size_t i) {
    if (sent_[i] == requests_.size()) return true;
    const ssize_t n =
        send(fds_[i], requests_.data() + sent_[i], requests_.size() - sent_[i], MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    sent_[i] += static_cast<std::size_t>(n);
    return true;
  }

  const Address server_;
  const std::vector<Address> sources_;
  const std::size_t read_per_tick_;
  std::string requests_;
  std::vector<int> fds_;
  std::vector<std::size_t> sent_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<long> closed_{0};
  std::atomic<long> read_{0};
};

Probe probe(const Address& from, const Address& server, const std::string& request) {
  return client::probe(&from, server, request, dial(false));
}

struct Checks {
  std::vector<double> health;
  std::vector<double> sessions;
  int failed = 0;
};

// The other client: /health from one of its addresses, GET /sessions from
// the other, for `seconds` or `count` of each.
Checks check(const Address& server, const Address& one, const Address& two, int seconds, int count) {
  Checks out;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (count > 0 ? static_cast<int>(out.health.size()) < count : Clock::now() < until) {
    const Probe h = probe(one, server, kHealthClose);
    out.health.push_back(h.ms);
    const Probe g = probe(two, server, kSessionsClose);
    out.sessions.push_back(g.ms);
    out.failed += (h.status == 200 ? 0 : 1) + (g.status == 200 ? 0 : 1);
    if (std::getenv("SHAPES_DEBUG") && (h.status != 200 || g.status != 200 || h.ms > 50 || g.ms > 50)) {
      std::printf("  /health %d in %.1f ms (first byte at %.1f), /sessions %d in %.1f ms (first byte at %.1f)\n",
                  h.status, h.ms, h.first_byte_ms, g.status, g.ms, g.first_byte_ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the checker's pace
  }
  return out;
}

struct Shape {
  std::string name;
  bool slow = false;
  int addresses = 1;  // 0: five IPv6 /64s
};

// 2.8 MB/s over all the attackers' connections.
constexpr double kSlowBytesPerSecond = 2.8e6;

// One shape against a fresh server: 0 when both goals were met.
int run_shape(const Shape& shape, std::size_t cap, int connections, int seconds) {
  const bool six = shape.addresses == 0;
  ServerChild child = spawn(cap, six ? "::1" : "127.0.0.1");
  if (child.port == 0) {
    std::printf("%s: the server did not start\n", shape.name.c_str());
    return 1;
  }
  const Address server = with_port(six ? v6("::1") : v4(0x7f000001u), child.port);
  std::vector<Address> sources;
  if (six) {
    for (int net = 1; net <= 5; ++net) {
      for (int host = 1; host <= 4; ++host) sources.push_back(v6("2001:db8:0:" + std::to_string(net) + "::" + std::to_string(host)));
    }
  } else {
    for (int i = 0; i < shape.addresses; ++i) sources.push_back(v4(0x7f000100u + 1 + static_cast<std::uint32_t>(i)));
  }
  const Address one = six ? v6("2001:db8:0:100::1") : v4(0x7f000003u);
  const Address two = six ? v6("2001:db8:0:101::1") : v4(0x7f000004u);

  const Checks alone = check(server, one, two, 0, 50);
  const std::size_t per_tick = shape.slow ? static_cast<std::size_t>(kSlowBytesPerSecond / connections /
                                                                     (1000.0 / Attackers::kTick.count()))
                                          : 0;
  Attackers attackers(server, sources, connections, per_tick);
  const double opened = attackers.open_all();
  attackers.start();
  const long read_before = attackers.read();
  const auto began = Clock::now();
  const Checks beside = check(server, one, two, seconds, 0);
  const double spent = std::chrono::duration<double>(Clock::now() - began).count();
  const long read = attackers.read() - read_before;
  attackers.stop();

  const double floor_health = percentile(alone.health, 0.99);
  const double floor_sessions = percentile(alone.sessions, 0.99);
  const double health = percentile(beside.health, 0.99);
  const double sessions = percentile(beside.sessions, 0.99);
  std::printf("%s: cap %zu, %d connections from %s, %s, opened in %.2f s; %ld closed by the server and opened again"
              "%s\n",
              shape.name.c_str(), cap, connections,
              six ? "five IPv6 /64s (20 addresses)" : (std::to_string(shape.addresses) + " address(es)").c_str(),
              shape.slow ? "reading slowly" : "reading nothing", opened, attackers.closed(),
              shape.slow ? (", read " + std::to_string(static_cast<double>(read) / spent / 1e6).substr(0, 4) + " MB/s")
                               .c_str()
                         : "");
  std::printf("  another client: %d of %zu not answered 200 (goal 0); /health p99 %.2f ms (ratio to the 50 ms goal "
              "%.2f; to its unloaded floor %.2f ms: %.1f); GET /sessions p99 %.2f ms (to its floor %.2f ms: %.1f)\n",
              beside.failed, beside.health.size() + beside.sessions.size(), health, health / 50.0, floor_health,
              health / floor_health, sessions, floor_sessions, sessions / floor_sessions);
  end(child);
  return beside.failed == 0 && health < 50.0 ? 0 : 3;
}

// The IPv6 shapes run in a network namespace of their own, where the
// bench may put the addresses of five /64s on the loopback.
int run_in_namespace(const Shape& shape, std::size_t cap, int connections, int seconds) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) {
      std::printf("%s: no network namespace here (%s): not run\n", shape.name.c_str(), std::strerror(errno));
      _exit(4);
    }
    std::string setup = "ip link set lo up";
    for (int net = 1; net <= 5; ++net) {
      for (int host = 1; host <= 4; ++host) {
        setup += " && ip -6 addr add 2001:db8:0:" + std::to_string(net) + "::" + std::to_string(host) + "/128 dev lo";
      }
    }
    setup += " && ip -6 addr add 2001:db8:0:100::1/128 dev lo && ip -6 addr add 2001:db8:0:101::1/128 dev lo";
    if (std::system(setup.c_str()) != 0) {
      std::printf("%s: could not add the addresses in the namespace: not run\n", shape.name.c_str());
      _exit(4);
    }
    const int code = run_shape(shape, cap, connections, seconds);
    std::fflush(stdout);
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int attacker_shapes(const std::string& mode, int argc, char** argv) {
  if (mode != "shapes") return -1;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::size_t cap = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int connections = argc > 3 ? std::atoi(argv[3]) : 1100;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  std::vector<Shape> shapes;
  const auto shape_of = [](const std::string& name) {
    Shape shape{name, name.rfind("slow-", 0) == 0, 0};
    const std::string count = name.substr(name.find('-') + 1);
    shape.addresses = count == "v6" ? 0 : std::max(1, std::atoi(count.c_str()));
    return shape;
  };
  for (int i = 5; i < argc; ++i) shapes.push_back(shape_of(argv[i]));
  if (shapes.empty()) {
    for (const char* kind : {"unread-", "slow-"}) {
      for (const char* count : {"1", "2", "5", "64", "v6"}) shapes.push_back(shape_of(std::string(kind) + count));
    }
  }
  int missed = 0;
  for (const auto& shape : shapes) {
    const int code = shape.addresses == 0 ? run_in_namespace(shape, cap, connections, seconds)
                                          : run_shape(shape, cap, connections, seconds);
    if (code != 0) ++missed;
  }
  std::printf("%d of %zu shapes missed a goal\n", missed, shapes.size());
  return missed == 0 ? 0 : 3;
}

}  // namespace bench
