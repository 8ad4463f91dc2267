// server_bench starved [CHATS] [DOWNLOADS] [REQUESTS]
//   One hosted server in this process, two tenants. Tenant A has CHATS
//   (default 200) chats waiting on a model gateway that does not answer and
//   DOWNLOADS (default 300) downloads of a 16 MiB file to clients that never
//   read. Tenant B lists its sessions REQUESTS (default 500) times, one after
//   another: its p99 beside the 50 ms goal, and beside the same listing on
//   the idle server (the floor). Chats past A's queue bound are answered
//   429 at once; the count is printed beside the bound.
//
// server_bench otp [CLIENTS] [REQUESTS]
//   One hosted server whose account service answers each sign-in start
//   after 0.5 s. CLIENTS (default 300) connections with no key each send
//   sign-in starts (a new e-mail each time) one after another, as fast as
//   they are answered: first all from one address, then each from an
//   address of its own. Meanwhile /health and another tenant's GET
//   /sessions are timed REQUESTS (default 500) times each: p99 beside the
//   50 ms goal and the idle floor; and the sign-in mail relayed upstream per
//   second.
//
// server_bench listings [CLIENTS] [REQUESTS]
//   The same with a provider whose model list answers after 5 s: CLIENTS
//   (default 100) connections of one tenant asking for its model list, then
//   spread over a tenant per five connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "attack_client.hpp"
#include "config/environment.hpp"
#include "gateway/gateway.hpp"
#include "server/limits.hpp"
#include "server/server.hpp"
#include "server/tenant_queue.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"

namespace bench_waits {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace client = bench::client;
using client::percentile;
using client::send_all;

int connect_to(std::uint16_t port, int receive_buffer) {
  client::Dial dial;
  dial.receive_buffer = receive_buffer;
  dial.no_delay = true;
  return client::connect_from(port, "", dial);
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

// GET `path` `count` times over one kept-alive connection, with `bearer`
// when given; milliseconds, sorted. Each answer is read whole by its
// Content-Length; timing stops at the first that isn't 200.
std::vector<double> get_latencies(std::uint16_t port, const std::string& path, const std::string& bearer, int count) {
  std::vector<double> out;
  const int fd = connect_to(port, 0);
  if (fd < 0) return out;
  timeval timeout{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const std::string request = client::http_request("GET", path, bearer);
  std::string pending;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!send_all(fd, request)) break;
    const bool whole = client::read_answer(fd, pending).first == 200;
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

std::vector<double> listing_latencies(std::uint16_t port, const std::string& bearer, int count) {
  return get_latencies(port, "/sessions", bearer, count);
}

// How many of `fds` have an answer starting "HTTP/1.1 429" waiting (left on
// the socket), once `expect` of them do or five seconds have passed.
std::size_t count_429(const std::vector<int>& fds, std::size_t expect) {
  const auto start = Clock::now();
  for (;;) {
    std::size_t found = 0;
    for (const int fd : fds) {
      char head[12] = {};
      const ssize_t n = ::recv(fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(sizeof(head)) && std::string_view(head, sizeof(head)) == "HTTP/1.1 429") ++found;
    }
    if (found >= expect || Clock::now() - start > std::chrono::seconds(5)) return found;
    usleep(20000);
  }
}

// Every case runs a hosted server of its own in a private folder, its log
// discarded, signing users in by e-mail.
server::ServeOptions hosted_options(const std::filesystem::path& home) {
  server::ServeOptions options;
  options.config_home = home;
  options.port = 0;
  options.hosted = true;
  options.log = std::fopen("/dev/null", "w");
  return options;
}

// The account service the sign-in cases talk to, when there is one.
void sign_in_env(runtime::EnvOverride& env, const std::string& account_url = {}) {
  env.set("TARVIK_HOSTED_USER_LOGIN", "1").set("TARVIK_SECRET_KEY", "server-bench-secret");
  if (!account_url.empty()) env.set("TARVIK_AUTH_URL", account_url).set("TARVIK_BILLING_URL", account_url);
}

auto start_reporting(const server::ServeOptions& options) {
  auto started = server::Server::start(options);
  if (!started) std::fprintf(stderr, "server_bench: %s\n", started.error().message.c_str());
  return started;
}

}  // namespace

int starved_handlers(int chats, int downloads, int requests) {
  constexpr double kGoalMs = 50.0;
  auto home = support::make_private_temp_dir("server-bench-waits");
  if (!home) return 1;
  runtime::EnvOverride env;
  sign_in_env(env);

  // A gateway whose every answer takes ten minutes: the chats wait on it.
  nlohmann::json replies = nlohmann::json::array();
  for (int i = 0; i < chats; ++i) replies.push_back({{"kind", "stall"}, {"ms", 600000}, {"headers", false}});
  auto script = gateway::parse_script(nlohmann::json{{"replies", replies}}.dump());
  if (!script) return 1;
  gateway::Gateway gw;
  if (!gw.start(std::move(*script))) return 1;

  server::ServeOptions options = hosted_options(*home);
  // Only the clients decide how long their downloads last.
  options.transport_timeouts.write = std::chrono::minutes(10);
  auto started = start_reporting(options);
  if (!started) return 1;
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
  // Those past A's queue bound are refused; the rest wait.
  const std::size_t taken = std::min<std::size_t>(static_cast<std::size_t>(chats),
                                                  running + options.outside_limits.queued_per_tenant);
  const auto waited = Clock::now();
  for (;;) {
    auto listed = store.list_sessions(a->first);
    if (listed && listed->size() >= taken && gw.requests().size() >= running) break;
    if (Clock::now() - waited > std::chrono::seconds(60)) {
      std::printf("FAILED: only %zu of %zu chats were taken up within 60 s\n", listed ? listed->size() : 0, taken);
      break;
    }
    usleep(10000);
  }
  const std::size_t past = static_cast<std::size_t>(chats) - taken;
  const std::size_t refused = count_429(std::vector<int>(held.begin(), held.begin() + chats), past);
  std::printf("tenant A: %d chats sent, %zu taken (%zu running, queue bound %zu), %zu answered 429 "
              "(ratio to the %zu past the bound: %.2f)\n",
              chats, taken, running, options.outside_limits.queued_per_tenant, refused, past,
              past > 0 ? static_cast<double>(refused) / static_cast<double>(past) : 1.0);

  const long socket_pages = settle_socket_buffers();
  const auto loaded = listing_latencies(server.port(), b->second, requests);
  std::printf("tenant A: %zu chats waiting on the model (%zu calls reached it), %d of %d downloads stalled on "
              "clients that do not read (streams per client bound %zu, the rest refused)\n",
              taken, gw.requests().size(), stalled, downloads, options.outside_limits.streams_per_client);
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


namespace {

// A slow outside service: the account service's sign-in start and confirm
// and a provider's model list, each answered `delay` after it arrived (the
// confirm after `confirm_delay`). Each start issues a challenge of its own
// and "mails" its code to the e-mail; with `supersede` a newer start for
// the e-mail makes the older challenge's code useless, as some services do,
// else each challenge's code stays good.
class SlowUpstream {
 public:
  explicit SlowUpstream(std::chrono::milliseconds delay, std::chrono::milliseconds confirm_delay = {})
      : delay_(delay), confirm_delay_(confirm_delay.count() > 0 ? confirm_delay : delay) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server_.Post("/v2/auth/passwordless/start", [this](const httplib::Request& req, httplib::Response& res) {
      ++arrived_;
      std::this_thread::sleep_for(delay_);
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      const std::string email = body.is_object() ? body.value("email", "") : "";
      std::lock_guard lock(mu_);
      const std::string challenge = "c-" + std::to_string(++issued_);
      latest_[email] = challenge;
      issued_to_[challenge] = email;
      mailbox_[email] = "code-" + challenge;
      res.set_content(nlohmann::json{{"session", challenge}}.dump(), "application/json");
    });
    server_.Post("/v2/auth/passwordless/confirm", [this](const httplib::Request& req, httplib::Response& res) {
      ++arrived_;
      const long now = ++confirming_;
      for (long seen = most_confirming_; now > seen && !most_confirming_.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(confirm_delay_);
      --confirming_;
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object()) return;
      const std::string email = body.value("email", "");
      const std::string challenge = body.value("session", "");
      std::lock_guard lock(mu_);
      const auto latest = latest_.find(email);
      const auto to = issued_to_.find(challenge);
      const bool live = supersede_ ? latest != latest_.end() && latest->second == challenge
                                   : to != issued_to_.end() && to->second == email;
      if (!live || body.value("code", "") != "code-" + challenge) {
        res.status = 400;
        res.set_content(R"({"error":"invalid code"})", "application/json");
        return;
      }
      res.set_content(nlohmann::json{{"accessToken", "tok-" + challenge}, {"expiresIn", 3600}}.dump(),
                      "application/json");
    });
    server_.Get("/ai/models", [this](const httplib::Request&, httplib::Response& res) {
      ++arrived_;
      std::this_thread::sleep_for(delay_);
      res.set_content(R"({"data":[{"id":"m-1"}]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~SlowUpstream() {
    server_.stop();
    thread_.join();
  }
  SlowUpstream(const SlowUpstream&) = delete;
  SlowUpstream& operator=(const SlowUpstream&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  long arrived() const { return arrived_.load(); }
  // The code of the last mail `email` got; empty when none came.
  std::string mail_of(const std::string& email) {
    std::lock_guard lock(mu_);
    auto it = mailbox_.find(email);
    return it == mailbox_.end() ? std::string() : it->second;
  }
  // The code of the mail `email` got for `challenge`; empty when none came.
  std::string mail_for(const std::string& email, const std::string& challenge) {
    std::lock_guard lock(mu_);
    auto it = issued_to_.find(challenge);
    return it != issued_to_.end() && it->second == email ? "code-" + challenge : std::string();
  }
  void supersede(bool on) { supersede_ = on; }
  long mails() {
    std::lock_guard lock(mu_);
    return issued_;
  }
  long most_confirming() const { return most_confirming_.load(); }

 private:
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds confirm_delay_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<long> arrived_{0};
  std::atomic<long> confirming_{0};
  std::atomic<long> most_confirming_{0};
  std::mutex mu_;
  long issued_ = 0;
  std::map<std::string, std::string> latest_;
  std::map<std::string, std::string> mailbox_;
  std::map<std::string, std::string> issued_to_;
  std::atomic<bool> supersede_{false};
};

// Connects to the server from the loopback address `from`.
int connect_from(std::uint16_t port, const std::string& from) { return client::connect_from(port, from); }

// The status of the answer read whole off `fd` (by its Content-Length);
// 0 when the connection ended first.
int read_answer(int fd) { return client::read_answer(fd).first; }

// The status and body of the answer read whole off `fd`; status 0 when the
// connection ended first.
std::pair<int, std::string> read_whole(int fd) {
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return client::read_answer(fd);
}

std::string post_json(const std::string& path, const nlohmann::json& body, const std::string& bearer = "") {
  return client::http_request("POST", path, bearer, body.dump());
}

// One request over a connection of its own from `from`: status and body.
std::pair<int, std::string> ask_from(std::uint16_t port, const std::string& from, const std::string& request) {
  const int fd = connect_from(port, from);
  if (fd < 0) return {0, std::string()};
  auto answer = send_all(fd, request) ? read_whole(fd) : std::pair<int, std::string>{0, std::string()};
  ::close(fd);
  return answer;
}

// Clients that each send a request as soon as their last one is answered,
// until stopped: a hostile client does not wait for Retry-After.
class Flood {
 public:
  using Address = std::function<std::string(int client)>;
  using Request = std::function<std::string(int client, long serial)>;

  Flood(std::uint16_t port, int clients, Address address, Request request)
      : fds_(std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(clients))), clients_(clients) {
    for (int i = 0; i < clients; ++i) {
      fds_[static_cast<std::size_t>(i)] = -1;
      threads_.emplace_back([this, port, i, from = address(i), request] {
        long serial = 0;
        std::atomic<int>& fd = fds_[static_cast<std::size_t>(i)];
        while (!stopping_) {
          if (fd < 0) fd = connect_from(port, from);
          if (fd < 0) break;
          const int status = send_all(fd, request(i, ++serial)) ? read_answer(fd) : 0;
          if (status == 200) {
            ++ok_;
          } else if (status == 429) {
            ++refused_;
          } else if (status != 0) {
            ++other_;
          }
          if (status == 0 && !stopping_) ::close(fd.exchange(-1));
        }
      });
    }
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void stop() {
    if (stopping_.exchange(true)) return;
    for (int i = 0; i < clients_; ++i) {
      if (const int fd = fds_[static_cast<std::size_t>(i)]; fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int i = 0; i < clients_; ++i) {
      if (const int fd = fds_[static_cast<std::size_t>(i)]; fd >= 0) ::close(fd);
    }
  }
  long ok() const { return ok_; }
  long refused() const { return refused_; }
  long other() const { return other_; }

 private:
  std::unique_ptr<std::atomic<int>[]> fds_;
  int clients_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> ok_{0}, refused_{0}, other_{0};
};

// 127.0.x.y, a loopback address of its own for each client.
std::string own_address(int client) {
  return "127.0." + std::to_string(2 + client / 250) + "." + std::to_string(1 + client % 250);
}

void print_latency(const char* what, const std::vector<double>& loaded, const std::vector<double>& floor,
                   int requests, double goal_ms) {
  if (static_cast<int>(loaded.size()) < requests) {
    std::printf("  FAILED: %s answered %zu of %d requests\n", what, loaded.size(), requests);
    return;
  }
  const double p99 = percentile(loaded, 0.99);
  std::printf("  %s: p50 %.2f ms, p99 %.2f ms; p99 ratio to the %.0f ms goal %.2f (to the idle floor %.2f)\n", what,
              percentile(loaded, 0.5), p99, goal_ms, p99 / goal_ms, p99 / std::max(percentile(floor, 0.99), 1e-3));
}

}  // namespace

int outside_waits(bool listings, int clients, int requests) {
  constexpr double kGoalMs = 50.0;
  auto home = support::make_private_temp_dir("server-bench-outside");
  if (!home) return 1;
  const auto delay = listings ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(500);
  SlowUpstream upstream(delay);
  runtime::EnvOverride env;
  sign_in_env(env, upstream.base_url());

  server::ServeOptions options = hosted_options(*home);
  auto started = start_reporting(options);
  if (!started) return 1;
  auto& server = **started;
  const auto& store = server.state().store();
  auto b = store.create_user("B");
  if (!b) return 1;
  // Tenants whose stored key is for the slow provider: one per five
  // connections, the first alone in the one-client run.
  std::vector<std::string> keys;
  for (int i = 0; i < std::max(1, (clients + 4) / 5); ++i) {
    auto user = store.create_user("T" + std::to_string(i));
    if (!user) return 1;
    server_store::ProviderCredentialWrite key;
    key.api_key = "bench-key";
    key.base_url = upstream.base_url();
    if (!store.upsert_provider_credential(user->first, "tarvik", key)) return 1;
    keys.push_back(user->second);
  }

  const auto floor_health = get_latencies(server.port(), "/health", "", requests);
  const auto floor_sessions = listing_latencies(server.port(), b->second, requests);
  std::printf("%s against an upstream answering after %lld ms; %d client connections\n",
              listings ? "model listings" : "sign-in starts", static_cast<long long>(delay.count()), clients);
  std::printf("idle server (floor): /health p99 %.2f ms, tenant B GET /sessions p99 %.2f ms\n",
              percentile(floor_health, 0.99), percentile(floor_sessions, 0.99));

  // The same clients first on a route that waits on nothing (the load's
  // own floor: what answering that many requests costs), then from one
  // client, then spread over many.
  enum class Run { kNoWait, kOneClient, kSpread };
  for (const Run run : {Run::kNoWait, Run::kOneClient, Run::kSpread}) {
    const bool spread = run == Run::kSpread;
    const Flood::Address address = [&](int client) {
      return spread && !listings ? own_address(client) : std::string("127.0.0.1");
    };
    const Flood::Request request = [&](int client, long serial) -> std::string {
      if (run == Run::kNoWait) {
        return listings ? "GET /me/providers HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + keys[0] +
                              "\r\n\r\n"
                        : std::string("GET /no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      }
      if (listings) {
        const std::string& key = keys[spread ? static_cast<std::size_t>(client / 5) : 0];
        return "GET /me/providers/tarvik/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
               "\r\n\r\n";
      }
      const std::string body = nlohmann::json{{"email", "c" + std::to_string(client) + "-" + std::to_string(serial) +
                                                            (spread ? "-s" : "") + "@example.com"}}
                                   .dump();
      return "POST /me/auth/otp/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const long upstream_before = upstream.arrived();
    Flood flood(server.port(), clients, address, request);
    // Under way: the outside calls admitted have reached the upstream (or,
    // with none to make, the clients have been answered a while).
    const auto ramp = Clock::now();
    while (Clock::now() - ramp < std::chrono::seconds(10)) {
      if (run == Run::kNoWait ? flood.ok() + flood.other() >= clients
                              : upstream.arrived() - upstream_before >= std::min(clients, 8)) {
        break;
      }
      usleep(10000);
    }
    const long relayed_before = upstream.arrived();
    const auto measured = Clock::now();
    const auto health = get_latencies(server.port(), "/health", "", requests);
    const auto sessions = listing_latencies(server.port(), b->second, requests);
    const double seconds = std::chrono::duration<double>(Clock::now() - measured).count();
    const long relayed = upstream.arrived() - relayed_before;
    flood.stop();
    if (run == Run::kNoWait) {
      std::printf("same clients on a route that waits on nothing (%s), the load's floor\n",
                  listings ? "GET /me/providers of one tenant" : "a 404 from one address");
    } else {
      std::printf("%s: %s\n", spread ? "spread" : "one client",
                  listings ? (spread ? "a tenant per five connections" : "every connection of one tenant")
                           : (spread ? "each connection from an address of its own"
                                     : "every connection from one address"));
    }
    std::printf("  answered meanwhile: %ld 200, %ld 429, %ld other; calls reaching the upstream during the "
                "%.1f s measured: %.1f a second\n",
                flood.ok(), flood.refused(), flood.other(), seconds, static_cast<double>(relayed) / seconds);
    print_latency("/health", health, floor_health, requests, kGoalMs);
    print_latency("tenant B GET /sessions", sessions, floor_sessions, requests, kGoalMs);
    // The calls still in flight end before the next run.
    if (run != Run::kNoWait) std::this_thread::sleep_for(delay + std::chrono::seconds(1));
  }
  server.stop();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return 0;
}

// server_bench otp-victim [RUNS]
//   A victim signs in (start, then confirm with the code its mailbox got)
//   while an attacker polls starts for the victim's e-mail every 0.25 s,
//   first from one address, then from eight addresses of 127/8; each run a
//   victim of its own. Goal: a challenge the victim verifies, RUNS (default
//   10) of RUNS, each within a minute. The stand-in account service of the
//   otp case answers after 0.5 s; each challenge has a mail and code of its
//   own. Printed beside: the same against a service where a newer start's
//   code supersedes the older (the victim then types the last code it got),
//   which no limit that lets the owner in can fully keep strangers from.
int otp_victim(int runs) {
  auto home = support::make_private_temp_dir("server-bench-otp-victim");
  if (!home) return 1;
  SlowUpstream upstream(std::chrono::milliseconds(500));
  runtime::EnvOverride env;
  sign_in_env(env, upstream.base_url());
  server::ServeOptions options = hosted_options(*home);
  auto started = start_reporting(options);
  if (!started) return 1;
  auto& server = **started;
  const std::uint16_t port = server.port();
  bool missed = false;
  int victim_address = 0;
  for (const auto& [attackers, supersede] : {std::pair{1, false}, std::pair{8, false}, std::pair{1, true},
                                            std::pair{8, true}}) {
    upstream.supersede(supersede);
    int verified = 0;
    double slowest = 0;
    std::atomic<long> attacker_ok{0}, attacker_refused{0};
    const long mails_before = upstream.mails();
    for (int run = 0; run < runs; ++run) {
      const std::string email = "victim-" + std::to_string(attackers) + (supersede ? "-s-" : "-") +
                                std::to_string(run) + "@example.com";
      std::atomic<bool> stop{false};
      std::vector<std::thread> polling;
      for (int a = 0; a < attackers; ++a) {
        polling.emplace_back([&, from = "127.0.8." + std::to_string(a + 1)] {
          while (!stop) {
            const int status = ask_from(port, from, post_json("/me/auth/otp/start", {{"email", email}})).first;
            (status == 200 ? attacker_ok : attacker_refused)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
          }
        });
      }
      // The attackers ask first: under a limit per e-mail alone they would
      // hold its interval by now.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::string from = "127.0.9." + std::to_string(++victim_address);
      const auto began = Clock::now();
      bool ok = false;
      const auto start = ask_from(port, from, post_json("/me/auth/otp/start", {{"email", email}}));
      if (start.first == 200) {
        const auto reply = nlohmann::json::parse(start.second, nullptr, false);
        const std::string challenge = reply.is_object() ? reply.value("challenge_id", "") : "";
        if (!challenge.empty()) {
          const auto confirm = ask_from(port, from,
                                        post_json("/me/auth/otp/verify", {{"email", email},
                                                                           {"code", supersede ? upstream.mail_of(email)
                                                                                   : upstream.mail_for(email, challenge)},
                                                                           {"challenge_id", challenge}}));
          ok = confirm.first == 200;
        }
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      if (ok && seconds <= 60.0) ++verified;
      slowest = std::max(slowest, seconds);
      stop = true;
      for (auto& t : polling) t.join();
    }
    std::printf("%sattacker polling the victim's e-mail every 0.25 s from %d address%s: victim verified a challenge "
                "in %d of %d runs (ratio to the goal, all: %.2f), slowest sign-in %.2f s (ratio to the 60 s goal "
                "%.3f); attacker's starts %ld admitted, %ld refused; mails the service sent %ld\n",
                supersede ? "[service where a newer code supersedes] " : "", attackers,
                attackers == 1 ? "" : "es of 127/8", verified, runs,
                static_cast<double>(verified) / runs, slowest, slowest / 60.0, attacker_ok.load(),
                attacker_refused.load(), upstream.mails() - mails_before);
    if (verified != runs && !supersede) missed = true;
  }
  server.stop();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return missed ? 1 : 0;
}

// server_bench mailbox [RUNS]
//   One hosted server whose account service answers each start after
//   50 ms. For each of RUNS (default 10) e-mails, 20 strangers, each from an
//   address of its own, ask for its code twice at once; then its owner, from
//   yet another address, asks once and confirms with the code of the
//   challenge it was handed, as its mailbox holds it. Then RUNS e-mails more
//   whose owner asks at the moment the strangers' starts fill the e-mail's
//   cap, all still with the service. Goals: at most kOtpStartsPerEmail
//   mails per e-mail, and the owner verifies RUNS of RUNS each time.
int mailbox(int runs) {
  constexpr int kStrangers = 20;
  auto home = support::make_private_temp_dir("server-bench-mailbox");
  if (!home) return 1;
  SlowUpstream upstream(std::chrono::milliseconds(50));
  runtime::EnvOverride env;
  sign_in_env(env, upstream.base_url());
  auto started = start_reporting(hosted_options(*home));
  if (!started) return 1;
  auto& server = **started;
  const std::uint16_t port = server.port();
  const auto cap = static_cast<long>(server::kOtpStartsPerEmail);
  // The owner's sign-in: a start, then a confirm with the code of the
  // challenge it was handed, as its mailbox holds it.
  const auto owner_signs_in = [&](const std::string& from, const std::string& email) {
    const auto start = ask_from(port, from, post_json("/me/auth/otp/start", {{"email", email}}));
    if (start.first != 200) return false;
    const auto reply = nlohmann::json::parse(start.second, nullptr, false);
    const std::string challenge = reply.is_object() ? reply.value("challenge_id", "") : "";
    if (challenge.empty()) return false;
    const auto confirm = ask_from(
        port, from,
        post_json("/me/auth/otp/verify",
                  {{"email", email}, {"code", upstream.mail_for(email, challenge)}, {"challenge_id", challenge}}));
    return confirm.first == 200;
  };
  bool missed = false;
  // First the owner asks once the strangers are answered; then at the moment
  // their starts fill the e-mail's cap and are all still with the service.
  for (const bool beside : {false, true}) {
    int verified = 0;
    long most_mails = 0;
    long stranger_answers = 0;
    for (int run = 0; run < runs; ++run) {
      const std::string email = std::string(beside ? "mailbox-beside-" : "mailbox-") + std::to_string(run) +
                                "@example.com";
      const long before = upstream.mails();
      const long arrived_before = upstream.arrived();
      std::vector<std::thread> strangers;
      std::atomic<long> answered{0};
      for (int a = 0; a < kStrangers; ++a) {
        strangers.emplace_back([&, from = "127." + std::to_string(beside ? 3 : 1) + "." + std::to_string(run + 1) +
                                          "." + std::to_string(a + 1)] {
          for (int i = 0; i < 2; ++i) {
            if (ask_from(port, from, post_json("/me/auth/otp/start", {{"email", email}})).first == 200) ++answered;
          }
        });
      }
      bool owner_ok = false;
      const std::string from = std::string(beside ? "127.4.0." : "127.2.0.") + std::to_string(run + 1);
      if (beside) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (upstream.arrived() - arrived_before < cap && Clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        owner_ok = owner_signs_in(from, email);
      }
      for (auto& t : strangers) t.join();
      stranger_answers += answered.load();
      if (!beside) owner_ok = owner_signs_in(from, email);
      most_mails = std::max(most_mails, upstream.mails() - before);
      if (owner_ok) ++verified;
    }
    std::printf("mailbox asked for from %d addresses, twice each, the owner asking %s: at most %ld mails per e-mail "
                "(goal at most %ld, ratio %.2f); owner verified %d of %d (ratio to the goal %.2f); strangers answered "
                "200 %ld of %d\n",
                kStrangers, beside ? "while the cap's mails are with the service" : "after them", most_mails, cap,
                static_cast<double>(most_mails) / static_cast<double>(cap), verified, runs,
                static_cast<double>(verified) / runs, stranger_answers, 2 * kStrangers * runs);
    missed = missed || most_mails > cap || verified != runs;
  }
  server.stop();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return missed ? 1 : 0;
}

// server_bench queue-429 [PAST]
//   One hosted server whose model gateway never answers. A tenant sends
//   all at once as many chats as its queue takes (its running share and
//   the queue bound) and PAST (default 104) more; another tenant sends a
//   message to each of as many idle sessions. Goal: every refused chat
//   and message stores nothing, PAST of PAST: no session beyond one per
//   chat taken, no message in a session whose message was refused.
int queue_refusals(int past) {
  auto home = support::make_private_temp_dir("server-bench-queue-429");
  if (!home) return 1;
  runtime::EnvOverride env;
  sign_in_env(env);
  server::ServeOptions options = hosted_options(*home);
  const std::size_t running = server::tenant_share(options.turn_workers);
  const std::size_t taken = running + options.outside_limits.queued_per_tenant;
  const std::size_t sent = taken + static_cast<std::size_t>(past);
  nlohmann::json replies = nlohmann::json::array();
  for (std::size_t i = 0; i < 2 * sent; ++i) replies.push_back({{"kind", "stall"}, {"ms", 600000}, {"headers", false}});
  auto script = gateway::parse_script(nlohmann::json{{"replies", replies}}.dump());
  if (!script) return 1;
  gateway::Gateway gw;
  if (!gw.start(std::move(*script))) return 1;
  auto started = start_reporting(options);
  if (!started) return 1;
  auto& server = **started;
  const auto& store = server.state().store();
  server_store::ProviderCredentialWrite key;
  key.api_key = "bench-key";
  key.base_url = gw.base_url();
  bool missed = false;
  for (const bool messages : {false, true}) {
    auto user = store.create_user(messages ? "M" : "C");
    if (!user || !store.upsert_provider_credential(user->first, "tarvik", key)) return 1;
    httplib::Client http("127.0.0.1", server.port());
    const httplib::Headers auth{{"Authorization", "Bearer " + user->second}};
    std::vector<std::string> idle;
    for (std::size_t i = 0; messages && i < sent; ++i) {
      auto made = http.Post("/sessions", auth, "{}", "application/json");
      if (!made || made->status != 201) return 1;
      idle.push_back(nlohmann::json::parse(made->body)["session_id"]);
    }
    std::vector<int> fds(sent, -1);
    std::vector<std::thread> senders;
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < sent; ++i) {
      fds[i] = connect_to(server.port(), 0);
      if (fds[i] < 0) return 1;
    }
    // Every request at once: the refusals race the requests taken.
    for (std::size_t i = 0; i < sent; ++i) {
      senders.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        send_all(fds[i], messages ? post_json("/sessions/" + idle[i] + "/message", {{"message", "hi"}}, user->second)
                                  : post_json("/v1/chat", {{"message", "hello"}, {"cwd", "/"}}, user->second));
      });
    }
    go = true;
    for (auto& t : senders) t.join();
    const std::size_t refused = count_429(fds, static_cast<std::size_t>(past));
    std::size_t stored_anyway = 0;
    if (messages) {
      for (std::size_t i = 0; i < sent; ++i) {
        char head[12] = {};
        if (::recv(fds[i], head, sizeof(head), MSG_PEEK | MSG_DONTWAIT) != 12 ||
            std::string_view(head, 12) != "HTTP/1.1 429") {
          continue;
        }
        auto session = http.Get("/sessions/" + idle[i], auth);
        if (!session || !nlohmann::json::parse(session->body)["session"]["messages"].empty()) ++stored_anyway;
      }
    } else {
      auto listed = store.list_sessions(user->first);
      const std::size_t sessions = listed ? listed->size() : 0;
      const std::size_t accepted = sent - refused;
      stored_anyway = sessions > accepted ? sessions - accepted : 0;
    }
    const std::size_t clean = refused - std::min(refused, stored_anyway);
    std::printf("%zu %s at once past a queue of %zu (%zu running, bound %zu): %zu answered 429 (ratio to the %d "
                "past the bound %.2f); refused that stored nothing %zu of %zu (ratio to the goal, all: %.2f)\n",
                sent, messages ? "messages to idle sessions" : "chats", taken, running,
                options.outside_limits.queued_per_tenant, refused, past,
                static_cast<double>(refused) / past, clean, refused,
                refused > 0 ? static_cast<double>(clean) / static_cast<double>(refused) : 0.0);
    if (refused != static_cast<std::size_t>(past) || clean != refused) missed = true;
    for (const int fd : fds) ::close(fd);
  }
  gw.stop();
  server.stop();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return missed ? 1 : 0;
}

// server_bench keyless-outside [CLIENTS] [REQUESTS]
//   Keyless sign-in confirms from four addresses, CLIENTS (default 64)
//   connections sending one after another, held 5 s each by the account
//   service, beside a keyed tenant's GET /me/auth/status timed REQUESTS
//   (default 200) times (an outside call too). The confirms held at once
//   beside their part of the outside-call threads; the tenant's p99 beside
//   the 50 ms goal and the idle floor.
int keyless_outside(int clients, int requests) {
  constexpr double kGoalMs = 50.0;
  auto home = support::make_private_temp_dir("server-bench-keyless");
  if (!home) return 1;
  SlowUpstream upstream(std::chrono::milliseconds(500), std::chrono::milliseconds(5000));
  runtime::EnvOverride env;
  sign_in_env(env, upstream.base_url());
  server::ServeOptions options = hosted_options(*home);
  auto started = start_reporting(options);
  if (!started) return 1;
  auto& server = **started;
  auto b = server.state().store().create_user("B");
  if (!b) return 1;
  const auto floor = get_latencies(server.port(), "/me/auth/status", b->second, requests);
  Flood flood(
      server.port(), clients, [](int client) { return "127.0.4." + std::to_string(1 + client % 4); },
      [](int client, long serial) {
        return post_json("/me/auth/otp/verify", {{"email", "k" + std::to_string(client) + "-" +
                                                                std::to_string(serial) + "@example.com"},
                                                  {"code", "000000"},
                                                  {"challenge_id", "c-0"}});
      });
  const auto ramp = Clock::now();
  while (upstream.most_confirming() < static_cast<long>(options.outside_limits.keyless_call_threads) &&
         Clock::now() - ramp < std::chrono::seconds(10)) {
    usleep(10000);
  }
  const auto loaded = get_latencies(server.port(), "/me/auth/status", b->second, requests);
  const long held = upstream.most_confirming();
  flood.stop();
  std::printf("keyless confirms from 4 addresses, %d connections, each held 5 s: at most %ld held at once "
              "(ratio to their part of %zu of the %zu outside-call threads: %.2f, goal <= 1); answered meanwhile "
              "%ld 429, %ld other\n",
              clients, held, options.outside_limits.keyless_call_threads, server::kOutsideCallThreads,
              static_cast<double>(held) / static_cast<double>(options.outside_limits.keyless_call_threads),
              flood.refused(), flood.other());
  std::printf("tenant B GET /me/auth/status, idle (floor): p50 %.2f ms, p99 %.2f ms\n", percentile(floor, 0.5),
              percentile(floor, 0.99));
  print_latency("tenant B GET /me/auth/status beside them", loaded, floor, requests, kGoalMs);
  const bool missed = static_cast<int>(loaded.size()) < requests || percentile(loaded, 0.99) >= kGoalMs ||
                      held > static_cast<long>(options.outside_limits.keyless_call_threads);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // the confirms still held end first
  server.stop();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return missed ? 1 : 0;
}

// Keyless confirms from `addresses` addresses, each keeping one going (its
// next sent once the last is answered, so its queue drains between calls),
// each held `hold` by the account service: more than the keyless threads
// serve at once. Once every address has had a turn, a newcomer from an
// address of its own confirms `runs` times; its wait beside the floor (one
// confirm alone) should be one held call at most, not a turn of every
// address.
int keyless_newcomer(int addresses, int runs) {
  const auto hold = std::chrono::milliseconds(2000);
  auto home = support::make_private_temp_dir("server-bench-newcomer");
  if (!home) return 1;
  SlowUpstream upstream(std::chrono::milliseconds(10), hold);
  runtime::EnvOverride env;
  sign_in_env(env, upstream.base_url());
  server::ServeOptions options = hosted_options(*home);
  auto started = start_reporting(options);
  if (!started) return 1;
  auto& server = **started;
  const auto confirm = [](const std::string& email) {
    return post_json("/me/auth/otp/verify", {{"email", email}, {"code", "000000"}, {"challenge_id", "c-0"}});
  };
  // One confirm from `from`, answered whatever its status; milliseconds.
  const auto timed = [&](const std::string& from, const std::string& email) {
    const auto start = Clock::now();
    const int fd = client::connect_from(server.port(), from);
    if (fd < 0) return -1.0;
    timeval timeout{600, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string pending;
    const bool answered = send_all(fd, confirm(email)) && client::read_answer(fd, pending).first != 0;
    ::close(fd);
    return answered ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1.0;
  };
  const double floor = timed("127.0.9.1", "floor@example.com");
  Flood flood(
      server.port(), addresses, [](int client) { return own_address(client); },
      [&](int client, long serial) {
        return confirm("n" + std::to_string(client) + "-" + std::to_string(serial) + "@example.com");
      });
  // Every address answered at least once (the answers come in rounds).
  const long threads = static_cast<long>(options.outside_limits.keyless_call_threads);
  const long rounds = (addresses + threads - 1) / threads;
  const auto ramp = Clock::now();
  while (flood.ok() + flood.other() < addresses + threads && Clock::now() - ramp < rounds * 4 * hold) usleep(20000);
  std::vector<double> waits;
  for (int run = 0; run < runs; ++run) {
    waits.push_back(timed("127.0.9." + std::to_string(2 + run), "newcomer" + std::to_string(run) + "@example.com"));
  }
  flood.stop();
  std::sort(waits.begin(), waits.end());
  const double worst = waits.empty() ? -1.0 : waits.back();
  std::printf("keyless confirms from %d addresses, one going each, each held %lld ms by the account service, "
              "%ld keyless threads (a turn of every address: %ld held calls)\n",
              addresses, static_cast<long long>(hold.count()), threads, rounds);
  std::printf("  a newcomer's confirm from an address of its own, %d runs: floor (alone) %.0f ms; beside them "
              "p50 %.0f ms, worst %.0f ms; worst ratio to the floor plus one held call %.2f (goal <= 1)\n",
              runs, floor, waits.empty() ? -1.0 : percentile(waits, 0.5), worst,
              worst / (floor + static_cast<double>(hold.count())));
  std::this_thread::sleep_for(hold + std::chrono::seconds(1));  // the confirms still held end first
  server.stop();
  std::error_code ec;
  fs::remove_all(*home, ec);
  const bool missed = floor < 0 || worst < 0 || worst > floor + static_cast<double>(hold.count()) * 1.5;
  return missed ? 1 : 0;
}

}  // namespace bench_waits
