// server_bench health [SECONDS]
//   GET /health requests per second with wrk at 64 connections: first a
//   minimal cpp-httplib server (the floor: the same library, tuned the same
//   way, answering a fixed body), then the tarvik server.
//
// server_bench streams [STREAMS] [EVENTS] [RATE]
//   Runs the server in a child process, opens STREAMS (default 1000) event
//   streams of one session, publishes EVENTS (default 10000) events at RATE
//   per second (default 1000), and reports delivery latency (publish to
//   receipt, p50/p99), events lost to lagging, and the server's resident
//   memory before and after the streams opened (also after giving back what
//   the allocator keeps from the burst of requests).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "server/server.hpp"
#include "server/state.hpp"
#include "support/files.hpp"
#include "proc_status.hpp"

namespace {

using bench::status_field;

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string run_wrk(std::uint16_t port, int seconds) {
  const std::string command = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency http://127.0.0.1:" +
                              std::to_string(port) + "/health 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

double requests_per_second(const std::string& wrk) {
  const auto at = wrk.find("Requests/sec:");
  return at == std::string::npos ? 0.0 : std::atof(wrk.c_str() + at + 13);
}

std::string median_latency(const std::string& wrk) {
  const auto at = wrk.find("50%");
  if (at == std::string::npos) return "?";
  const auto end = wrk.find('\n', at);
  std::string value = wrk.substr(at + 3, end - at - 3);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

int health(int seconds) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "server_bench: wrk is missing (scripts/install-deps.sh --bench installs it)\n");
    return 2;
  }
  double floor = 0;
  {
    httplib::Server minimal;
    minimal.new_task_queue = [] { return new httplib::ThreadPool(128); };
    minimal.set_tcp_nodelay(true);
    minimal.set_keep_alive_max_count(100000);
    minimal.set_keep_alive_timeout(30);
    minimal.Get("/health", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(R"({"status":"ok","uptime_seconds":0,"version":"2.0.44"})", "application/json");
    });
    const int port = minimal.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { minimal.listen_after_bind(); });
    const std::string out = run_wrk(static_cast<std::uint16_t>(port), seconds);
    floor = requests_per_second(out);
    std::printf("floor (minimal cpp-httplib): %.0f requests/s, median %s\n", floor, median_latency(out).c_str());
    minimal.stop();
    serving.join();
  }
  auto home = support::make_private_temp_dir("server-bench");
  if (!home) return 1;
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  options.log = std::fopen("/dev/null", "w");
  auto server = server::Server::start(options);
  if (!server) {
    std::fprintf(stderr, "server_bench: %s\n", server.error().message.c_str());
    return 1;
  }
  const std::string out = run_wrk((*server)->port(), seconds);
  const double ours = requests_per_second(out);
  std::printf("tarvik server:               %.0f requests/s, median %s (%.0f %% of the floor)\n", ours,
              median_latency(out).c_str(), floor > 0 ? 100.0 * ours / floor : 0.0);
  (*server)->stop();
  std::filesystem::remove_all(*home);
  return 0;
}

// The child: serves, then publishes on the session named by the parent.
[[noreturn]] void serve_child(int to_parent, int from_parent) {
  auto home = support::make_private_temp_dir("server-bench");
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  options.log = std::fopen("/dev/null", "w");
  auto server = server::Server::start(options);
  if (!server) _exit(1);
  const std::string port = std::to_string((*server)->port()) + "\n";
  if (write(to_parent, port.data(), port.size()) < 0) _exit(1);
  FILE* commands = fdopen(from_parent, "r");
  char line[512];
  while (std::fgets(line, sizeof(line), commands)) {
    if (std::string_view(line) == "trim\n") {
      // Gives back what the allocator keeps from the burst of connections
      // (each request's store connection, freed since), so the figure after
      // it is what the open streams themselves hold.
      malloc_trim(0);
      if (write(to_parent, "trimmed\n", 8) < 0) break;
      continue;
    }
    char session[256];
    long events = 0;
    long rate = 0;
    if (std::sscanf(line, "%255s %ld %ld", session, &events, &rate) != 3) break;
    auto channel = (*server)->state().broadcaster_for(session);
    const auto start = Clock::now();
    for (long i = 0; i < events; ++i) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(i * 1000000000LL / rate));
      channel->publish(server::SessionEvent{
          session, "", server::AssistantDeltaEvent{std::to_string(i) + ":" + std::to_string(now_ns())}});
    }
    if (write(to_parent, "done\n", 5) < 0) break;
  }
  (*server)->stop();
  std::filesystem::remove_all(*home);
  _exit(0);
}

struct Stream {
  int fd = -1;
  std::string buffer;
  bool snapshot = false;
  long last = -1;
};

// Reads what arrived on `stream`; records the latency of each delta.
void drain(Stream& stream, std::vector<std::int64_t>& latencies, long& received) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(stream.fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    stream.buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t at = 0;
  for (;;) {
    const auto end = stream.buffer.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string_view frame(stream.buffer.data() + at, end - at);
    if (frame.find("event: snapshot") != std::string_view::npos) stream.snapshot = true;
    const auto delta = frame.find("\"delta\":\"");
    if (delta != std::string_view::npos) {
      const char* text = frame.data() + delta + 9;
      const long index = std::atol(text);
      const std::int64_t sent = std::atoll(std::strchr(text, ':') + 1);
      latencies.push_back(now_ns() - sent);
      stream.last = index;
      ++received;
    }
    at = end + 2;
  }
  stream.buffer.erase(0, at);
}

int streams(int count, long events, long rate) {
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(up[0]);
    close(down[1]);
    serve_child(up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  FILE* from_child = fdopen(up[0], "r");
  char line[64];
  if (!std::fgets(line, sizeof(line), from_child)) return 1;
  const int port = std::atoi(line);

  httplib::Client client("127.0.0.1", port);
  auto created = client.Post("/sessions");
  if (!created || created->status != 201) return 1;
  const std::string session = nlohmann::json::parse(created->body)["session_id"];
  const long rss_before = status_field(child, "VmRSS");

  const int threads = 4;
  std::vector<std::vector<Stream>> groups(threads);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /sessions/" + session + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto connect_start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Stream s;
    s.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        write(s.fd, request.data(), request.size()) < 0) {
      std::fprintf(stderr, "server_bench: connection %d failed\n", i);
      return 1;
    }
    fcntl(s.fd, F_SETFL, O_NONBLOCK);
    groups[static_cast<std::size_t>(i % threads)].push_back(std::move(s));
  }

  std::vector<std::vector<std::int64_t>> latencies(threads);
  std::vector<long> received(threads, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> finished{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&, t] {
      auto& group = groups[static_cast<std::size_t>(t)];
      const int poller = epoll_create1(0);
      for (std::size_t i = 0; i < group.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, group[i].fd, &event);
      }
      std::size_t with_snapshot = 0;
      std::vector<epoll_event> events_out(256);
      while (!finished.load()) {
        const int n = epoll_wait(poller, events_out.data(), static_cast<int>(events_out.size()), 100);
        for (int k = 0; k < n; ++k) {
          Stream& s = group[events_out[static_cast<std::size_t>(k)].data.u64];
          const bool had = s.snapshot;
          drain(s, latencies[static_cast<std::size_t>(t)], received[static_cast<std::size_t>(t)]);
          if (!had && s.snapshot && ++with_snapshot == group.size()) ready.fetch_add(1);
        }
      }
      close(poller);
    });
  }
  while (ready.load() < threads) {
    if (Clock::now() - connect_start > std::chrono::seconds(60)) {
      std::fprintf(stderr, "server_bench: not every stream opened within 60 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
  const long rss_open = status_field(child, "VmRSS");
  const long server_threads = status_field(child, "Threads");
  if (write(down[1], "trim\n", 5) < 0 || !std::fgets(line, sizeof(line), from_child)) return 1;
  const long rss_trimmed = status_field(child, "VmRSS");

  const std::string command = session + " " + std::to_string(events) + " " + std::to_string(rate) + "\n";
  if (write(down[1], command.data(), command.size()) < 0) return 1;
  if (!std::fgets(line, sizeof(line), from_child)) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last deliveries
  finished.store(true);
  for (auto& r : readers) r.join();
  const long rss_after = status_field(child, "VmRSS");
  close(down[1]);
  for (auto& group : groups) {
    for (auto& s : group) close(s.fd);
  }
  waitpid(child, nullptr, 0);

  std::vector<std::int64_t> all;
  long total = 0;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), latencies[static_cast<std::size_t>(t)].begin(), latencies[static_cast<std::size_t>(t)].end());
    total += received[static_cast<std::size_t>(t)];
  }
  std::sort(all.begin(), all.end());
  const auto pct = [&](double p) {
    return all.empty() ? 0.0 : static_cast<double>(all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]) / 1e6;
  };
  const long expected = events * count;
  std::printf("%d streams opened in %.2f s; server threads %ld\n", count, open_seconds, server_threads);
  std::printf("server RSS: %ld KiB before, %ld KiB with the streams open (%.1f KiB per stream), %ld KiB after\n",
              rss_before, rss_open, count > 0 ? static_cast<double>(rss_open - rss_before) / count : 0.0, rss_after);
  std::printf("after malloc_trim: %ld KiB (%.1f KiB per stream)\n", rss_trimmed,
              count > 0 ? static_cast<double>(rss_trimmed - rss_before) / count : 0.0);
  std::printf("%ld events at %ld/s: %ld of %ld deliveries (%.2f %% lost to lag)\n", events, rate, total, expected,
              expected > 0 ? 100.0 * static_cast<double>(expected - total) / static_cast<double>(expected) : 0.0);
  std::printf("delivery latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.5), pct(0.99), pct(1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "health") return health(argc > 2 ? std::atoi(argv[2]) : 5);
  if (mode == "streams") {
    return streams(argc > 2 ? std::atoi(argv[2]) : 1000, argc > 3 ? std::atol(argv[3]) : 10000,
                   argc > 4 ? std::atol(argv[4]) : 1000);
  }
  std::fputs("usage: server_bench health [SECONDS] | streams [STREAMS] [EVENTS] [RATE]\n", stderr);
  return 2;
}
