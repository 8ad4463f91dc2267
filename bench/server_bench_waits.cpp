// server_bench starved [CHATS] [DOWNLOADS] [REQUESTS]
//   One hosted server in this process, two tenants. Tenant A has CHATS
//   (default 200) chats waiting on a model gateway that does not answer and
//   DOWNLOADS (default 300) downloads of a 16 MiB file to clients that never
//   read. Tenant B lists its sessions REQUESTS (default 500) times, one after
//   another: its p99 beside the 50 ms goal, and beside the same listing on
//   the idle server (the floor).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/environment.hpp"
#include "gateway/gateway.hpp"
#include "server/server.hpp"
#include "server/tenant_queue.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"

namespace bench_waits {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int connect_to(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the end of an answer's head, byte by byte, so nothing of the
// body is taken off the socket.
bool read_head(int fd) {
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string seen;
  char c = 0;
  while (seen.size() < 4 || seen.compare(seen.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    seen += c;
  }
  return seen.rfind("HTTP/1.1 200", 0) == 0;
}

// GET /sessions `count` times over one kept-alive connection; milliseconds,
// sorted. Each answer is read whole by its Content-Length.
std::vector<double> listing_latencies(std::uint16_t port, const std::string& bearer, int count) {
  std::vector<double> out;
  const int fd = connect_to(port, 0);
  if (fd < 0) return out;
  timeval timeout{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const std::string request =
      "GET /sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer + "\r\n\r\n";
  char buffer[8192];
  std::string pending;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!send_all(fd, request)) break;
    bool whole = false;
    for (;;) {
      const auto head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto at = pending.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::strtoul(pending.c_str() + at + 16, nullptr, 10);
        if (pending.size() >= head_end + 4 + length) {
          whole = pending.rfind("HTTP/1.1 200", 0) == 0;
          pending.erase(0, head_end + 4 + length);
          break;
        }
      }
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (!whole) break;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  ::close(fd);
  std::sort(out.begin(), out.end());
  return out;
}

// Pages of memory the kernel's TCP sockets hold, system-wide.
long tcp_memory_pages() {
  std::FILE* file = std::fopen("/proc/net/sockstat", "r");
  if (!file) return -1;
  char line[256];
  long pages = -1;
  while (std::fgets(line, sizeof(line), file)) {
    if (const char* at = std::strstr(line, "TCP:"); at && std::strstr(line, " mem ")) {
      pages = std::atol(std::strstr(line, " mem ") + 5);
    }
  }
  std::fclose(file);
  return pages;
}

// Waits until the stalled downloads have filled what the kernel buffers for
// them (the figure stops growing for a second), so B is measured beside held load, not
// beside the copying into those buffers; the pages they came to.
long settle_socket_buffers() {
  long last = tcp_memory_pages();
  int steady = 0;
  const auto start = Clock::now();
  while (steady < 5 && Clock::now() - start < std::chrono::seconds(60)) {
    usleep(200000);
    const long now = tcp_memory_pages();
    steady = now <= last + last / 100 ? steady + 1 : 0;
    last = now;
  }
  return last;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? -1.0 : sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int starved_handlers(int chats, int downloads, int requests) {
  constexpr double kGoalMs = 50.0;
  auto home = support::make_private_temp_dir("server-bench-waits");
  if (!home) return 1;
  runtime::EnvOverride env;
  env.set("TARVIK_HOSTED_USER_LOGIN", "1").set("TARVIK_SECRET_KEY", "server-bench-secret");

  // A gateway whose every answer takes ten minutes: the chats wait on it.
  nlohmann::json replies = nlohmann::json::array();
  for (int i = 0; i < chats; ++i) replies.push_back({{"kind", "stall"}, {"ms", 600000}, {"headers", false}});
  auto script = gateway::parse_script(nlohmann::json{{"replies", replies}}.dump());
  if (!script) return 1;
  gateway::Gateway gw;
  if (!gw.start(std::move(*script))) return 1;

  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  options.hosted = true;
  options.log = std::fopen("/dev/null", "w");
  // Only the clients decide how long their downloads last.
  options.transport_timeouts.write = std::chrono::minutes(10);
  auto started = server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "server_bench: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& server = **started;
  const auto& store = server.state().store();
  auto a = store.create_user("A");
  auto b = store.create_user("B");
  if (!a || !b) return 1;
  server_store::ProviderCredentialWrite key;
  key.api_key = "bench-key";
  key.base_url = gw.base_url();
  if (!store.upsert_provider_credential(a->first, "tarvik", key)) return 1;
  const fs::path workspace = *home / "workspaces" / a->first;
  fs::create_directories(workspace);
  if (!support::write_file_atomic(workspace / "big.bin", std::string(16 * 1024 * 1024, 'x'))) return 1;

  const auto floor = listing_latencies(server.port(), b->second, requests);
  if (static_cast<int>(floor.size()) < requests) {
    std::printf("FAILED: tenant B's listing stopped answering on the idle server\n");
    return 1;
  }

  std::vector<int> held;
  const std::string body = nlohmann::json{{"message", "hello"}, {"cwd", "/"}}.dump();
  const std::string chat = "POST /v1/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + a->second +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  for (int i = 0; i < chats; ++i) {
    const int fd = connect_to(server.port(), 0);
    if (fd < 0 || !send_all(fd, chat)) return 1;
    held.push_back(fd);
  }
  const std::string download = "GET /workspace/download?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Bearer " + a->second + "\r\n\r\n";
  int stalled = 0;
  for (int i = 0; i < downloads; ++i) {
    const int fd = connect_to(server.port(), 4096);
    if (fd < 0 || !send_all(fd, download)) return 1;
    held.push_back(fd);
  }
  for (std::size_t i = static_cast<std::size_t>(chats); i < held.size(); ++i) stalled += read_head(held[i]) ? 1 : 0;
  // Every chat taken up, and A's running share of them waiting on the model
  // (their set-up done), before B is measured.
  const std::size_t running = std::min<std::size_t>(static_cast<std::size_t>(chats),
                                                    server::tenant_share(options.turn_workers));
  const auto waited = Clock::now();
  for (;;) {
    auto listed = store.list_sessions(a->first);
    if (listed && static_cast<int>(listed->size()) >= chats && gw.requests().size() >= running) break;
    if (Clock::now() - waited > std::chrono::seconds(60)) {
      std::printf("FAILED: only %zu of %d chats were taken up within 60 s\n", listed ? listed->size() : 0, chats);
      break;
    }
    usleep(10000);
  }

  const long socket_pages = settle_socket_buffers();
  const auto loaded = listing_latencies(server.port(), b->second, requests);
  std::printf("tenant A: %d chats waiting on the model (%zu calls reached it), %d of %d downloads stalled on "
              "clients that do not read\n",
              chats, gw.requests().size(), stalled, downloads);
  std::printf("kernel TCP buffers held meanwhile (system-wide): %.0f MiB\n",
              static_cast<double>(socket_pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0);
  std::printf("tenant B GET /sessions, idle server (floor): p50 %.2f ms, p99 %.2f ms\n", percentile(floor, 0.5),
              percentile(floor, 0.99));
  if (static_cast<int>(loaded.size()) < requests) {
    std::printf("FAILED: tenant B's listing answered %zu of %d requests\n", loaded.size(), requests);
  } else {
    const double p99 = percentile(loaded, 0.99);
    std::printf("tenant B GET /sessions beside A's load: p50 %.2f ms, p99 %.2f ms; p99 ratio to the %.0f ms goal "
                "%.2f (to the idle floor %.2f)\n",
                percentile(loaded, 0.5), p99, kGoalMs, p99 / kGoalMs, p99 / std::max(percentile(floor, 0.99), 1e-3));
  }
  for (const int fd : held) ::close(fd);
  gw.stop();
  server.stop();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return 0;
}

}  // namespace bench_waits
