// server_bench cost [--old PATH/TO/OLD/tarvik] [ROUNDS] [CASE...]
//   What a turn, a small write and a listing cost the server, side by side
//   with another build's server (the tree to compare with; without --old the
//   figures of this build alone are printed). Each build runs as a local
//   server of its own (`tarvik --serve 0`, this build's binary and the old
//   one) against one stand-in gateway in this process that answers at once;
//   the builds take turns round by round (which goes first alternates) and
//   each ratio is taken pair by pair, new / old. CPU is the server
//   process's own (user + system, every thread). Cases (default: all):
//     turn     short turns one after another (an event stream, a message, its
//              end): server CPU per turn (goal: at most 1.05x the old);
//     at-once  96 clients each running short turns on a session of its own
//              for 4 s: turns a second (goal: 200 or more, and no fewer than
//              the old);
//     post     1 KB POST /sessions one after another: server CPU per write
//              (goal: at most 1.05x the old);
//     post-2mb 2 MB POST /sessions one after another: server CPU per write
//              (goal: at most 1.05x the old);
//     listing  GET /sessions over 21 sessions of 1-2 MB (their prompts): the
//              bytes the server reads per listing (/proc/PID/io), beside the
//              listing's own size and the sessions' (goal: a few pages per
//              session listed, whatever the sessions hold).
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "attack_client.hpp"
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace bench_cost {
namespace {

namespace fs = std::filesystem;
namespace client = bench::client;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "server_bench cost: %s\n", why.c_str());
  std::exit(1);
}

// A field of /proc/PID/stat after the command's name: 14 utime, 15 stime.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) fail("no /proc stat for a server");
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  const double ticks = std::stod(f[14 - 3]) + std::stod(f[15 - 3]);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Bytes the process has read through read-like calls (its files and its
// sockets), cached or not.
long long process_read_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  fail("no /proc io for a server");
}

struct Build {
  std::string name;
  std::string tarvik;
  fs::path home;
  std::optional<support::Child> server;
  int port = 0;
};

void start_server(Build& build, const std::string& base) {
  fs::create_directories(build.home / "ws");
  support::Command c;
  c.argv = {build.tarvik, "--serve", "0"};
  c.cwd = build.home / "ws";
  c.env.replace = true;
  c.env.set = {{"HOME", build.home.string()},
               {"TARVIK_CONFIG_HOME", (build.home / ".tarvik").string()},
               {"TARVIK_SECRET_KEY", "bench-key"},
               {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
               {"PATH", "/usr/local/bin:/usr/bin:/bin"},
               {"TARVIK_API_KEY", "bench-key"},
               {"TARVIK_BASE_URL", base}};
  auto child = support::Child::spawn(c, support::ChildInput::null);
  if (!child) fail(build.name + " server did not start: " + child.error().message);
  build.server.emplace(std::move(*child));
  std::string err;
  const std::regex address(R"(running at http://[0-9.]+:([0-9]+))");
  const auto give_up = Clock::now() + 60s;
  std::smatch m;
  while (!std::regex_search(err, m, address)) {
    if (Clock::now() > give_up) fail(build.name + " server printed no address: " + err);
    auto got = build.server->read_some(100ms);
    if (!got) fail(got.error().message);
    err += got->err;
    if (got->err_closed) fail(build.name + " server ended: " + err);
  }
  build.port = std::stoi(m[1]);
}

// `request` as the local server's tenant `tenant` (none: its owner).
std::string as_tenant(std::string request, const std::string& tenant) {
  if (tenant.empty()) return request;
  return request.insert(request.find("\r\n") + 2, "X-Tenant-ID: " + tenant + "\r\n");
}

// One keep-alive connection to a server, reconnected when it closes.
class Connection {
 public:
  explicit Connection(int port, std::string from = "127.0.0.1") : port_(port), from_(std::move(from)) {}
  ~Connection() { drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::pair<int, std::string> ask(const std::string& request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = client::connect_from(port_, from_);
      if (fd_ < 0) return {0, {}};
      if (client::send_all(fd_, request)) {
        auto answer = client::read_answer(fd_, seen_);
        if (answer.first != 0) return answer;
      }
      drop();
    }
    return {0, {}};
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    seen_.clear();
  }
  int port_;
  std::string from_;
  int fd_ = -1;
  std::string seen_;
};

std::string new_session(Connection& c, const std::string& body, const std::string& tenant = {}) {
  const auto answer = c.ask(as_tenant(client::http_request("POST", "/sessions", "", body), tenant));
  if (answer.first != 201) fail("POST /sessions answered " + std::to_string(answer.first) + ": " + answer.second);
  return json::parse(answer.second)["session_id"];
}

// A session's event stream: the status its snapshot gave, then whether a
// turn ended on it.
class Stream {
 public:
  Stream(int port, const std::string& session, const std::string& from, const std::string& tenant) {
    fd_ = client::connect_from(port, from);
    if (fd_ < 0 ||
        !client::send_all(fd_, as_tenant("GET /sessions/" + session + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                         tenant))) {
      fail("no event stream");
    }
    std::size_t at = std::string::npos;
    while ((at = seen_.find("event: snapshot")) == std::string::npos || seen_.find("\n\n", at) == std::string::npos) {
      if (!more()) fail("an event stream ended before its snapshot");
    }
    const std::size_t end = seen_.find("\n\n", at);
    const std::size_t status = seen_.rfind("\"status\":\"", end);
    if (status != std::string::npos && status > at) {
      const std::size_t from_at = status + 10;
      status_ = seen_.substr(from_at, seen_.find('"', from_at) - from_at);
    }
    // What the snapshot says is no turn's end.
    seen_.erase(0, end);
  }
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& status() const { return status_; }

  // Reads until a turn ends (true) or the stream does (false).
  bool wait_end() {
    for (;;) {
      if (const auto at = seen_.find(kEnd); at != std::string::npos) {
        seen_.erase(0, at + kEnd.size());
        return true;
      }
      if (!more()) return false;
    }
  }

 private:
  static constexpr std::string_view kEnd = "\"phase\":\"completed\"";
  bool more() {
    char buffer[16384];
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    seen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string seen_;
  std::string status_;
};

// Opens the session's event stream, posts a message and waits for the
// turn's end. A session still settling its last turn answers 409, and is
// asked again; a stream that joined the last turn's events ends with them,
// and the session's status on a new one says whether this turn ended since.
void run_turn(Connection& c, int port, const std::string& session, const std::string& from = "127.0.0.1",
              const std::string& tenant = {}) {
  const std::string post = as_tenant(
      client::http_request("POST", "/sessions/" + session + "/message", "", R"({"message":"hi"})"), tenant);
  for (;;) {
    Stream stream(port, session, from, tenant);
    const auto answer = c.ask(post);
    if (answer.first == 409) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (answer.first != 202) fail("a message answered " + std::to_string(answer.first) + ": " + answer.second);
    if (stream.wait_end()) return;
    break;
  }
  for (;;) {
    Stream again(port, session, from, tenant);
    if (again.status() != "running" || again.wait_end()) return;
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Server CPU per short turn, `turns` one after another.
double turn_cpu_ms(Build& build, int turns) {
  Connection c(build.port);
  std::vector<std::string> sessions;
  for (int i = 0; i < turns; ++i) sessions.push_back(new_session(c, R"({"cwd":"/"})"));
  const double before = process_cpu_ms(build.server->pid());
  for (const auto& session : sessions) run_turn(c, build.port, session);
  return (process_cpu_ms(build.server->pid()) - before) / turns;
}

// Turns a second with `clients` each running turns on its own session.
double turns_at_once(Build& build, const std::string& base, int clients, std::chrono::milliseconds window) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  for (int i = 0; i < clients; ++i) {
    // Each client a tenant of its own from an address of its own, as 96
    // users on as many machines would be.
    threads.emplace_back([&, from = "127.0.1." + std::to_string(i + 1), tenant = "client-" + std::to_string(i)] {
      Connection c(build.port, from);
      const auto keyed = c.ask(as_tenant(
          client::http_request("PUT", "/me/providers/tarvik", "", json{{"api_key", "bench-key"}, {"base_url", base}}.dump()),
          tenant));
      if (keyed.first != 204) fail("PUT /me/providers/tarvik answered " + std::to_string(keyed.first));
      const std::string session = new_session(c, R"({"cwd":"/"})", tenant);
      ++ready;
      while (!go) std::this_thread::sleep_for(1ms);
      while (!stop) {
        run_turn(c, build.port, session, from, tenant);
        if (!stop) ++done;
      }
    });
  }
  while (ready < clients) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(window);
  const int counted = done.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& t : threads) t.join();
  return counted / seconds;
}

// Server CPU per 1 KB POST /sessions, `posts` one after another.
double post_cpu_ms(Build& build, int posts) {
  Connection c(build.port);
  const std::string body = json{{"system", std::string(1000, 's')}}.dump();
  const double before = process_cpu_ms(build.server->pid());
  for (int i = 0; i < posts; ++i) new_session(c, body);
  return (process_cpu_ms(build.server->pid()) - before) / posts;
}

// Server CPU per 2 MB POST /sessions, `posts` one after another: what the
// store's checks and counts add to a write near the body's bound.
double large_post_cpu_ms(Build& build, int posts) {
  Connection c(build.port);
  const std::string body = json{{"system", std::string(2'000'000, 's')}}.dump();
  const double before = process_cpu_ms(build.server->pid());
  for (int i = 0; i < posts; ++i) new_session(c, body);
  return (process_cpu_ms(build.server->pid()) - before) / posts;
}

struct Listing {
  double read_per_listing = 0;
  double answer_bytes = 0;
  double held = 0;
};

// A tenant of its own with 21 sessions of 1-2 MB, listed `listings` times.
Listing listing_reads(Build& build, int listings) {
  Connection c(build.port);
  const auto with_tenant = [](std::string request) { return as_tenant(std::move(request), "lister"); };
  Listing out;
  for (int i = 0; i < 21; ++i) {
    const std::size_t size = 1'000'000 + static_cast<std::size_t>(i) * 45'000;
    const auto answer =
        c.ask(with_tenant(client::http_request("POST", "/sessions", "", json{{"system", std::string(size, 'p')}}.dump())));
    if (answer.first != 201) fail("a large POST /sessions answered " + std::to_string(answer.first));
    out.held += static_cast<double>(size);
  }
  const std::string list = with_tenant(client::http_request("GET", "/sessions"));
  c.ask(list);  // the first after the writes
  const long long before = process_read_bytes(build.server->pid());
  for (int i = 0; i < listings; ++i) {
    const auto answer = c.ask(list);
    if (answer.first != 200) fail("GET /sessions answered " + std::to_string(answer.first));
    out.answer_bytes = static_cast<double>(answer.second.size());
  }
  out.read_per_listing = static_cast<double>(process_read_bytes(build.server->pid()) - before) / listings;
  return out;
}

json quick_turn() { return {{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", "done"}}})}}; }

}  // namespace

int cost(int argc, char** argv) {
  std::string old_tarvik;
  int rounds = 7;
  std::vector<std::string> cases;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--old" && i + 1 < argc) {
      old_tarvik = argv[++i];
    } else if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
      rounds = std::max(1, std::atoi(arg.c_str()));
    } else {
      cases.push_back(arg);
    }
  }
  const auto wanted = [&](const char* name) {
    return cases.empty() || std::find(cases.begin(), cases.end(), name) != cases.end();
  };
  auto dir = support::make_private_temp_dir("server-bench-cost");
  if (!dir) fail("no temporary folder");

  json replies = json::array();
  for (int i = 0; i < 60000; ++i) replies.push_back(quick_turn());
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  if (!script) fail("gateway script: " + script.error().message);
  gateway::Gateway gw;
  if (auto port = gw.start(std::move(*script)); !port) fail("gateway: " + port.error().message);

  std::vector<Build> builds;
  builds.push_back(Build{"new", TARVIK_EXE, *dir / "new", {}, 0});
  if (!old_tarvik.empty()) builds.push_back(Build{"old", old_tarvik, *dir / "old", {}, 0});
  for (auto& build : builds) start_server(build, gw.base_url());
  std::printf("server_bench cost: %s, %d rounds%s\n", builds.size() > 1 ? "this build beside --old" : "this build alone",
              rounds, builds.size() > 1 ? ", which goes first alternating" : " (pass --old for the ratios)");

  // Runs `measure` on each build, round by round, and prints each build's
  // median and the median of the pair ratios.
  const auto side_by_side = [&](const char* what, const char* unit, double goal, bool most,
                                const std::function<double(Build&)>& measure) {
    std::vector<std::vector<double>> figures(builds.size());
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < builds.size(); ++k) {
        const std::size_t b = (static_cast<std::size_t>(r) + k) % builds.size();
        figures[b].push_back(measure(builds[b]));
      }
      if (builds.size() > 1) ratios.push_back(figures[0].back() / figures[1].back());
    }
    std::printf("%s: new %.3f %s", what, median(figures[0]), unit);
    if (builds.size() > 1) {
      const double ratio = median(ratios);
      const auto within = std::count_if(ratios.begin(), ratios.end(),
                                        [&](double x) { return most ? x <= goal : x >= goal; });
      std::printf(", old %.3f %s; new/old median %.3f over %zu pairs (goal %s %.2f: %.2f of it; %ld of %zu pairs "
                  "within)",
                  median(figures[1]), unit, ratio, ratios.size(), most ? "<=" : ">=", goal, ratio / goal,
                  static_cast<long>(within), ratios.size());
    }
    std::printf("\n");
    return figures;
  };

  if (wanted("turn")) {
    side_by_side("short turn, server CPU per turn (150 turns one after another)", "ms", 1.05, true,
                 [](Build& b) { return turn_cpu_ms(b, 150); });
  }
  if (wanted("at-once")) {
    const auto figures = side_by_side("96 clients at once, short turns a second (4 s)", "turns/s", 1.0, false,
                                      [&](Build& b) { return turns_at_once(b, gw.base_url(), 96, 4000ms); });
    const double lowest = *std::min_element(figures[0].begin(), figures[0].end());
    const auto under = std::count_if(figures[0].begin(), figures[0].end(), [](double x) { return x < 200; });
    std::printf("  new: lowest round %.1f turns/s, %ld of %zu rounds under the 200/s goal (%.2f of the goal at the "
                "median)\n",
                lowest, static_cast<long>(under), figures[0].size(), median(figures[0]) / 200.0);
  }
  if (wanted("post")) {
    side_by_side("1 KB POST /sessions, server CPU per write (1000 writes one after another)", "ms", 1.05, true,
                 [](Build& b) { return post_cpu_ms(b, 1000); });
  }
  if (wanted("post-2mb")) {
    side_by_side("2 MB POST /sessions, server CPU per write (10 writes one after another)", "ms", 1.05, true,
                 [](Build& b) { return large_post_cpu_ms(b, 10); });
  }
  if (wanted("listing")) {
    for (auto& build : builds) {
      const Listing l = listing_reads(build, 10);
      std::printf("GET /sessions over 21 sessions holding %.1f MB (%s): %.0f bytes read per listing (%.1f pages of "
                  "4 KiB, %.1f a session), the listing itself %.0f bytes; %.4f of what the sessions hold (goal: a "
                  "few pages a session, %.2f of 3 pages a session)\n",
                  l.held / 1e6, build.name.c_str(), l.read_per_listing, l.read_per_listing / 4096,
                  l.read_per_listing / 4096 / 21, l.answer_bytes, l.read_per_listing / l.held,
                  l.read_per_listing / (3.0 * 4096 * 21));
    }
  }
  for (auto& build : builds) build.server.reset();
  std::error_code ec;
  fs::remove_all(*dir, ec);
  return 0;
}

}  // namespace bench_cost
