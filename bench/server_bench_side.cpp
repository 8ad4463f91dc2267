// server_bench one-tenant [ROUNDS] [SECONDS]
//   A hosted server in this process and one tenant of it, whose short
//   turns (`POST /v1/chat`, the stand-in gateway answering at once, the
//   workspace memory on as by default) run eight at once, then one at a
//   time, round by round. Printed: turns a second and the process's CPU per
//   turn of each, and eight at once over one at a time. The tenant's turns
//   share its folders (the turn's folder, the memory file): what they wait
//   for of each other shows as a rate at once no better than alone. Run it
//   on the build before a change as well and compare the at-once figures
//   (goal: rate at least 0.95x, CPU per turn at most 1.05x the earlier
//   build's).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "server/server.hpp"
#include "store/server_store.hpp"
#include "hosted_server.hpp"

namespace bench_side {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figure {
  double rate = 0;    // turns a second
  double cpu_ms = 0;  // the process's CPU per turn
};

// `clients` threads each running chats of the tenant for `window`.
Figure chats(int port, const std::string& key, int clients, std::chrono::milliseconds window) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(std::chrono::seconds(60));
      const httplib::Headers as{{"Authorization", "Bearer " + key}};
      const std::string body = json{{"message", "hi"}, {"cwd", "/"}}.dump();
      ++ready;
      while (!go) std::this_thread::yield();
      while (!stop) {
        auto answered = c.Post("/v1/chat", as, body, "application/json");
        if (!answered || answered->status != 200) {
          ++failed;
          continue;
        }
        if (!stop) ++done;
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const double cpu_before = cpu_ms();
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(window);
  const int counted = done.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_ms() - cpu_before;
  stop = true;
  for (auto& t : threads) t.join();
  if (failed > 0) std::fprintf(stderr, "server_bench one-tenant: %d chats failed\n", failed.load());
  return Figure{counted / seconds, counted > 0 ? cpu / counted : 0};
}

}  // namespace

int one_tenant(int rounds, int seconds) {
  auto hosted = bench::start_hosted_server("server-bench-side");
  if (!hosted) return 1;

  json replies = json::array();
  for (int i = 0; i < 200000; ++i) {
    replies.push_back({{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", "done"}}})}});
  }
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  if (!script) return 1;
  gateway::Gateway gw;
  if (!gw.start(std::move(*script))) return 1;

  auto& server = hosted->server;
  auto& store = server->state().store();
  auto user = store.create_user("one");
  if (!user) return 1;
  server_store::ProviderCredentialWrite write;
  write.api_key = "bench-key";
  write.base_url = gw.base_url();
  if (!store.upsert_provider_credential(user->first, "tarvik", write)) return 1;

  const std::chrono::milliseconds window(seconds * 1000);
  chats(server->port(), user->second, 1, std::chrono::milliseconds(500));  // the workspace made, caches warm
  std::vector<double> rate8, rate1, cpu8, cpu1, rate_ratio, cpu_ratio;
  for (int r = 0; r < rounds; ++r) {
    // Which goes first alternates, so a drift of the machine falls on both.
    Figure eight, one;
    if (r % 2 == 0) {
      eight = chats(server->port(), user->second, 8, window);
      one = chats(server->port(), user->second, 1, window);
    } else {
      one = chats(server->port(), user->second, 1, window);
      eight = chats(server->port(), user->second, 8, window);
    }
    rate8.push_back(eight.rate);
    rate1.push_back(one.rate);
    cpu8.push_back(eight.cpu_ms);
    cpu1.push_back(one.cpu_ms);
    rate_ratio.push_back(one.rate > 0 ? eight.rate / one.rate : 0);
    cpu_ratio.push_back(one.cpu_ms > 0 ? eight.cpu_ms / one.cpu_ms : 0);
  }
  std::printf("server_bench one-tenant: %d rounds of %d s each, one hosted tenant's short chats\n", rounds, seconds);
  std::printf("  eight at once: %.1f turns/s, %.3f ms CPU per turn (median)\n", median(rate8), median(cpu8));
  std::printf("  one at a time: %.1f turns/s, %.3f ms CPU per turn (median)\n", median(rate1), median(cpu1));
  std::printf("  eight at once over one at a time: rate %.2fx, CPU per turn %.2fx (medians of the pairs)\n",
              median(rate_ratio), median(cpu_ratio));
  return 0;
}

}  // namespace bench_side
