// Start-up cost of the executable: wall time and peak resident memory of
// `tarvik --version` beside /bin/true and beside a hello-world that loads
// tarvik's shared libraries, and of `tarvik agent run` from its start to its
// first request at the stand-in gateway (which runs in this process).
//
// Wall times are taken from spawning to reaping. Peak memory is taken once
// per program through rss_probe, since a child spawned from this (larger)
// process would report at least this process's own size.
//
//   startup_bench [runs]      runs per program (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Samples {
  std::vector<double> ms;
  double peak_rss_kib = 0;

  double median() const {
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double mean() const { return std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()); }
  double min() const { return *std::min_element(ms.begin(), ms.end()); }
};

void print(const char* name, const Samples& s) {
  std::printf("%-38s %8.2f %8.2f %8.2f %10.1f\n", name, s.median(), s.mean(), s.min(), s.peak_rss_kib / 1024.0);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs `command` to its end and returns when it was spawned.
Clock::time_point run_once(const support::Command& command, Samples& into) {
  const auto start = Clock::now();
  auto child = support::Child::spawn(command, support::ChildInput::null);
  if (!child) fail(child.error().message);
  // The programs write a line or two: it waits in the pipe, so the child
  // never blocks on output nobody reads.
  const auto status = child->wait();
  into.ms.push_back(ms_between(start, Clock::now()));
  if (status.code != 0) fail(command.argv[0] + " failed");
  return start;
}

// The peak resident memory of one run of `command`, in KiB.
double peak_rss_kib(support::Command command) {
  command.argv.insert(command.argv.begin(), RSS_PROBE_EXE);
  auto result = support::run_process(command, {.deadline = std::chrono::seconds(60)});
  if (!result || result->exit_code != 0) fail("rss_probe failed for " + command.argv[1]);
  // The probe's figure is the last line, after whatever the program wrote.
  std::string_view out = result->out;
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return std::strtod(std::string(out.substr(out.rfind('\n') + 1)).c_str(), nullptr);
}

Samples time_program(const support::Command& command, int runs) {
  Samples samples;
  for (int i = 0; i < runs; ++i) run_once(command, samples);
  samples.peak_rss_kib = peak_rss_kib(command);
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  auto dir = support::TempDir::create("startup-bench");
  if (!dir) fail(dir.error().message);
  const auto home = dir->path() / "home";
  const auto workspace = dir->path() / "workspace";
  std::filesystem::create_directories(home / ".tarvik");
  std::filesystem::create_directories(workspace);

  // One answer per run, and one for the memory probe: each `agent run`
  // makes exactly one request.
  std::string script = R"({"replies":[)";
  for (int i = 0; i <= runs; ++i) {
    if (i > 0) script += ',';
    script += R"({"kind":"turn","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":10,"output_tokens":1}})";
  }
  script += "]}";
  auto parsed = gateway::parse_script(script);
  if (!parsed) fail(parsed.error().message);
  gateway::Gateway gateway;
  if (auto port = gateway.start(std::move(*parsed)); !port) fail(port.error().message);

  const auto command = [&](std::vector<std::string> args) {
    support::Command c;
    c.argv = std::move(args);
    c.cwd = workspace;
    c.env.replace = true;
    c.env.set = {{"HOME", home.string()},
                 {"TARVIK_CONFIG_HOME", (home / ".tarvik").string()},
                 {"TARVIK_SECRET_KEY", "bench-key"},
                 {"TARVIK_BASE_URL", gateway.base_url()},
                 {"TARVIK_API_KEY", "bench-key"},
                 {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    return c;
  };

  std::printf("%d runs each; wall ms from spawn to reaping (agent run: to its first request)\n", runs);
  std::printf("%-38s %8s %8s %8s %10s\n", "", "median", "mean", "min", "peak MiB");
  print("/bin/true", time_program(command({"/bin/true"}), runs));
  print("hello-world linked like tarvik", time_program(command({HELLO_EXE}), runs));
  print("tarvik --version", time_program(command({TARVIK_EXE, "--version"}), runs));

  Samples whole;
  Samples to_request;
  const auto agent_run = command({TARVIK_EXE, "agent", "run", "hi"});
  for (int i = 0; i < runs; ++i) {
    const auto start = run_once(agent_run, whole);
    const auto requests = gateway.requests();
    if (requests.size() != static_cast<std::size_t>(i) + 1) fail("agent run did not make exactly one request");
    to_request.ms.push_back(ms_between(start, requests.back().received_at));
  }
  whole.peak_rss_kib = to_request.peak_rss_kib = peak_rss_kib(agent_run);
  print("tarvik agent run, to first request", to_request);
  print("tarvik agent run, whole run", whole);
  return 0;
}
