// server_bench file-answers [TURNS]
//   A hosted server in this process; one tenant runs TURNS turns at once
//   (default 8), each an `edit_file replace_all` over a 16 MiB code file of
//   its own (the file bound), whose answer is the largest a file tool sends;
//   another tenant chats the while; then the same through sessions whose
//   event streams a client reads. Printed: the server's peak resident
//   memory above its idle figure for one such turn alone and for TURNS at
//   once, each beside its floor (the answers as the model is sent them,
//   which some part of the server must hold once), and the other tenant's
//   chats served and their slowest. Run the whole under a memory limit
//   (e.g. a cgroup of 6 GB) to see the server stay alive beside it.
//
//   The first tenant's model runs in a child process made before the
//   server starts: its requests carry the answers, and what it holds of
//   them is not the server's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "server/server.hpp"
#include "store/server_store.hpp"
#include "hosted_server.hpp"
#include "proc_status.hpp"

namespace bench_answers {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::size_t kFileBytes = std::size_t{16} << 20;

std::string code_file() {
  const std::string unit = "    int value = compute(x, y); // \"quoted\"\n";
  std::string out;
  out.reserve(kFileBytes);
  while (out.size() + unit.size() <= kFileBytes) out += unit;
  return out;
}

json text_reply(const char* text) {
  return {{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", json::array({text})}}})}};
}

json edit_reply(int file) {
  const json input{{"path", "f" + std::to_string(file) + ".txt"},
                   {"old_string", "compute"},
                   {"new_string", "calc"},
                   {"replace_all", true}};
  return {{"kind", "turn"},
          {"content", json::array({{{"type", "tool_use"},
                                    {"id", "toolu_" + std::to_string(file)},
                                    {"name", "edit_file"},
                                    {"input", json::array({input.dump()})}}})}};
}

// Ended with the bench, whichever way it returns.
struct ModelChild {
  pid_t pid = -1;
  std::string base_url;

  ModelChild() = default;
  ModelChild(pid_t p, std::string url) : pid(p), base_url(std::move(url)) {}
  ModelChild(ModelChild&& other) noexcept : pid(std::exchange(other.pid, -1)), base_url(std::move(other.base_url)) {}
  ModelChild& operator=(ModelChild&&) = delete;
  ~ModelChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The first tenant's model: the warm-up's answer, then one round of `turns`
// edits (the turns' first calls come in together) and their closing texts,
// then the same for the round at once. Run in a child process, told its
// port through a pipe.
ModelChild start_model(int turns) {
  json replies = json::array();
  replies.push_back(text_reply("ready"));
  for (int pass = 0; pass < 2; ++pass) {  // plain chats, then watched sessions
    for (const int round : {1, turns}) {
      for (int i = 0; i < round; ++i) replies.push_back(edit_reply(i));
      for (int i = 0; i < round; ++i) replies.push_back(text_reply("done"));
    }
  }
  int told[2];
  if (::pipe(told) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(told[0]);
    auto script = gateway::parse_script(json{{"replies", replies}}.dump());
    if (!script) ::_exit(1);
    gateway::Gateway gw;
    if (!gw.start(std::move(*script))) ::_exit(1);
    const std::string url = gw.base_url() + "\n";
    if (::write(told[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) ::_exit(1);
    ::close(told[1]);
    for (;;) ::pause();
  }
  ::close(told[1]);
  std::string url;
  char c = 0;
  while (::read(told[0], &c, 1) == 1 && c != '\n') url += c;
  ::close(told[0]);
  return {pid, url};
}

long rss_kib() { return bench::status_field(::getpid(), "VmRSS"); }
long peak_kib() { return bench::status_field(::getpid(), "VmHWM"); }

// The peak is counted from here: the kernel's high-water mark set back to
// what the process holds now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool chat(int port, const std::string& key) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(600));
  const httplib::Headers as{{"Authorization", "Bearer " + key}};
  auto answered = c.Post("/v1/chat", as, json{{"message", "go"}, {"cwd", "/"}}.dump(), "application/json");
  if (!answered || answered->status != 200) {
    std::fprintf(stderr, "server_bench file-answers: a chat answered %d\n", answered ? answered->status : -1);
    return false;
  }
  return true;
}

// One turn through a session whose events a client reads the while, as a
// tenant's page does: the session made, its stream opened, the message
// sent, and the stream read until the turn's state says it ended.
bool watched_turn(int port, const std::string& key) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(std::chrono::seconds(600));
  const httplib::Headers as{{"Authorization", "Bearer " + key}};
  auto made = c.Post("/sessions", as, json{{"cwd", "/"}}.dump(), "application/json");
  if (!made || made->status != 201) return false;
  const std::string id = json::parse(made->body)["session_id"].get<std::string>();
  std::atomic<bool> open{false};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    httplib::Client r("127.0.0.1", port);
    r.set_read_timeout(std::chrono::seconds(600));
    std::string tail;  // the last bytes read, for a marker cut between reads
    r.Get("/sessions/" + id + "/events", as, [&](const char* data, std::size_t size) {
      open = true;
      tail.append(data, size);
      if (tail.find("\"phase\":\"completed\"") != std::string::npos ||
          tail.find("\"phase\":\"failed\"") != std::string::npos) {
        ended = true;
        return false;
      }
      if (tail.size() > 256) tail.erase(0, tail.size() - 256);
      return true;
    });
  });
  // The snapshot comes first: the stream is open before the message goes.
  while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto sent = c.Post("/sessions/" + id + "/message", as, json{{"message", "go"}}.dump(), "application/json");
  const bool accepted = sent && sent->status / 100 == 2;
  if (!accepted) std::fprintf(stderr, "server_bench file-answers: a message answered %d\n", sent ? sent->status : -1);
  reader.join();
  return accepted && ended;
}

struct Round {
  double above_mib = 0;
  int failed = 0;
  int other_served = 0;
  int other_failed = 0;
  double other_slowest_ms = 0;
};

// `turns` chats of the tenant at once, the other tenant chatting one after
// another until they end.
Round round(int port, const std::string& key, const std::string& other_key, int turns, bool watched) {
  const long idle = rss_kib();
  reset_peak();
  Round out;
  std::atomic<int> failed{0};
  std::atomic<bool> over{false};
  std::thread other([&] {
    while (!over) {
      const auto start = Clock::now();
      if (chat(port, other_key)) {
        ++out.other_served;
      } else {
        ++out.other_failed;
      }
      out.other_slowest_ms =
          std::max(out.other_slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < turns; ++i) {
    threads.emplace_back([&] {
      if (!(watched ? watched_turn(port, key) : chat(port, key))) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  over = true;
  other.join();
  out.above_mib = static_cast<double>(peak_kib() - idle) / 1024.0;
  out.failed = failed;
  return out;
}

// What the model was sent of one edit: the stored session's text holds the
// answer as the requests carry it (escaped), and little else.
std::size_t stored_answer_bytes(const server_store::ServerStore& store, const std::string& user) {
  auto sessions = store.list_sessions(user);
  std::size_t most = 0;
  if (!sessions) return 0;
  for (const auto& s : *sessions) {
    auto row = store.load_session(user, s.id);
    if (row && *row) most = std::max(most, (**row).session_json.size());
  }
  return most;
}

int edited_files(const fs::path& folder, int turns) {
  int edited = 0;
  for (int i = 0; i < turns; ++i) {
    std::ifstream in(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), 64);
    if (head.find("calc") != std::string::npos) ++edited;
  }
  return edited;
}

}  // namespace

int file_answers(int turns) {
  const ModelChild model = start_model(turns);
  if (model.pid < 0 || model.base_url.empty()) return 1;
  auto hosted = bench::start_hosted_server("server-bench-answers");
  if (!hosted) return 1;
  const fs::path& home = hosted->home;

  json other_replies = json::array();
  for (int i = 0; i < 100000; ++i) other_replies.push_back(text_reply("done"));
  auto other_script = gateway::parse_script(json{{"replies", other_replies}}.dump());
  if (!other_script) return 1;
  gateway::Gateway other_model;
  if (!other_model.start(std::move(*other_script))) return 1;

  auto& server = hosted->server;
  auto& store = server->state().store();
  auto tenant = store.create_user("big");
  auto other = store.create_user("other");
  if (!tenant || !other) return 1;
  server_store::ProviderCredentialWrite write;
  write.api_key = "bench-key";
  write.base_url = model.base_url;
  if (!store.upsert_provider_credential(tenant->first, "tarvik", write)) return 1;
  write.base_url = other_model.base_url();
  if (!store.upsert_provider_credential(other->first, "tarvik", write)) return 1;

  // The warm-up makes the tenant's folder; the files go in it.
  if (!chat(server->port(), tenant->second) || !chat(server->port(), other->second)) return 1;
  const fs::path folder = home / "workspaces" / tenant->first;
  const std::string text = code_file();
  for (int i = 0; i < turns; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << text;

  const auto fresh_files = [&] {
    for (int i = 0; i < turns; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << text;
  };
  std::printf("server_bench file-answers: edit_file replace_all over a 16 MiB code file\n");
  bool good = true;
  for (const bool watched : {false, true}) {
    fresh_files();
    const Round one = round(server->port(), tenant->second, other->second, 1, watched);
    const std::size_t answer = stored_answer_bytes(store, tenant->first);
    fresh_files();
    const Round many = round(server->port(), tenant->second, other->second, turns, watched);
    const int edited = edited_files(folder, turns);
    const double answer_mib = static_cast<double>(answer) / (1 << 20);
    std::printf(" %s (answer as sent %.1f MiB):\n",
                watched ? "sessions whose events a client reads" : "chats nobody watches", answer_mib);
    std::printf("  one turn:         peak %.1f MiB above idle, %.2fx its answer\n", one.above_mib,
                answer_mib > 0 ? one.above_mib / answer_mib : 0);
    std::printf("  %d turns at once: peak %.1f MiB above idle, %.2fx their answers, %.2fx %d times one turn;"
                " %d of %d files edited, %d turns failed\n",
                turns, many.above_mib, answer_mib > 0 ? many.above_mib / (turns * answer_mib) : 0,
                one.above_mib > 0 ? many.above_mib / (turns * one.above_mib) : 0, turns, edited, turns,
                many.failed + one.failed);
    std::printf("  the other tenant meanwhile: %d chats served, %d failed, slowest %.0f ms\n", many.other_served,
                many.other_failed, many.other_slowest_ms);
    good = good && one.failed == 0 && many.failed == 0 && many.other_failed == 0 && edited == turns;
  }
  return good ? 0 : 1;
}

}  // namespace bench_answers
