// Holdings the connection cap once left out (server_bench's cases):
//
// server_bench keyed-flood [CAP] [CONNECTIONS] [SECONDS] [same]
//   A server capped at CAP (default 1024) connections. One tenant, from one
//   address, keeps CONNECTIONS (default 1100) connections, each pipelining
//   four 1 KB POST /sessions with its key and reading every answer, then
//   four more (opened again when the server closes one). Another tenant,
//   from another address (or the same one: `same`), POSTs a 1 KB
//   /sessions on a fresh connection every quarter second for SECONDS
//   (default 20): answered 2xx within 5 s?
//   Goal: no failure, beside the same probes with no flood (the floor).
//
// server_bench stream-newcomer [CAP] [SECONDS]
//   A server capped at CAP (default 1024) connections. Four tenants, each
//   from an address of its own, open their kStreamsPerClient (256) event
//   streams each and read them (opened again when closed); a keyless client
//   then holds 50 silent connections (opened again when closed). Another
//   client GETs /sessions on a fresh connection every quarter second for
//   SECONDS (default 20): answered 2xx within 5 s? Goal: no failure, beside
//   the same probes with nothing held (the floor).
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attack_client.hpp"
#include "child_pipes.hpp"
#include "server/server.hpp"
#include "support/files.hpp"

namespace bench_holdings {

namespace {

namespace client = bench::client;
using Clock = std::chrono::steady_clock;

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int to_child = -1;
  FILE* from_child = nullptr;
  std::vector<std::string> keys;  // of the tenants made for the run
};

// A local server of its own in a child process, with `tenants` users whose
// keys it hands up beside its port.
ServerChild spawn(server::TransportLimits limits, int tenants) {
  const auto pipes = bench::fork_with_pipes([limits, tenants](int up, int down) {
    auto home = support::make_private_temp_dir("server-bench-holdings");
    if (!home) _exit(1);
    server::ServeOptions options;
    options.config_home = *home;
    options.port = 0;
    options.log = std::fopen("/dev/null", "w");
    options.transport_limits = limits;
    auto server = server::Server::start(options);
    if (!server) _exit(1);
    std::string line = std::to_string((*server)->port());
    for (int i = 0; i < tenants; ++i) {
      auto user = (*server)->state().store().create_user("tenant " + std::to_string(i));
      if (!user) _exit(1);
      line += " " + user->second;
    }
    line += "\n";
    if (write(up, line.data(), line.size()) < 0) _exit(1);
    char byte = 0;
    while (read(down, &byte, 1) > 0) {
    }
    (*server)->stop();
    std::filesystem::remove_all(*home);
    _exit(0);
  });
  ServerChild out{pipes.pid, 0, pipes.to_child, pipes.from_child, {}};
  char text[4096];
  if (!out.from_child || !std::fgets(text, sizeof(text), out.from_child)) return out;
  std::istringstream words(text);
  words >> out.port;
  for (std::string key; words >> key;) out.keys.push_back(key);
  return out;
}

void end_server(ServerChild& child) {
  if (child.to_child >= 0) close(child.to_child);
  if (child.pid > 0) waitpid(child.pid, nullptr, 0);
  if (child.from_child) std::fclose(child.from_child);
}

// Connections a greedy client keeps: each sends `opening` when opened and
// `again` each time `answers` answers came back on it (none: it only reads);
// one the server closes is opened again. Served by a few threads polling
// their share of the connections.
class Holders {
 public:
  struct Group {
    std::string source;  // the loopback address it connects from
    int connections = 0;
    std::string opening;
  };

  Holders(int port, std::vector<Group> groups, std::string again, int answers)
      : port_(port), again_(std::move(again)), answers_(answers) {
    for (const auto& group : groups) {
      for (int i = 0; i < group.connections; ++i) held_.push_back({-1, group.source, group.opening, 0, {}});
    }
  }
  ~Holders() { stop(); }

  // Opens them all (one connection at a time, as a client would), then
  // serves them until stopped.
  void start(int threads) {
    for (auto& h : held_) open(h);
    const std::size_t per = (held_.size() + threads - 1) / threads;
    for (int t = 0; t < threads; ++t) {
      const std::size_t from = t * per;
      const std::size_t to = std::min(held_.size(), from + per);
      if (from >= to) break;
      threads_.emplace_back([this, from, to] { serve(from, to); });
    }
  }
  void stop() {
    done_ = true;
    for (auto& thread : threads_) thread.join();
    threads_.clear();
    for (auto& h : held_) {
      if (h.fd >= 0) close(h.fd);
      h.fd = -1;
    }
  }
  int open_now() const {
    int n = 0;
    for (const auto& h : held_) n += h.fd >= 0 ? 1 : 0;
    return n;
  }
  long reopened() const { return reopened_.load(); }
  long answered() const { return answered_.load(); }

 private:
  struct Held {
    int fd;
    std::string source;
    std::string opening;
    int due;  // answers still to come before it sends again
    std::string tail;  // what may hold the start of an answer's status line
  };

  void open(Held& h) {
    h.fd = client::connect_from(port_, h.source, client::Dial{0, 2, 0, false});
    h.tail.clear();
    h.due = answers_;
    if (h.fd >= 0 && !h.opening.empty() && !client::send_all(h.fd, h.opening)) {
      close(h.fd);
      h.fd = -1;
    }
  }

  void serve(std::size_t from, std::size_t to) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> index;
    char buffer[65536];
    while (!done_) {
      polled.clear();
      index.clear();
      for (std::size_t i = from; i < to; ++i) {
        if (held_[i].fd < 0) {
          ++reopened_;
          open(held_[i]);
          if (held_[i].fd < 0) continue;
        }
        polled.push_back({held_[i].fd, POLLIN, 0});
        index.push_back(i);
      }
      if (polled.empty() || ::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t p = 0; p < polled.size(); ++p) {
        if (polled[p].revents == 0) continue;
        Held& h = held_[index[p]];
        const ssize_t n = ::recv(h.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) {
          close(h.fd);
          h.fd = -1;
          continue;
        }
        if (answers_ == 0) continue;
        std::string text = h.tail + std::string(buffer, static_cast<std::size_t>(n));
        for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1)) {
          ++answered_;
          if (--h.due == 0) {
            h.due = answers_;
            if (!client::send_all(h.fd, again_)) {
              close(h.fd);
              h.fd = -1;
              break;
            }
          }
        }
        h.tail = text.size() > 8 ? text.substr(text.size() - 8) : text;
      }
    }
  }

  const int port_;
  const std::string again_;
  const int answers_;
  std::vector<Held> held_;
  std::vector<std::thread> threads_;
  std::atomic<bool> done_{false};
  std::atomic<long> reopened_{0};
  std::atomic<long> answered_{0};
};

struct Probes {
  int answered = 0;  // 2xx within the 5 s bound
  int total = 0;
  double slowest_ms = 0;
};

// `request` on a fresh connection from `source` every quarter second for
// `seconds`.
Probes probes(int port, const std::string& source, const std::string& request, int seconds) {
  Probes out;
  const client::Address from = client::v4(source);
  const client::Address to = client::loopback(port);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const auto next = Clock::now() + std::chrono::milliseconds(250);
    const client::Probe p = client::probe(&from, to, request, client::Dial{0, 5, 5, true});
    ++out.total;
    if (p.status >= 200 && p.status < 300 && p.ms <= 5000) ++out.answered;
    out.slowest_ms = std::max(out.slowest_ms, p.ms);
    std::this_thread::sleep_until(next);  // the probes' own pace, not a synchronisation
  }
  return out;
}

void print_probes(const char* what, const Probes& alone, const Probes& beside) {
  std::printf("%s: beside them %d of %d answered 2xx within 5 s (%d failures, goal 0), slowest %.0f ms; "
              "alone (the floor) %d of %d, slowest %.0f ms; ratio of answered to the floor's %.2f\n",
              what, beside.answered, beside.total, beside.total - beside.answered, beside.slowest_ms, alone.answered,
              alone.total, alone.slowest_ms,
              alone.answered > 0 ? static_cast<double>(beside.answered) / beside.total /
                                       (static_cast<double>(alone.answered) / alone.total)
                                 : 0.0);
}

std::string kilobyte_body() { return "{\"x\":\"" + std::string(1000, 'a') + "\"}"; }

int keyed_flood(std::size_t cap, int connections, int seconds, bool same) {
  const std::string victim_source = same ? "127.0.0.2" : "127.0.0.3";
  server::TransportLimits limits;
  limits.max_connections = cap;
  ServerChild child = spawn(limits, 2);
  if (child.port == 0 || child.keys.size() != 2) return 1;
  const std::string body = kilobyte_body();
  const std::string victim = "POST /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + child.keys[1] +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  const Probes alone = probes(child.port, victim_source, victim, seconds);
  const std::string one = client::http_request("POST", "/sessions", child.keys[0], body);
  const std::string four = one + one + one + one;
  Holders flood(child.port, {{"127.0.0.2", connections, four}}, four, 4);
  const auto opening = Clock::now();
  flood.start(8);
  std::printf("cap %zu: one tenant from one address keeps %d connections, each pipelining four 1 KB POST /sessions "
              "and reading every answer; opened in %.1f s, %d open\n",
              cap, connections, std::chrono::duration<double>(Clock::now() - opening).count(), flood.open_now());
  const Probes beside = probes(child.port, victim_source, victim, seconds);
  flood.stop();
  print_probes(same ? "another tenant's 1 KB POST /sessions from the same address"
                    : "another tenant's 1 KB POST /sessions from another address",
               alone, beside);
  std::printf("the flooding tenant: %ld answers, %ld connections closed by the server and opened again\n",
              flood.answered(), flood.reopened());
  end_server(child);
  return beside.answered == beside.total ? 0 : 3;
}

int stream_newcomer(std::size_t cap, int seconds) {
  server::TransportLimits limits;
  limits.max_connections = cap;
  ServerChild child = spawn(limits, 4);
  if (child.port == 0 || child.keys.size() != 4) return 1;
  const std::string victim = "GET /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const Probes alone = probes(child.port, "127.0.0.7", victim, seconds);
  std::vector<Holders::Group> streams;
  for (std::size_t t = 0; t < child.keys.size(); ++t) {
    const std::string source = "127.0.0." + std::to_string(2 + t);
    const int fd = client::connect_from(child.port, source);
    if (fd < 0 || !client::send_all(fd, client::http_request("POST", "/sessions", child.keys[t], "{}"))) return 1;
    const auto [status, created] = client::read_answer(fd);
    close(fd);
    const auto at = created.find("\"session_id\":\"");
    if (status != 201 || at == std::string::npos) {
      std::fprintf(stderr, "server_bench: a session for tenant %zu: %d %s\n", t, status, created.c_str());
      return 1;
    }
    const std::string id = created.substr(at + 14, created.find('"', at + 14) - at - 14);
    streams.push_back({source, static_cast<int>(server::kStreamsPerClient),
                       client::http_request("GET", "/sessions/" + id + "/events", child.keys[t])});
  }
  Holders held(child.port, streams, "", 0);
  held.start(4);
  Holders silent(child.port, {{"127.0.0.6", 50, ""}}, "", 0);
  silent.start(1);
  std::printf("cap %zu: four tenants at their %zu event streams each (%d open), then a keyless client's 50 silent "
              "connections (%d open)\n",
              cap, server::kStreamsPerClient, held.open_now(), silent.open_now());
  const Probes beside = probes(child.port, "127.0.0.7", victim, seconds);
  silent.stop();
  held.stop();
  print_probes("another client's GET /sessions", alone, beside);
  std::printf("streams closed by the server and opened again: %ld; silent connections: %ld\n", held.reopened(),
              silent.reopened());
  end_server(child);
  return beside.answered == beside.total ? 0 : 3;
}

}  // namespace

// server_bench's entry for these cases; -1 when `mode` is none of them.
int holdings_bench(const std::string& mode, int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "keyed-flood") {
    return keyed_flood(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024, argc > 3 ? std::atoi(argv[3]) : 1100,
                       argc > 4 ? std::atoi(argv[4]) : 20, argc > 5 && std::string_view(argv[5]) == "same");
  }
  if (mode == "stream-newcomer") {
    return stream_newcomer(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024, argc > 3 ? std::atoi(argv[3]) : 20);
  }
  return -1;
}

}  // namespace bench_holdings
