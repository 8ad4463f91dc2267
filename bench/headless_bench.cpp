// Headless mode as the terminal UI sees it, through pipes, against the
// stand-in gateway (in this process) in a private home:
//   - start to the first protocol line, beside `tarvik --version` (the
//     floor: the same executable doing nothing);
//   - resident memory once start-up is done and the engine idles;
//   - one streamed answer of many deltas, end to end: stream_delta lines per
//     second on standard output, and how many of the deltas arrived (the
//     model client drops deltas when the event channel is full).
//
//   headless_bench [runs] [deltas]      defaults: 20 runs, 100000 deltas
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "delta_text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "headless_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes its own copy to sort, so the caller's samples keep their order. For an even count it gives
// the upper of the two middle values: 20 runs read index 10, the eleventh smallest. The vector
// must not be empty, which main ensures by running at least once.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The gateway is declared after the directory, so it is destroyed first, while the directory
// object still exists.
struct Bench {
  support::TempDir dir = support::TempDir::create("headless-bench").value();
  gateway::Gateway gateway;

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path workspace() const { return dir.path() / "ws"; }

  support::Command command(std::vector<std::string> args) const {
    support::Command c;
    c.argv = {TARVIK_EXE};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = workspace();
    c.env.replace = true;
    // Asked for on each call, so the gateway has to be started before a command is built. The API,
    // login, account and billing addresses below all get this one base; the release address is a
    // loopback port of its own.
    const std::string base = gateway.base_url();
    c.env.set = {{"HOME", home().string()},
                 {"TARVIK_CONFIG_HOME", (home() / ".tarvik").string()},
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
};

// Reads whole lines of standard output from a running engine.
class Lines {
 public:
  // Keeps a reference, so the child has to outlive the reader.
  explicit Lines(support::Child& child) : child_(child) {}

  // The next line, or none when the output ended or `limit` passed.
  std::optional<std::string> next(std::chrono::milliseconds limit = 30s) {
    // One deadline covers the whole line, however many reads it takes to complete it.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Buffered lines are handed out before the end or the deadline is looked at, so what was
      // read ahead of a close still reaches the caller.
      if (const auto nl = buffer_.find('\n', start_); nl != std::string::npos) {
        std::string line = buffer_.substr(start_, nl - start_);
        start_ = nl + 1;
        // Consumed bytes stay in front of start_ until they pass 1 MiB, then go in one erase.
        // Erasing after each line would move the rest of the buffer every time.
        if (start_ > (1u << 20)) {
          buffer_.erase(0, start_);
          start_ = 0;
        }
        return line;
      }
      // Text left without a closing newline is dropped here, not returned as a line.
      if (closed_ || Clock::now() >= deadline) return std::nullopt;
      auto got = child_.read_some(50ms);
      if (!got) return std::nullopt;
      buffer_ += got->out;
      // Set after the append, so the loop searches the last chunk once more before it gives up.
      if (got->out_closed) closed_ = true;
    }
  }

 private:
  support::Child& child_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool closed_ = false;
};

// Reads the status file word by word: a key that doesn't match has the rest of its line discarded
// through the same string. Gives -1 when the file can't be opened or has no such key.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return -1;
}

// The write's result is ignored because the wait settles it: a child that hasn't ended within 10
// seconds is terminated.
void quit(support::Child& child) {
  (void)child.write_all("{\"type\":\"quit\"}\n", 5000ms);
  if (!child.wait_for(10s)) child.terminate();
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, which is raised to 1, so the medians have a sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int deltas = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;

  Bench bench;
  std::filesystem::create_directories(bench.home() / ".tarvik");
  std::filesystem::create_directories(bench.workspace());

  nlohmann::json pieces = nlohmann::json::array();
  unsigned seed = 7;
  for (int i = 0; i < deltas; ++i) pieces.push_back(bench::delta_piece(seed, 1, 4));
  // The extra braces make the content an array holding one object, whose text is the whole array
  // of pieces. The script has this single reply, and only the last section submits a prompt.
  nlohmann::json turn = {{"kind", "turn"}, {"content", {{{"type", "text"}, {"text", pieces}}}}};
  auto script = gateway::parse_script(nlohmann::json{{"replies", {turn}}}.dump());
  if (!script) fail(script.error().message);
  if (auto port = bench.gateway.start(std::move(*script)); !port) fail(port.error().message);

  // The floor: --version.
  std::vector<double> version_ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto child = support::Child::spawn(bench.command({"--version"}), support::ChildInput::null);
    if (!child) fail(child.error().message);
    // Output is drained to its close before the wait, so the child can't block on a full pipe. The
    // time therefore runs to the process's end, unlike the first-line time below.
    while (true) {
      auto got = child->read_some(100ms);
      if (!got || got->out_closed) break;
    }
    child->wait();
    version_ms.push_back(ms_between(start, Clock::now()));
  }

  // Start to first line, and idle memory after the sixth (the start-up
  // events and the orchestrator's first sidebar).
  std::vector<double> first_line_ms;
  std::vector<double> idle_rss;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto child = support::Child::spawn(bench.command({"--headless"}), support::ChildInput::pipe,
                                       support::ChildErrors::null);
    if (!child) fail(child.error().message);
    Lines lines(*child);
    if (!lines.next()) fail("no first line");
    first_line_ms.push_back(ms_between(start, Clock::now()));
    // Counts from 1 because the first line was already taken for the timing: five more make six.
    for (int n = 1; n < 6; ++n) {
      if (!lines.next()) fail("start-up lines missing");
    }
    std::this_thread::sleep_for(200ms);
    idle_rss.push_back(static_cast<double>(rss_kib(child->pid())));
    quit(*child);
  }

  // One streamed answer.
  auto child = support::Child::spawn(bench.command({"--headless"}), support::ChildInput::pipe,
                                     support::ChildErrors::null);
  if (!child) fail(child.error().message);
  Lines lines(*child);
  // The six start-up lines are taken before the clock starts, so they count in neither the line
  // total nor the time.
  for (int n = 0; n < 6; ++n) {
    if (!lines.next()) fail("start-up lines missing");
  }
  const auto asked = Clock::now();
  if (!child->write_all("{\"type\":\"submit_prompt\",\"text\":\"stream\"}\n", 5000ms)) fail("submit failed");
  std::optional<Clock::time_point> first_delta;
  long received = 0;
  long lines_out = 0;
  for (;;) {
    // The 60 seconds apply to each line, not to the whole stream.
    auto line = lines.next(60s);
    if (!line) fail("stream did not end");
    ++lines_out;
    // Matches the raw text instead of parsing each line, so it relies on the engine writing no
    // space after the colon.
    if (line->find("\"type\":\"stream_delta\"") != std::string::npos) {
      if (!first_delta) first_delta = Clock::now();
      ++received;
    } else if (line->find("\"type\":\"stream_end\"") != std::string::npos) {
      break;
    }
  }
  // Taken before quitting, so shutdown isn't part of the stream's time.
  const auto ended = Clock::now();
  quit(*child);

  // The delta rate is timed from the first delta, leaving out the wait for it: 100000 deltas over
  // 2 s give 50000 lines/s. With no delta at all it falls back to the prompt's time and the rate
  // prints as 0.
  const double stream_s = ms_between(first_delta.value_or(asked), ended) / 1000.0;
  std::printf("%-44s %10.2f ms\n", "tarvik --version (median)", median(version_ms));
  std::printf("%-44s %10.2f ms\n", "headless start to first line (median)", median(first_line_ms));
  std::printf("%-44s %10.1f MiB\n", "headless idle resident memory (median)", median(idle_rss) / 1024.0);
  std::printf("%-44s %10d\n", "deltas sent by the gateway", deltas);
  std::printf("%-44s %10ld\n", "stream_delta lines received", received);
  std::printf("%-44s %10.2f s\n", "prompt to stream_end", ms_between(asked, ended) / 1000.0);
  std::printf("%-44s %10.0f lines/s\n", "stream_delta lines per second", static_cast<double>(received) / stream_s);
  std::printf("%-44s %10.0f lines/s\n", "all lines per second (prompt to end)",
              static_cast<double>(lines_out) / (ms_between(asked, ended) / 1000.0));
  return 0;
}
