// server_bench skill-uploads [UPLOADS]
//   A hosted server on a disk it is told is 700 MB (the store's free-space
//   probe: 700 MB less what its home holds), its floor at 256 MiB. One
//   tenant sends UPLOADS (default 157) skill bundles of 4.3 KB that unpack
//   to 4 MiB each, from 4 connections at once, while another tenant posts
//   1 KB sessions one after another. Twice: with the tenant's quota at
//   200 MiB (it is refused at its quota; the other tenant's failures beside
//   their goal of 0, the uploader's bytes beside its quota), and with the
//   quota above the disk (the floor refuses every write: the disk's free
//   bytes at the end beside the floor, goal at or above it, and deletes
//   that worked, goal all).
//
// server_bench quota-cost [WRITES]
//   The cost of one small write of a tenant under its quota, with 10 and
//   with 1,000 sessions stored: WRITES (default 24000) rewrites of one small
//   session, timed through the store, and the kernel's free-space asks per
//   write. Floor: the same writes with no quota and no disk floor. Goal:
//   what the checks add to a write grows at most 1.1x from 10 sessions to
//   1,000 (the store's own growth with its size taken out). Beside it,
//   what summing the 1,000 sessions costs, as each write's check did.
#include <sys/statvfs.h>
#include <zip.h>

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

#include "config/environment.hpp"
#include "server/server.hpp"
#include "server/workspace_sizes.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"

namespace bench_quota {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::uint64_t kDisk = 700'000'000;

// A bundle of a SKILL.md and 4 MiB of zeros: about 4.3 KB sent.
std::string bomb_bundle(const fs::path& scratch) {
  const fs::path file = scratch / "bundle.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  static const std::string skill = "---\nname: big\ndescription: big\n---\nDo it.\n";
  static const std::string zeros(4 * 1024 * 1024 - skill.size(), '\0');
  zip_file_add(archive, "SKILL.md", zip_source_buffer(archive, skill.data(), skill.size(), 0), ZIP_FL_ENC_UTF_8);
  zip_file_add(archive, "data.bin", zip_source_buffer(archive, zeros.data(), zeros.size(), 0), ZIP_FL_ENC_UTF_8);
  if (zip_close(archive) != 0) return {};
  auto bytes = support::read_file(file);
  return bytes && *bytes ? **bytes : std::string();
}

struct UploadRun {
  int stored = 0;
  int refused_507 = 0;
  int other = 0;
  int victim_posts = 0;
  int victim_failed = 0;
  std::uint64_t uploader_bytes = 0;
  std::uint64_t free_at_end = 0;
  int deletes = 0;
  int deletes_ok = 0;
};

UploadRun upload_run(std::uint64_t quota, int uploads) {
  UploadRun run;
  auto home = support::make_private_temp_dir("server-bench-quota");
  if (!home) return run;
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  options.hosted = true;
  options.log = std::fopen("/dev/null", "w");
  options.store_limits.tenant_quota = quota;
  auto started = server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "server_bench: %s\n", started.error().message.c_str());
    return run;
  }
  auto& server = **started;
  const fs::path root = *home;
  server.state().store().set_free_disk_probe([root]() -> std::optional<std::uint64_t> {
    const std::uint64_t used = server::held_on_disk(root).bytes;
    return used >= kDisk ? 0 : kDisk - used;
  });
  auto uploader = server.state().store().create_user("uploader");
  auto victim = server.state().store().create_user("victim");
  if (!uploader || !victim) return run;
  const std::string bundle = bomb_bundle(*home);

  std::atomic<int> next{0};
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(60);
      const httplib::Headers as = {{"Authorization", "Bearer " + uploader->second}};
      while (next.fetch_add(1) < uploads) {
        auto res = c.Put("/v1/skills/big", as,
                         httplib::MultipartFormDataItems{{"bundle", bundle, "big.zip", "application/zip"}});
        if (res && res->status == 200) {
          ++stored;
        } else if (res && res->status == 507) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  std::vector<std::string> victim_ids;
  std::thread posts([&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(60);
    const httplib::Headers as = {{"Authorization", "Bearer " + victim->second}};
    const std::string body = json{{"system", std::string(1000, 's')}}.dump();
    // Beside the uploads, and as many again after them.
    int after = -1;
    while (after != 0) {
      auto res = c.Post("/sessions", as, body, "application/json");
      ++run.victim_posts;
      if (!res || res->status != 201) {
        ++run.victim_failed;
      } else {
        victim_ids.push_back(json::parse(res->body)["session_id"]);
      }
      if (after < 0 && done.load()) after = 20;
      if (after > 0) --after;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& t : senders) t.join();
  done = true;
  posts.join();
  run.stored = stored.load();
  run.refused_507 = refused.load();
  run.other = other.load();
  run.uploader_bytes = server::held_on_disk(*home / "server-skills" / "users" / uploader->first).bytes;
  const std::uint64_t used = server::held_on_disk(*home).bytes;
  run.free_at_end = used >= kDisk ? 0 : kDisk - used;
  {
    httplib::Client c("127.0.0.1", server.port());
    const httplib::Headers as = {{"Authorization", "Bearer " + victim->second}};
    for (const auto& id : victim_ids) {
      ++run.deletes;
      auto res = c.Delete("/sessions/" + id, as);
      if (res && res->status == 204) ++run.deletes_ok;
    }
  }
  started->reset();
  std::error_code ec;
  fs::remove_all(*home, ec);
  return run;
}

double per_write_us(const server_store::ServerStore& store, int writes) {
  server_store::SessionRow row;
  row.id = "hot";
  row.user_id = "t";
  row.model = "m";
  row.cwd = "/w";
  row.created_at = row.updated_at = 1;
  row.session_json = std::string(1000, 'h');
  (void)store.store_session(row);
  const auto start = Clock::now();
  for (int i = 0; i < writes; ++i) {
    row.updated_at = static_cast<std::uint64_t>(i + 2);
    (void)store.update_session(row);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / writes;
}

// A store of one tenant with `sessions` sessions, bounded or not, and the
// free-space asks its writes made of the kernel.
struct CostStore {
  fs::path dir;
  std::optional<server_store::ServerStore> store;
  std::shared_ptr<std::atomic<long>> asks = std::make_shared<std::atomic<long>>(0);
  std::vector<double> us;  // per write, one figure a round
};

void open_cost_store(CostStore& out, int sessions, bool bounded) {
  auto dir = support::make_private_temp_dir("server-bench-cost");
  if (!dir) return;
  out.dir = *dir;
  server_store::StoreBounds bounds;
  if (bounded) {
    bounds.tenant_quota = 1024ull * 1024 * 1024;
    bounds.free_disk_floor = 16ull * 1024 * 1024;
    bounds.measure_outside = [](std::string_view) { return server_store::DiskUse{}; };
  }
  auto store = server_store::ServerStore::open(out.dir / "knowledge.db", bounds);
  if (!store) return;
  const fs::path folder = out.dir;
  store->set_free_disk_probe([asks = out.asks, folder]() -> std::optional<std::uint64_t> {
    ++*asks;
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  });
  (void)store->ensure_user("t");
  server_store::SessionRow row;
  row.user_id = "t";
  row.model = "m";
  row.cwd = "/w";
  row.created_at = row.updated_at = 1;
  row.session_json = std::string(2000, 's');
  for (int i = 0; i < sessions; ++i) {
    row.id = "s" + std::to_string(i);
    (void)store->store_session(row);
  }
  out.store.emplace(std::move(*store));
}

// The quickest round: what the write costs with the least of the
// machine's other load in it.
double quickest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

}  // namespace

int skill_uploads(int uploads) {
  runtime::EnvOverride env;
  env.set("TARVIK_HOSTED_USER_LOGIN", "1").set("TARVIK_SECRET_KEY", "server-bench-secret").unset("TARVIK_OWNER_TENANT");
  constexpr std::uint64_t kQuota = 200ull * 1024 * 1024;
  const UploadRun at_quota = upload_run(kQuota, uploads);
  std::printf("skill-uploads: %d bundles of 4.3 KB unpacking to 4 MiB, a 700 MB disk, floor 256 MiB\n", uploads);
  std::printf("  at a 200 MiB quota: %d stored, %d refused 507, %d other; the uploader holds %.1f MiB, %.3fx its quota "
              "(goal <= 1)\n",
              at_quota.stored, at_quota.refused_507, at_quota.other, at_quota.uploader_bytes / 1048576.0,
              static_cast<double>(at_quota.uploader_bytes) / kQuota);
  std::printf("    another tenant's 1 KB POST /sessions: %d of %d failed (goal 0)\n", at_quota.victim_failed,
              at_quota.victim_posts);
  const UploadRun at_floor = upload_run(4ull * 1024 * 1024 * 1024, uploads);
  const double floor = 256.0 * 1024 * 1024;
  std::printf("  quota above the disk: %d stored, %d refused 507, %d other; free at the end %.1f MiB, %.3fx the floor "
              "(goal >= 1)\n",
              at_floor.stored, at_floor.refused_507, at_floor.other, at_floor.free_at_end / 1048576.0,
              at_floor.free_at_end / floor);
  std::printf("    another tenant's 1 KB posts refused: %d of %d (the floor holds every tenant alike); its deletes "
              "after: %d of %d 204 (goal all)\n",
              at_floor.victim_failed, at_floor.victim_posts, at_floor.deletes_ok, at_floor.deletes);
  const bool ok = at_quota.victim_failed == 0 && at_quota.other == 0 && at_quota.uploader_bytes <= kQuota &&
                  at_floor.free_at_end >= floor && at_floor.deletes_ok == at_floor.deletes && at_floor.other == 0;
  return ok ? 0 : 1;
}

int quota_cost(int writes) {
  // Plain and bounded, 10 and 1,000 sessions, in rounds taken in turn, so
  // the machine's load falls on each alike; the quickest round is reported.
  CostStore stores[4];
  open_cost_store(stores[0], 10, false);
  open_cost_store(stores[1], 1000, false);
  open_cost_store(stores[2], 10, true);
  open_cost_store(stores[3], 1000, true);
  for (auto& s : stores) {
    if (!s.store) return 1;
    (void)per_write_us(*s.store, writes / 10);  // warm
    *s.asks = 0;
  }
  constexpr int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& s : stores) s.us.push_back(per_write_us(*s.store, writes / kRounds));
  }
  // What the check cost before: the tenant's rows summed for every write.
  std::vector<double> sum_us;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int i = 0; i < writes / kRounds; ++i) (void)stores[3].store->session_bytes("t");
    sum_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (writes / kRounds));
  }
  const double plain10 = quickest(stores[0].us);
  const double plain1000 = quickest(stores[1].us);
  const double held10 = quickest(stores[2].us);
  const double held1000 = quickest(stores[3].us);
  const double writes_made = static_cast<double>(writes / kRounds) * kRounds;
  std::printf("quota-cost: %d rewrites of a 1 KB session in %d rounds, time per write (quickest round)\n",
              writes / kRounds * kRounds, kRounds);
  std::printf("  no quota, no floor (floor):   10 sessions %.1f us, 1,000 sessions %.1f us\n", plain10, plain1000);
  std::printf("  quota and floor:              10 sessions %.1f us, 1,000 sessions %.1f us; %.4f and %.4f kernel "
              "free-space asks per write\n",
              held10, held1000, *stores[2].asks / writes_made, *stores[3].asks / writes_made);
  std::printf("  (summing the tenant's 1,000 sessions, as each write's check did before: %.1f us a write)\n",
              quickest(sum_us));
  const double ratio = held1000 / std::max(held10, 0.001);
  const double own = plain1000 / std::max(plain10, 0.001);
  // What the checks add, as a share of the write, at 1,000 sessions
  // against at 10: the store's own growth with its size taken out.
  const double check_growth = ratio / std::max(own, 0.001);
  std::printf("  1,000 against 10 sessions: %.2fx, the store alone %.2fx: the checks' share grew %.2fx (goal <= 1.1x)\n",
              ratio, own, check_growth);
  std::printf("  with the checks against without: %.2fx at 10, %.2fx at 1,000\n", held10 / std::max(plain10, 0.001),
              held1000 / std::max(plain1000, 0.001));
  for (auto& s : stores) {
    s.store.reset();
    std::error_code ec;
    fs::remove_all(s.dir, ec);
  }
  return check_growth <= 1.1 ? 0 : 1;
}

}  // namespace bench_quota

// The cases of this file; -1 when `mode` is none of them.
int quota_bench(const std::string& mode, int argc, char** argv) {
  if (mode == "skill-uploads") return bench_quota::skill_uploads(argc > 2 ? std::atoi(argv[2]) : 157);
  if (mode == "quota-cost") return bench_quota::quota_cost(argc > 2 ? std::atoi(argv[2]) : 24000);
  return -1;
}
