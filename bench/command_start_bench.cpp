// What starting a tool command costs a turn, side by side with another
// build of tarvik (the tree to compare with; pass its binary with --old):
//   1. `tarvik agent run` of a turn of 20 bash calls (`true`), each its own
//      model round, against the stand-in gateway in this process;
//   2. a local server (`tarvik --serve 0`, one per build, started once) and
//      one turn with one bash call through POST /v1/chat.
// The two builds run alternately, pair by pair (which goes first alternates
// too). Printed per case: the median wall time of a run and the CPU time of
// all runs (every process of the run: tarvik, its watchers, shells and
// sandboxes; not the gateway), each as a ratio new / old, and the wall
// ratio as a ratio to its goal (at most 1 meets it: 1.1 for the agent turn,
// 1.2 for the server turn).
//
//   command_start_bench --old PATH/TO/OLD/tarvik [PAIRS]     (default 8)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kBashCalls = 20;
constexpr double kAgentGoal = 1.1;
constexpr double kServerGoal = 1.2;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "command_start_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

json tool_round(int n) {
  return {{"kind", "turn"},
          {"content", json::array({{{"type", "tool_use"},
                                    {"id", "toolu_" + std::to_string(n)},
                                    {"name", "bash"},
                                    {"input", "{\"command\":\"true\"}"}}})}};
}

json answer() { return {{"kind", "turn"}, {"content", json::array({{{"type", "text"}, {"text", "done"}}})}}; }

// CPU of ended children of this process, in ms.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return 1000.0 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// CPU of a running process and its reaped descendants, in ms.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) fail("no /proc stat for the server");
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // After the name: state is field 3; utime..cstime are fields 14..17.
  double ticks = 0;
  for (int i = 14; i <= 17; ++i) ticks += std::stod(f[static_cast<std::size_t>(i - 3)]);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Build {
  std::string name;
  std::string tarvik;
  fs::path home;
  std::optional<support::Child> server;
  int server_port = 0;
  std::vector<double> agent_wall;
  double agent_cpu = 0;
  std::vector<double> server_wall;
  double server_cpu = 0;
};

support::Command tarvik_command(const Build& build, const fs::path& cwd, const std::string& base,
                                std::vector<std::string> args) {
  support::Command c;
  c.argv = {build.tarvik};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.cwd = cwd;
  c.env.replace = true;
  c.env.set = {{"HOME", build.home.string()},
               {"TARVIK_CONFIG_HOME", (build.home / ".tarvik").string()},
               {"TARVIK_SECRET_KEY", "bench-key"},
               {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
               {"PATH", "/usr/local/bin:/usr/bin:/bin"},
               {"TARVIK_API_KEY", "bench-key"},
               {"TARVIK_BASE_URL", base},
               {"TARVIK_AUTH_URL", base},
               {"TARVIK_ACCOUNT_API_URL", base},
               {"TARVIK_BILLING_URL", base}};
  return c;
}

void agent_turn(Build& build, const fs::path& workspace, const std::string& base) {
  support::RunOptions options;
  options.deadline = 120s;
  const double cpu_before = children_cpu_ms();
  const auto start = Clock::now();
  auto ran = support::run_process(tarvik_command(build, workspace, base, {"agent", "run", "run true 20 times"}), options);
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!ran || ran->exit_code != 0 || ran->out.find("done") == std::string::npos) {
    fail(build.name + " agent run failed: " + (ran ? ran->out + ran->err : ran.error().message));
  }
  build.agent_wall.push_back(wall);
  build.agent_cpu += children_cpu_ms() - cpu_before;
}

void start_server(Build& build, const fs::path& cwd, const std::string& base) {
  auto child = support::Child::spawn(tarvik_command(build, cwd, base, {"--serve", "0"}), support::ChildInput::null);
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
  build.server_port = std::stoi(m[1]);
}

void server_turn(Build& build) {
  httplib::Client client("127.0.0.1", build.server_port);
  client.set_read_timeout(120s);
  const double cpu_before = process_cpu_ms(build.server->pid());
  const auto start = Clock::now();
  auto res = client.Post("/v1/chat", json{{"message", "run true"}}.dump(), "application/json");
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!res || res->status != 200 || res->body.find("done") == std::string::npos) {
    fail(build.name + " server turn failed: " + (res ? std::to_string(res->status) + " " + res->body : "no answer"));
  }
  build.server_wall.push_back(wall);
  // Let the turn's last processes be reaped into the server's count.
  std::this_thread::sleep_for(50ms);
  build.server_cpu += process_cpu_ms(build.server->pid()) - cpu_before;
}

void report(const char* what, const std::vector<double>& new_wall, const std::vector<double>& old_wall,
            double new_cpu, double old_cpu, double goal) {
  const double wall_ratio = median(new_wall) / median(old_wall);
  std::printf("%s: wall %.1f ms vs %.1f ms, ratio %.2f (goal %.1f: %.2f of it); CPU ratio %.2f (%.1f vs %.1f ms a run)\n",
              what, median(new_wall), median(old_wall), wall_ratio, goal, wall_ratio / goal, new_cpu / old_cpu,
              new_cpu / static_cast<double>(new_wall.size()), old_cpu / static_cast<double>(old_wall.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::string old_tarvik;
  int pairs = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--old" && i + 1 < argc) {
      old_tarvik = argv[++i];
    } else {
      pairs = std::max(1, std::atoi(argv[i]));
    }
  }
  if (old_tarvik.empty()) fail("usage: command_start_bench --old PATH/TO/OLD/tarvik [PAIRS]");

  auto dir = support::TempDir::create("command-start-bench");
  if (!dir) fail("no scratch folder");
  Build builds[2] = {{"new", TARVIK_EXE}, {"old", old_tarvik}};
  for (auto& build : builds) {
    build.home = dir->path() / build.name;
    fs::create_directories(build.home / ".tarvik");
    fs::create_directories(build.home / "ws");
  }

  // Every run takes its replies in order: a warm-up and PAIRS runs of each
  // build, the agent turns first, then the server turns.
  json replies = json::array();
  for (int run = 0; run < 2 * (pairs + 1); ++run) {
    for (int call = 0; call < kBashCalls; ++call) replies.push_back(tool_round(call));
    replies.push_back(answer());
  }
  for (int run = 0; run < 2 * (pairs + 1); ++run) {
    replies.push_back(tool_round(0));
    replies.push_back(answer());
  }
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  if (!script) fail("script: " + script.error().message);
  gateway::Gateway gateway;
  if (auto port = gateway.start(std::move(*script)); !port) fail("gateway: " + port.error().message);
  const std::string base = gateway.base_url();

  for (int pair = 0; pair <= pairs; ++pair) {
    for (int k = 0; k < 2; ++k) {
      Build& build = builds[(pair + k) % 2];
      const double cpu_before = build.agent_cpu;
      agent_turn(build, build.home / "ws", base);
      if (pair == 0) {  // the warm-up counts for neither
        build.agent_wall.clear();
        build.agent_cpu = cpu_before;
      }
    }
  }
  std::printf("command_start_bench: %d pairs, %d bash calls a turn\n", pairs, kBashCalls);

  for (auto& build : builds) start_server(build, build.home / "ws", base);
  for (int pair = 0; pair <= pairs; ++pair) {
    for (int k = 0; k < 2; ++k) {
      Build& build = builds[(pair + k) % 2];
      const double cpu_before = build.server_cpu;
      server_turn(build);
      if (pair == 0) {
        build.server_wall.clear();
        build.server_cpu = cpu_before;
      }
    }
  }
  for (auto& build : builds) build.server->terminate();

  report("agent turn of 20 bash calls", builds[0].agent_wall, builds[1].agent_wall, builds[0].agent_cpu,
         builds[1].agent_cpu, kAgentGoal);
  report("local server turn with one bash call", builds[0].server_wall, builds[1].server_wall, builds[0].server_cpu,
         builds[1].server_cpu, kServerGoal);
  return 0;
}
