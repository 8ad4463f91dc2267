// repl_bench [DELTAS]: the plain REPL on a pseudo-terminal against the
// stand-in gateway. Prints the time from start to the first prompt drawn
// (median of five starts), the resident memory of `tarvik --notui` waiting
// at the prompt, and how fast a streamed answer of DELTAS text deltas
// (default 100000) is rendered to the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delta_text.hpp"
#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Repl {
  pid_t pid = -1;
  int master = -1;
  std::string seen;
};

Repl start_repl(const std::string& base_url, const std::filesystem::path& root) {
  // Everything the child needs is made before the fork: the gateway's
  // threads may hold the allocator's lock when it happens.
  const std::string home = (root / "home").string();
  const std::string ws = (root / "ws").string();
  std::vector<std::string> env = {"TERM=xterm-256color",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + home,
                                  "TARVIK_CONFIG_HOME=" + home + "/.tarvik",
                                  "TARVIK_SECRET_KEY=bench",
                                  "TARVIK_RELEASE_API_BASE=http://127.0.0.1:9",
                                  "TARVIK_BASE_URL=" + base_url,
                                  "TARVIK_API_KEY=bench"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[] = TARVIK_EXE;
  char notui[] = "--notui";
  char* args[] = {exe, notui, nullptr};

  Repl repl;
  winsize size{40, 120, 0, 0};
  repl.pid = forkpty(&repl.master, nullptr, nullptr, &size);
  if (repl.pid == 0) {
    if (chdir(ws.c_str()) != 0) _exit(127);
    execve(exe, args, envp.data());
    _exit(127);
  }
  return repl;
}

// Reads the terminal until `text` appears after `from` (or the child ends).
bool wait_for(Repl& repl, const std::string& text, std::size_t from = 0) {
  char buf[65536];
  for (;;) {
    if (repl.seen.find(text, from) != std::string::npos) return true;
    pollfd fd{repl.master, POLLIN, 0};
    if (poll(&fd, 1, 10000) <= 0) return false;
    const ssize_t n = read(repl.master, buf, sizeof buf);
    if (n <= 0) return false;
    repl.seen.append(buf, static_cast<std::size_t>(n));
  }
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Leaves with /exit, draining the terminal until the child is reaped: a
// read alone may never see the end while something else holds the slave.
void finish(Repl& repl) {
  const std::string exit = "/exit\r";
  (void)!write(repl.master, exit.data(), exit.size());
  char buf[4096];
  int status = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if (waitpid(repl.pid, &status, WNOHANG) == repl.pid) break;
    pollfd fd{repl.master, POLLIN, 0};
    if (poll(&fd, 1, 50) > 0 && read(repl.master, buf, sizeof buf) <= 0) usleep(10000);
  }
  close(repl.master);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const unsigned deltas = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  auto dir = support::TempDir::create("repl-bench").value();
  std::filesystem::create_directories(dir.path() / "home" / ".tarvik");
  std::filesystem::create_directories(dir.path() / "ws");

  nlohmann::json pieces = nlohmann::json::array();
  unsigned seed = 7;
  for (unsigned i = 0; i < deltas; ++i) pieces.push_back(bench::delta_piece(seed, 1, 4));
  nlohmann::json reply{{"kind", "turn"},
                       {"content", nlohmann::json::array({{{"type", "text"}, {"text", pieces}}})},
                       {"usage", {{"input_tokens", 10}, {"output_tokens", deltas}}}};
  auto script = gateway::parse_script(nlohmann::json{{"replies", nlohmann::json::array({reply})}}.dump());
  if (!script) {
    std::fprintf(stderr, "script: %s\n", script.error().message.c_str());
    return 1;
  }
  gateway::Gateway server;
  if (auto port = server.start(std::move(*script)); !port) {
    std::fprintf(stderr, "gateway: %s\n", port.error().message.c_str());
    return 1;
  }

  std::vector<double> starts;
  long idle_rss = -1;
  for (int run = 0; run < 5; ++run) {
    const auto began = Clock::now();
    Repl repl = start_repl(server.base_url(), dir.path());
    if (!wait_for(repl, "> ")) {
      std::fprintf(stderr, "no prompt; the terminal showed:\n%s\n", repl.seen.c_str());
      return 1;
    }
    starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    if (run < 4) {
      finish(repl);
      continue;
    }
    // Idle at the prompt: let start-up work settle before reading.
    usleep(500000);
    idle_rss = rss_kib(repl.pid);

    const std::size_t from = repl.seen.size();
    const auto sent = Clock::now();
    const std::string prompt = "stream please\r";
    (void)!write(repl.master, prompt.data(), prompt.size());
    if (!wait_for(repl, "Tarvik responded", from)) {
      std::fprintf(stderr, "no answer\n");
      return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    const std::size_t bytes = repl.seen.size() - from;
    finish(repl);
    std::sort(starts.begin(), starts.end());
    std::printf("start to first prompt: %.1f ms (median of %zu)\n", starts[starts.size() / 2], starts.size());
    std::printf("idle resident memory at the prompt: %.1f MiB\n", idle_rss / 1024.0);
    std::printf("streamed answer: %u deltas in %.2f s = %.0f deltas/s (%.1f MiB to the terminal)\n", deltas, seconds,
                deltas / seconds, bytes / 1048576.0);
  }
  return 0;
}
