// server_bench chat-room [OPS]
//   What a hosted chat's checks before its model cost, beside the floor of
//   one 1 KB session write through the same store (a chat makes three): the
//   ask for the chat's room (kModelRunRoom through the route's row, given back
//   at once), and the look at a turn folder that is there (every message
//   and chat makes it, its turn again: the tenant's folder opened beneath
//   the workspaces held since start, its names looked at beneath it). OPS
//   (default 20000) of each, timed as the thread's CPU, best of three rounds
//   taken in turns. Goal: the ask at most 0.25x the floor; the tenant's
//   folder opened beneath the held workspaces at most 1.05x opening it by
//   its path, as the look did before (timed beside it).
//
// server_bench ledger-tenants [WRITES] [TENANTS]
//   The cost of a hosted tenant's 1 KB session write (what POST /sessions
//   stores) beside TENANTS (default 100,000) tenants that each hold an
//   empty folder (a block and an inode, measured on the store's thread
//   before the writes start), against the same writes with that one
//   tenant alone (the floor). WRITES (default 4000) new sessions each,
//   timed as the writing thread's CPU, best of three rounds taken in
//   turns. The disk's figure is a fixed one far above the floor. Goal: at
//   most 1.05x the floor.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/environment.hpp"
#include "server/limits.hpp"
#include "server/turn_folder.hpp"
#include "server/writing_routes.hpp"
#include "store/server_store.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"

namespace bench_ledger {
namespace {

namespace fs = std::filesystem;
using server_store::DiskSpace;
using server_store::DiskUse;

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Store {
  fs::path home;
  std::optional<server_store::ServerStore> store;
};

Store open_store(int tenants) {
  Store out;
  auto home = support::make_private_temp_dir("ledger-bench");
  if (!home) return out;
  out.home = *home;
  server_store::StoreBounds bounds;
  bounds.tenant_quota = 1ull << 30;
  bounds.free_disk_floor = 256ull << 20;
  bounds.measure_outside = [](std::string_view user) {
    return user == "writer" ? DiskUse{} : DiskUse{4096, 1};
  };
  bounds.outside_tenants = [tenants] {
    std::vector<std::string> names;
    for (int i = 0; i < tenants; ++i) names.push_back("t" + std::to_string(i));
    return names;
  };
  auto store = server_store::ServerStore::open(out.home / "knowledge.db", bounds);
  if (!store) return out;
  store->set_disk_probe([]() -> std::optional<DiskSpace> { return DiskSpace{80ull << 30, 5ull << 20, 4096, 16384}; });
  if (!store->ensure_user("writer")) return out;
  out.store = std::move(*store);
  return out;
}

// Seconds of CPU per write of `writes` new 1 KB sessions.
double write_cost(server_store::ServerStore& store, int writes, int round) {
  const std::string json(1024, 'x');
  const double started = thread_cpu_seconds();
  for (int i = 0; i < writes; ++i) {
    server_store::SessionRow row;
    row.id = "s" + std::to_string(round) + "-" + std::to_string(i);
    row.user_id = "writer";
    row.model = "m";
    row.cwd = "/";
    row.session_json = json;
    if (!store.store_session(row)) return -1;
  }
  return (thread_cpu_seconds() - started) / writes;
}

int ledger_tenants(int writes, int tenants) {
  runtime::EnvOverride env;
  env.set("TARVIK_SECRET_KEY", "ledger-bench-key");
  Store alone = open_store(0);
  Store many = open_store(tenants);
  if (!alone.store || !many.store) {
    std::fprintf(stderr, "[bench] could not open the stores\n");
    return 1;
  }
  // The first write reads every tenant's figures; the folders are
  // measured on the store's thread: wait until the last one is.
  server_store::SessionRow first;
  first.id = "first";
  first.user_id = "writer";
  first.model = "m";
  first.session_json = "{}";
  (void)alone.store->store_session(first);
  (void)many.store->store_session(first);
  const std::string last = "t" + std::to_string(tenants - 1);
  for (int i = 0; i < 6000; ++i) {
    auto held = many.store->holding(last);
    if (held && held->outside.inodes == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto held = many.store->holding(last);
  if (!held || held->outside.inodes != 1) {
    std::fprintf(stderr, "[bench] the tenants' folders were not measured\n");
    return 1;
  }
  double best_alone = 1e9;
  double best_many = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double a = write_cost(*alone.store, writes, round);
    const double m = write_cost(*many.store, writes, round);
    if (a < 0 || m < 0) {
      std::fprintf(stderr, "[bench] a write failed\n");
      return 1;
    }
    best_alone = std::min(best_alone, a);
    best_many = std::min(best_many, m);
  }
  const auto part = many.store->holding("writer");
  std::printf("1 KB session write, one tenant alone (floor): %.1f us CPU\n", best_alone * 1e6);
  std::printf("beside %d tenants holding an empty folder each: %.1f us CPU\n", tenants, best_many * 1e6);
  std::printf("ratio: %.3fx (goal: at most 1.05x)\n", best_many / best_alone);
  if (part && part->fair_part) {
    std::printf("the writer's part: %.1f GiB of a room of about 80 GiB (room over the tenants: %.2f MiB)\n",
                static_cast<double>(*part->fair_part) / (1ull << 30),
                80.0 * 1024 / static_cast<double>(tenants + 1));
  }
  std::error_code ec;
  alone.store.reset();
  many.store.reset();
  fs::remove_all(alone.home, ec);
  fs::remove_all(many.home, ec);
  return 0;
}

// Seconds of CPU per call of `op`; negative when one failed.
template <typename Op>
double op_cost(int ops, Op op) {
  const double started = thread_cpu_seconds();
  for (int i = 0; i < ops; ++i) {
    if (!op()) return -1;
  }
  return (thread_cpu_seconds() - started) / ops;
}

int chat_room(int ops) {
  runtime::EnvOverride env;
  env.set("TARVIK_SECRET_KEY", "ledger-bench-key");
  Store one = open_store(0);
  if (!one.store) {
    std::fprintf(stderr, "[bench] could not open the store\n");
    return 1;
  }
  server_store::ServerStore& store = *one.store;
  const server::WorkspacesRoot workspaces = server::workspaces_root(one.home);
  if (!server::make_turn_folder(&store, workspaces, "writer", "a/b")) {
    std::fprintf(stderr, "[bench] the turn folder was not made\n");
    return 1;
  }
  const auto ask = [&] {
    auto room = server::ask_route_room(store, "POST", "/v1/query", "writer", DiskUse{server::kModelRunRoom, 0});
    if (!room) return false;
    room->give_back_all();
    return true;
  };
  const auto look = [&] { return server::make_turn_folder(&store, workspaces, "writer", "a/b").has_value(); };
  const auto held_open = [&] { return server::open_tenant_folder(workspaces, "writer").has_value(); };
  const auto named_open = [&] { return support::Beneath::open(workspaces.tenant("writer")).has_value(); };
  double floor = 1e9;
  double asked = 1e9;
  double looked = 1e9;
  double held = 1e9;
  double named = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double w = write_cost(store, ops, round);
    const double a = op_cost(ops, ask);
    const double l = op_cost(ops, look);
    const double h = op_cost(ops * 4, held_open);
    const double n = op_cost(ops * 4, named_open);
    if (w < 0 || a < 0 || l < 0 || h < 0 || n < 0) {
      std::fprintf(stderr, "[bench] a write, an ask, a look or an open failed\n");
      return 1;
    }
    floor = std::min(floor, w);
    asked = std::min(asked, a);
    looked = std::min(looked, l);
    held = std::min(held, h);
    named = std::min(named, n);
  }
  std::printf("1 KB session write (floor): %.1f us CPU\n", floor * 1e6);
  std::printf("a chat's room ask: %.1f us CPU, %.3fx the floor (goal: at most 0.25x)\n", asked * 1e6, asked / floor);
  std::printf("a turn folder's look (a/b, there): %.1f us CPU, %.3fx the floor\n", looked * 1e6, looked / floor);
  std::printf("the tenant's folder opened beneath the held workspaces: %.2f us CPU, %.3fx opening it by its name "
              "(%.2f us; goal: at most 1.05x)\n",
              held * 1e6, held / named, named * 1e6);
  std::error_code ec;
  one.store.reset();
  fs::remove_all(one.home, ec);
  return 0;
}

}  // namespace

int ledger_bench(const std::string& mode, int argc, char** argv) {
  if (mode == "chat-room") return chat_room(argc > 2 ? std::atoi(argv[2]) : 20000);
  if (mode != "ledger-tenants") return -1;
  return ledger_tenants(argc > 2 ? std::atoi(argv[2]) : 4000, argc > 3 ? std::atoi(argv[3]) : 100'000);
}

}  // namespace bench_ledger
