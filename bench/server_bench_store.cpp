// server_bench store-writes [CONNECTIONS] [SECONDS]
//   One tenant loops 1.9 MB POST /sessions on CONNECTIONS (default 64)
//   connections from an address of its own for SECONDS (default 10), every
//   write stored (no quota, the address's body share raised to the whole
//   budget: the store's writer is what is measured), while another tenant
//   posts 1 KB sessions one after another. The other tenant's p99 beside
//   its goal (100 ms) and as a ratio to its p99 alone, measured first in
//   the same run; the looping tenant's stored writes per second show the
//   load was there.
//
// server_bench full-disk [MEGABYTES]
//   A local server whose home is a tmpfs of MEGABYTES (default 64; as root,
//   in a mount namespace of its own; else the store's free-space probe says
//   the disk is full). Sessions of 1.9 MB are posted until refused, then
//   something else takes the disk's last byte: how the writes were refused
//   (507, not 500), and reads and deletes that worked, each beside its goal
//   (every one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attack_client.hpp"
#include "config/environment.hpp"
#include "server/server.hpp"
#include "support/files.hpp"

namespace bench_store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace client = bench::client;
using json = nlohmann::json;

using client::percentile;
using client::read_answer;
using client::send_all;

int connect_from(std::uint16_t port, const char* from) {
  client::Dial dial;
  dial.receive_timeout_s = 60;
  return client::connect_from(port, from, dial);
}

std::string post(const std::string& path, const std::string& body, const std::string& bearer) {
  return client::http_request("POST", path, bearer, body);
}

std::string request(const char* method, const std::string& path, const std::string& bearer) {
  return client::http_request(method, path, bearer);
}

// One client's keep-alive connection, reconnected when the server closes it.
class Connection {
 public:
  Connection(std::uint16_t port, const char* from) : port_(port), from_(from) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::pair<int, std::string> ask(const std::string& text) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connect_from(port_, from_);
      if (fd_ < 0) return {0, std::string()};
      if (send_all(fd_, text)) {
        auto answer = read_answer(fd_, seen_);
        if (answer.first != 0) return answer;
      }
      close();
    }
    return {0, std::string()};
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    seen_.clear();
  }
  std::uint16_t port_;
  const char* from_;
  int fd_ = -1;
  std::string seen_;
};

// 1 KB session posts one after another for `seconds`: their latencies in ms
// and the statuses other than 201.
std::vector<double> small_posts(std::uint16_t port, const std::string& bearer, double seconds, int& failed) {
  Connection c(port, "127.0.0.1");
  const std::string text = post("/sessions", json{{"system", std::string(1000, 's')}}.dump(), bearer);
  std::vector<double> ms;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const auto answer = c.ask(text);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer.first != 201) ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ms;
}

server::ServeOptions options_in(const fs::path& home, bool hosted) {
  server::ServeOptions options;
  options.config_home = home;
  options.port = 0;
  options.hosted = hosted;
  options.log = std::fopen("/dev/null", "w");
  return options;
}

}  // namespace

int store_writes(int connections, int seconds) {
  runtime::EnvOverride env;
  env.set("TARVIK_HOSTED_USER_LOGIN", "1").set("TARVIK_SECRET_KEY", "server-bench-secret");
  auto home = support::make_private_temp_dir("server-bench-store");
  if (!home) return 1;
  auto options = options_in(*home, true);
  options.store_limits.tenant_quota = 0;
  options.transport_limits.address_body_budget = options.transport_limits.body_budget;
  auto started = server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "server_bench: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& server = **started;
  auto writer = server.state().store().create_user("writer");
  auto victim = server.state().store().create_user("victim");
  if (!writer || !victim) return 1;

  int failed_alone = 0;
  const auto alone = small_posts(server.port(), victim->second, 3.0, failed_alone);

  const std::string large = post("/sessions", json{{"system", std::string(1'900'000, 'w')}}.dump(), writer->second);
  // The rule's own floor: one large write, alone, and the small one after it.
  std::vector<double> large_alone;
  {
    Connection c(server.port(), "127.0.0.2");
    for (int i = 0; i < 20; ++i) {
      const auto start = Clock::now();
      c.ask(large);
      large_alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<long> stored{0};
  std::atomic<long> refused{0};
  std::vector<std::thread> loop;
  for (int i = 0; i < connections; ++i) {
    loop.emplace_back([&, port = server.port()] {
      Connection c(port, "127.0.0.2");
      while (!stop.load()) {
        const int status = c.ask(large).first;
        (status == 201 ? stored : refused).fetch_add(1);
      }
    });
  }
  // The loop is at full pace before the victim is timed.
  while (stored.load() < connections && stored.load() + refused.load() < 4L * connections) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const long stored_before = stored.load();
  const auto loaded_from = Clock::now();
  int failed_loaded = 0;
  const auto loaded = small_posts(server.port(), victim->second, seconds, failed_loaded);
  const double loaded_seconds = std::chrono::duration<double>(Clock::now() - loaded_from).count();
  const long stored_during = stored.load() - stored_before;
  stop = true;
  for (auto& t : loop) t.join();

  const double p99_alone = percentile(alone, 0.99);
  const double p99 = percentile(loaded, 0.99);
  std::printf("store-writes: %d connections looping 1.9 MB session posts: %.1f stored/s (%.0f MB/s), %ld refused\n",
              connections, stored_during / loaded_seconds, stored_during * 1.9 / loaded_seconds, refused.load());
  std::printf("  another tenant's 1 KB POST alone:   p50 %.1f ms  p99 %.1f ms  (%zu posts, %d not 201)\n",
              percentile(alone, 0.5), p99_alone, alone.size(), failed_alone);
  std::printf("  beside the loop:                    p50 %.1f ms  p99 %.1f ms  max %.1f ms  (%zu posts, %d not 201)\n",
              percentile(loaded, 0.5), p99, percentile(loaded, 1.0), loaded.size(), failed_loaded);
  // Waiting behind one write being written, then its own: the most the
  // turns allow, with nothing of the machine's load taken out.
  const double one_write = percentile(large_alone, 0.99) + p99_alone;
  std::printf("  one 1.9 MB write alone:             p50 %.1f ms  p99 %.1f ms  (%zu posts)\n",
              percentile(large_alone, 0.5), percentile(large_alone, 0.99), large_alone.size());
  std::printf("  p99 %.1f ms against its goal of 100 ms: %.2fx; %.1fx its p99 alone; %.2fx one write's p99 and "
              "its own\n",
              p99, p99 / 100.0, p99 / std::max(p99_alone, 0.001), p99 / std::max(one_write, 0.001));
  started->reset();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return p99 <= 100.0 && failed_loaded == 0 ? 0 : 1;
}

int full_disk(int megabytes) {
  runtime::EnvOverride env;
  env.set("TARVIK_SECRET_KEY", "server-bench-secret").unset("TARVIK_HOSTED_USER_LOGIN");
  auto dir = support::make_private_temp_dir("server-bench-disk");
  if (!dir) return 1;
  const fs::path home = *dir / "home";
  fs::create_directories(home);
  bool tmpfs = ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", home.c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(megabytes) + "m,mode=0700").c_str()) == 0;
  auto options = options_in(home, false);
  // A floor and reserve in proportion to the small disk.
  options.store_limits.free_disk_floor = static_cast<std::uint64_t>(megabytes) * 1024 * 1024 / 8;
  options.store_limits.delete_reserve = static_cast<std::uint64_t>(megabytes) * 1024 * 1024 / 16;
  auto started = server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "server_bench: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& server = **started;
  Connection c(server.port(), "127.0.0.1");
  const std::string large = post("/sessions", json{{"system", std::string(1'900'000, 'd')}}.dump(), "");
  std::vector<std::string> ids;
  int last = 0;
  std::string reason;
  for (int i = 0; i < 10'000; ++i) {
    // Without a small disk of its own, the probe says full after a few.
    if (!tmpfs && ids.size() == 8) {
      server.state().store().set_free_disk_probe([]() -> std::optional<std::uint64_t> { return 0; });
    }
    auto [status, body] = c.ask(large);
    if (status != 201) {
      last = status;
      reason = body;
      break;
    }
    ids.push_back(json::parse(body)["session_id"]);
  }
  long filler_bytes = 0;
  if (tmpfs) {
    std::FILE* filler = std::fopen((home / "filler").c_str(), "w");
    const std::string block(64 * 1024, 'f');
    std::size_t n = 0;
    while (filler && (n = std::fwrite(block.data(), 1, block.size(), filler)) == block.size()) filler_bytes += n;
    if (filler) std::fclose(filler);
  }
  int refused_507 = 0, refused_other = 0;
  for (int i = 0; i < 20; ++i) {
    const int status = c.ask(post("/sessions", "{}", "")).first;
    (status == 507 ? refused_507 : refused_other)++;
  }
  int reads_ok = 0, reads = 0;
  for (int i = 0; i < 20; ++i) {
    ++reads;
    if (c.ask(request("GET", "/sessions", "")).first == 200) ++reads_ok;
    if (!ids.empty()) {
      ++reads;
      if (c.ask(request("GET", "/sessions/" + ids[static_cast<std::size_t>(i) % ids.size()], "")).first == 200) {
        ++reads_ok;
      }
    }
  }
  int deletes_ok = 0;
  std::string delete_failures;
  for (const auto& id : ids) {
    const auto [status, body] = c.ask(request("DELETE", "/sessions/" + id, ""));
    if (status == 204) {
      ++deletes_ok;
    } else if (delete_failures.size() < 1000) {
      delete_failures += "\n    delete " + std::to_string(deletes_ok + 1) + ": " + std::to_string(status) + " " + body;
    }
  }
  std::printf("full-disk (%s): %zu sessions of 1.9 MB stored, then %d: %s\n",
              tmpfs ? (std::to_string(megabytes) + " MiB tmpfs").c_str() : "free-space probe at 0", ids.size(), last,
              reason.c_str());
  if (tmpfs) std::printf("  filled the last %.1f MiB beside the store\n", filler_bytes / 1048576.0);
  std::printf("  small writes on the full disk: %d of 20 refused 507 (goal 20), %d otherwise\n", refused_507,
              refused_other);
  std::printf("  reads: %d of %d answered 200 (goal all, %.2fx)\n", reads_ok, reads,
              reads > 0 ? static_cast<double>(reads_ok) / reads : 0.0);
  std::printf("  deletes: %d of %zu answered 204 (goal all, %.2fx)%s\n", deletes_ok, ids.size(),
              ids.empty() ? 0.0 : static_cast<double>(deletes_ok) / static_cast<double>(ids.size()),
              delete_failures.c_str());
  started->reset();
  if (tmpfs) ::umount2(home.c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(*dir, ec);
  return last == 507 && refused_507 == 20 && reads_ok == reads && deletes_ok == static_cast<int>(ids.size()) ? 0 : 1;
}

}  // namespace bench_store

// The cases of this file; -1 when `mode` is none of them.
int store_bench(const std::string& mode, int argc, char** argv) {
  if (mode == "store-writes") {
    return bench_store::store_writes(argc > 2 ? std::atoi(argv[2]) : 64, argc > 3 ? std::atoi(argv[3]) : 10);
  }
  if (mode == "full-disk") return bench_store::full_disk(argc > 2 ? std::atoi(argv[2]) : 64);
  return -1;
}
