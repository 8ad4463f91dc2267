// server_bench disk-shares [CASE...]
//   A hosted server on a disk it is told is 700 MB with 42,724 inodes (one
//   for every 16 KiB, as ext4 makes them): the store's disk probe is 700 MB
//   and those inodes less what its home holds, walked (blocks and an inode
//   for every file, folder and link). The floor is 256 MiB and the inodes
//   it stands for; the tenants' quota 1 GiB, above every fair part. Cases
//   (default: all):
//     tiny     one tenant uploads bundles of a SKILL.md and 127 one-byte
//              files until it is refused 20 times in a row, while another
//              tenant posts 1 KB sessions beside it and after;
//     chains   the same with bundles of 14 folder chains 8 deep, each with
//              a one-byte file at its end;
//     deep     one tenant's turn makes 30 `write_file` calls of an empty
//              file 1,000 folders deep, while another tenant posts;
//              goal of each of the three: 0 failures of the other tenant,
//              and the disk's free bytes and inodes at the end at or above
//              the floor;
//     newcomer one tenant uploads 4 MiB bundles until refused at its fair
//              part; a newcomer then uploads one and posts a session (goal:
//              both stored);
//     fillers  30 tenants in turn post 1.9 MB sessions, then 20 KB ones,
//              until refused; the store's log grows as it does under such
//              writes and keeps its size. Then a newcomer and a tenant that
//              has held one 1 KB session from the start each post a 1 KB
//              session (goal: both stored, and the disk's free bytes at the
//              end at or above the floor);
//     walk     one tenant holds 40,000 folders (chains 50 deep) and uploads
//              one-file skills over and over, its folders measured again
//              after each (the measure's refresh at 0; the disk's figure a
//              fixed one here, as cheap as the kernel's); another tenant's
//              one-file upload, timed beside that and alone (goal: the
//              median beside at most 2x the median alone).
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
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "server/server.hpp"
#include "server/workspace_sizes.hpp"
#include "store/server_store.hpp"
#include "support/files.hpp"

namespace bench_disk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::uint64_t kDisk = 700'000'000;
constexpr std::uint64_t kInodeBytes = 16 * 1024;
constexpr std::uint64_t kInodes = kDisk / kInodeBytes;
constexpr std::uint64_t kFloor = 256ull * 1024 * 1024;

struct Hosted {
  fs::path home;
  std::unique_ptr<server::Server> server;
  std::string key(const std::string& name) {
    auto made = server->state().store().create_user(name);
    return made ? made->second : std::string();
  }
  ~Hosted() {
    server.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// What the disk the server is told of has left: its size and inodes less
// what the server's home holds.
server_store::DiskSpace left_on(const fs::path& home) {
  const server_store::DiskUse used = server::held_on_disk(home, 10'000'000);
  server_store::DiskSpace space;
  space.free_bytes = used.bytes >= kDisk ? 0 : kDisk - used.bytes;
  space.free_inodes = used.inodes >= kInodes ? 0 : kInodes - used.inodes;
  space.block_bytes = 4096;
  space.inode_bytes = kInodeBytes;
  return space;
}

std::unique_ptr<Hosted> start_hosted(std::chrono::milliseconds refresh = server::kWorkspaceSizeRefresh) {
  auto home = support::make_private_temp_dir("server-bench-disk");
  if (!home) return nullptr;
  auto out = std::make_unique<Hosted>();
  out->home = *home;
  server::ServeOptions options;
  options.config_home = *home;
  options.port = 0;
  options.hosted = true;
  options.log = std::fopen("/dev/null", "w");
  options.store_limits.workspace_refresh = refresh;
  auto started = server::Server::start(options);
  if (!started) {
    std::fprintf(stderr, "server_bench: %s\n", started.error().message.c_str());
    return nullptr;
  }
  out->server = std::move(*started);
  const fs::path root = *home;
  out->server->state().store().set_disk_probe([root]() -> std::optional<server_store::DiskSpace> {
    return left_on(root);
  });
  return out;
}

std::string zip_of(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path file = scratch / "bundle.zip";
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return {};
  for (const auto& [name, content] : entries) {
    zip_file_add(archive, name.c_str(), zip_source_buffer(archive, content.data(), content.size(), 0),
                 ZIP_FL_ENC_UTF_8);
  }
  if (zip_close(archive) != 0) return {};
  auto bytes = support::read_file(file);
  return bytes && *bytes ? **bytes : std::string();
}

std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nDo it.\n"; }

std::string tiny_bundle(const fs::path& scratch) {
  std::vector<std::pair<std::string, std::string>> entries{{"SKILL.md", skill_md("tiny")}};
  for (int i = 0; i < 127; ++i) entries.emplace_back("f" + std::to_string(i), "x");
  return zip_of(scratch, entries);
}

std::string chain_bundle(const fs::path& scratch) {
  std::vector<std::pair<std::string, std::string>> entries{{"SKILL.md", skill_md("chain")}};
  for (int i = 0; i < 14; ++i) entries.emplace_back("c" + std::to_string(i) + "/a/b/c/d/e/f/g/x", "x");
  return zip_of(scratch, entries);
}

std::string big_bundle(const fs::path& scratch) {
  return zip_of(scratch, {{"SKILL.md", skill_md("big")}, {"data.bin", std::string(4 * 1024 * 1024 - 64, '\0')}});
}

// Another tenant's 1 KB posts, every 20 ms while `busy` and 20 after.
class Victim {
 public:
  Victim(int port, std::string key, const std::atomic<bool>& busy)
      : thread_([this, port, key = std::move(key), &busy] {
          httplib::Client c("127.0.0.1", port);
          c.set_read_timeout(60);
          const httplib::Headers as = {{"Authorization", "Bearer " + key}};
          const std::string body = json{{"system", std::string(1000, 's')}}.dump();
          int after = -1;
          while (after != 0) {
            auto res = c.Post("/sessions", as, body, "application/json");
            ++posts;
            if (!res || res->status != 201) ++failed;
            if (after < 0 && !busy.load()) after = 20;
            if (after > 0) --after;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  void join() { thread_.join(); }
  std::atomic<int> posts{0};
  std::atomic<int> failed{0};

 private:
  std::thread thread_;
};

int put_skill(httplib::Client& c, const std::string& key, const std::string& name, const std::string& bundle,
              const std::string& file = "b.zip") {
  const httplib::Headers as = {{"Authorization", "Bearer " + key}};
  auto res = c.Put("/v1/skills/" + name, as,
                   httplib::MultipartFormDataItems{{file == "SKILL.md" ? "skill_md" : "bundle", bundle, file,
                                                    file == "SKILL.md" ? "text/markdown" : "application/zip"}});
  return res ? res->status : 0;
}

bool floor_held(const fs::path& home, double& free_mib, double& free_inodes) {
  const auto left = left_on(home);
  free_mib = left.free_bytes / 1048576.0;
  free_inodes = static_cast<double>(*left.free_inodes);
  return left.free_bytes >= kFloor && *left.free_inodes >= kFloor / kInodeBytes;
}

// One tenant's bundles until 20 refusals in a row, another tenant posting.
bool bundles(const char* label, const char* skill, const std::string& (*make)(const fs::path&)) {
  auto hosted = start_hosted();
  if (!hosted) return false;
  const std::string a = hosted->key("a");
  const std::string b = hosted->key("b");
  const std::string bundle = make(hosted->home);
  std::atomic<bool> busy{true};
  Victim victim(hosted->server->port(), b, busy);
  httplib::Client c("127.0.0.1", hosted->server->port());
  c.set_read_timeout(60);
  int stored = 0;
  int refused = 0;
  int other = 0;
  for (int in_a_row = 0; in_a_row < 20 && stored + refused + other < 4000;) {
    const int status = put_skill(c, a, skill, bundle);
    if (status == 200) {
      ++stored;
      in_a_row = 0;
    } else if (status == 507) {
      ++refused;
      ++in_a_row;
    } else {
      ++other;
      ++in_a_row;
    }
  }
  busy = false;
  victim.join();
  const auto held = hosted->server->state().store().holding(hosted->server->state().store().authenticate(a)
                                                                 ->value_or(server_store::UserRecord{})
                                                                 .id);
  double free_mib = 0;
  double free_inodes = 0;
  const bool floor = floor_held(hosted->home, free_mib, free_inodes);
  std::printf("  %s: %d stored, %d refused 507, %d other; the uploader holds %.1f MiB of its %.1f MiB part "
              "(%.3fx)\n",
              label, stored, refused, other, held ? held->bytes / 1048576.0 : 0.0,
              held && held->fair_part ? *held->fair_part / 1048576.0 : 0.0,
              held && held->fair_part && *held->fair_part ? static_cast<double>(held->bytes) / *held->fair_part
                                                          : 0.0);
  std::printf("    another tenant's 1 KB POST /sessions: %d of %d failed (goal 0); free at the end %.1f MiB and %.0f "
              "inodes, %.3fx and %.3fx the floor (goal >= 1)\n",
              victim.failed.load(), victim.posts.load(), free_mib, free_inodes, free_mib * 1048576.0 / kFloor,
              free_inodes / (kFloor / kInodeBytes));
  return victim.failed.load() == 0 && floor && other == 0;
}

const std::string& tiny_of(const fs::path& scratch) {
  static std::string made;
  made = tiny_bundle(scratch);
  return made;
}
const std::string& chain_of(const fs::path& scratch) {
  static std::string made;
  made = chain_bundle(scratch);
  return made;
}

json tool_call(const std::string& id, const json& input) {
  return json{{"kind", "turn"},
              {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", "write_file"}, {"input", input.dump()}}})},
              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
}

bool deep_writes() {
  json replies = json::array();
  for (int i = 0; i < 30; ++i) {
    std::string path = "chain" + std::to_string(i);
    for (int d = 0; d < 999; ++d) path += "/d";
    replies.push_back(tool_call("t" + std::to_string(i), {{"path", path + "/empty"}, {"content", ""}}));
  }
  replies.push_back(json{{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", "done"}}})}});
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  if (!script) return false;
  gateway::Gateway gw;
  if (!gw.start(std::move(*script))) return false;
  auto hosted = start_hosted();
  if (!hosted) return false;
  auto& store = hosted->server->state().store();
  auto a = store.create_user("a");
  const std::string b = hosted->key("b");
  if (!a) return false;
  server_store::ProviderCredentialWrite write;
  write.api_key = "bench-key";
  write.base_url = gw.base_url();
  if (!store.upsert_provider_credential(a->first, "tarvik", write)) return false;
  std::atomic<bool> busy{true};
  Victim victim(hosted->server->port(), b, busy);
  httplib::Client c("127.0.0.1", hosted->server->port());
  c.set_read_timeout(120);
  const httplib::Headers as = {{"Authorization", "Bearer " + a->second}};
  auto made = c.Post("/sessions", as, R"({"cwd":"/"})", "application/json");
  int written = 0;
  int refused = 0;
  if (made && made->status == 201) {
    const std::string id = json::parse(made->body)["session_id"];
    auto sent = c.Post("/sessions/" + id + "/message", as, R"({"message":"write"})", "application/json");
    if (sent && sent->status == 202) {
      const auto give_up = Clock::now() + std::chrono::minutes(10);
      json detail;
      while (Clock::now() < give_up) {
        auto got = c.Get("/sessions/" + id, as);
        if (got && got->status == 200) {
          detail = json::parse(got->body);
          if (detail["status"] != "running") break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const std::string text = detail.dump();
      for (std::size_t at = text.find("part of the server's disk is full"); at != std::string::npos;
           at = text.find("part of the server's disk is full", at + 1)) {
        ++refused;
      }
    }
  }
  std::error_code ec;
  for (int i = 0; i < 30; ++i) {
    if (fs::exists(hosted->home / "workspaces" / a->first / ("chain" + std::to_string(i)), ec)) ++written;
  }
  busy = false;
  victim.join();
  double free_mib = 0;
  double free_inodes = 0;
  const bool floor = floor_held(hosted->home, free_mib, free_inodes);
  std::printf("  deep: 30 empty files 1,000 folders deep asked: %d chains made, %d calls refused for the tenant's "
              "part\n",
              written, refused);
  std::printf("    another tenant's 1 KB POST /sessions: %d of %d failed (goal 0); free at the end %.1f MiB and %.0f "
              "inodes, %.3fx and %.3fx the floor (goal >= 1)\n",
              victim.failed.load(), victim.posts.load(), free_mib, free_inodes, free_mib * 1048576.0 / kFloor,
              free_inodes / (kFloor / kInodeBytes));
  return victim.failed.load() == 0 && floor;
}

bool newcomer() {
  auto hosted = start_hosted();
  if (!hosted) return false;
  const std::string a = hosted->key("a");
  const std::string bundle = big_bundle(hosted->home);
  httplib::Client c("127.0.0.1", hosted->server->port());
  c.set_read_timeout(60);
  int stored = 0;
  for (int i = 0; i < 400; ++i) {
    const int status = put_skill(c, a, "big", bundle);
    if (status != 200) break;
    ++stored;
  }
  const std::string n = hosted->key("newcomer");
  const int upload = put_skill(c, n, "big", bundle);
  auto post = c.Post("/sessions", httplib::Headers{{"Authorization", "Bearer " + n}},
                     json{{"system", std::string(1000, 's')}}.dump(), "application/json");
  const int posted = post ? post->status : 0;
  std::printf("  newcomer: the first tenant stored %d bundles of 4 MiB before its fair part refused it; the newcomer's "
              "upload answered %d and its POST /sessions %d (goal 200 and 201)\n",
              stored, upload, posted);
  return upload == 200 && posted == 201;
}

int post_session(httplib::Client& c, const std::string& key, std::size_t bytes) {
  auto res = c.Post("/sessions", httplib::Headers{{"Authorization", "Bearer " + key}},
                    json{{"system", std::string(bytes, 's')}}.dump(), "application/json");
  return res ? res->status : 0;
}

std::uint64_t file_bytes(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

bool fillers(int count) {
  auto hosted = start_hosted();
  if (!hosted) return false;
  httplib::Client c("127.0.0.1", hosted->server->port());
  c.set_read_timeout(60);
  const std::string light = hosted->key("light");
  const int first = post_session(c, light, 1000);
  const std::uint64_t log_before = file_bytes(hosted->home / "knowledge.db-wal");
  int other = 0;
  int big = 0;
  int small = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = hosted->key("filler" + std::to_string(i));
    for (const std::size_t bytes : {std::size_t{1'900'000}, std::size_t{20'000}}) {
      for (int n = 0; n < 1000; ++n) {
        const int status = post_session(c, key, bytes);
        if (status == 201) {
          ++(bytes > 20'000 ? big : small);
          continue;
        }
        if (status != 507) ++other;
        break;
      }
    }
  }
  const std::string n = hosted->key("newcomer");
  const int newcomer_post = post_session(c, n, 1000);
  const int light_post = post_session(c, light, 1000);
  double free_mib = 0;
  double free_inodes = 0;
  const bool floor = floor_held(hosted->home, free_mib, free_inodes);
  std::printf("  fillers: %d tenants in turn stored %d sessions of 1.9 MB and %d of 20 KB (%d answers other than "
              "201 or 507); the store's log grew from %.1f to %.1f MiB\n",
              count, big, small, other, log_before / 1048576.0,
              file_bytes(hosted->home / "knowledge.db-wal") / 1048576.0);
  std::printf("    then a newcomer's 1 KB POST /sessions answered %d and a tenant holding one small session %d (goal "
              "201 and 201); free at the end %.1f MiB, %.3fx the floor (goal >= 1)\n",
              newcomer_post, light_post, free_mib, free_mib * 1048576.0 / kFloor);
  return first == 201 && newcomer_post == 201 && light_post == 201 && floor && other == 0;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool walk() {
  auto hosted = start_hosted(std::chrono::milliseconds(0));
  if (!hosted) return false;
  // Room to spare, and a disk figure as cheap as the kernel's: what is
  // timed is the uploads beside the measures, not a walk of the disk's own.
  hosted->server->state().store().set_disk_probe([]() -> std::optional<server_store::DiskSpace> {
    return server_store::DiskSpace{kDisk, kInodes, 4096, kInodeBytes};
  });
  const std::string a = hosted->key("a");
  const std::string b = hosted->key("b");
  const auto a_id = hosted->server->state().store().authenticate(a);
  if (!a_id || !*a_id) return false;
  // 40,000 folders in chains 50 deep, made beside the server.
  const fs::path ws = hosted->home / "workspaces" / (*a_id)->id;
  for (int chain = 0; chain < 800; ++chain) {
    fs::path at = ws / ("c" + std::to_string(chain));
    for (int d = 0; d < 50; ++d) at /= "d";
    std::error_code ec;
    fs::create_directories(at, ec);
  }
  const std::string md = skill_md("one");
  const auto timed_upload = [&](httplib::Client& c) {
    const auto start = Clock::now();
    const int status = put_skill(c, b, "one", md, "SKILL.md");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return status == 200 ? ms : -1.0;
  };
  httplib::Client c("127.0.0.1", hosted->server->port());
  c.set_read_timeout(300);
  std::vector<double> alone;
  std::vector<double> beside;
  int failed = 0;
  for (int i = 0; i < 15; ++i) {
    const double ms = timed_upload(c);
    if (ms < 0) ++failed; else alone.push_back(ms);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> a_uploads{0};
  std::thread other([&] {
    httplib::Client ca("127.0.0.1", hosted->server->port());
    ca.set_read_timeout(300);
    while (!stop) {
      (void)put_skill(ca, a, "one", md, "SKILL.md");
      ++a_uploads;
    }
  });
  // Once the other tenant's measures are walking.
  while (a_uploads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 15; ++i) {
    const double ms = timed_upload(c);
    if (ms < 0) ++failed; else beside.push_back(ms);
  }
  stop = true;
  other.join();
  const double ratio = median(beside) / std::max(median(alone), 0.001);
  std::printf("  walk: a one-file upload alone %.2f ms, beside another tenant's uploads and measures of its 40,000 "
              "folders %.2f ms (medians of 15): %.2fx (goal <= 2x); %d failed; the other tenant uploaded %d times\n",
              median(alone), median(beside), ratio, failed, a_uploads.load());
  return ratio <= 2.0 && failed == 0;
}

}  // namespace

int disk_shares(int argc, char** argv) {
  runtime::EnvOverride env;
  env.set("TARVIK_HOSTED_USER_LOGIN", "1").set("TARVIK_SECRET_KEY", "server-bench-secret").unset("TARVIK_OWNER_TENANT");
  std::vector<std::string> cases;
  for (int i = 2; i < argc; ++i) cases.emplace_back(argv[i]);
  const auto wanted = [&](const char* name) {
    return cases.empty() || std::find(cases.begin(), cases.end(), name) != cases.end();
  };
  std::printf("disk-shares: a 700 MB disk of %llu inodes, floor 256 MiB, hosted tenants at a 1 GiB quota\n",
              static_cast<unsigned long long>(kInodes));
  bool ok = true;
  if (wanted("tiny")) ok = bundles("tiny-file bundles", "tiny", tiny_of) && ok;
  if (wanted("chains")) ok = bundles("folder-chain bundles", "chain", chain_of) && ok;
  if (wanted("deep")) ok = deep_writes() && ok;
  if (wanted("newcomer")) ok = newcomer() && ok;
  if (wanted("fillers")) ok = fillers(30) && ok;
  if (wanted("walk")) ok = walk() && ok;
  return ok ? 0 : 1;
}

}  // namespace bench_disk

// The cases of this file; -1 when `mode` is none of them.
int disk_bench(const std::string& mode, int argc, char** argv) {
  if (mode == "disk-shares") return bench_disk::disk_shares(argc, argv);
  return -1;
}
