// What an untrusted repository's git facts add to a whole `tarvik prompt`:
// the built program answering one prompt against the stand-in gateway in a
// repository of 300 files with a change staged and some unstaged, the
// folder trusted (the floor: git as the user runs it, no sandbox) and
// untrusted (its git facts gathered in one sandbox), and, for scale, in a
// plain folder with no repository (no git at all). Rounds alternate the
// variants so each sees the same load; each figure is the median of its
// rounds, printed as a ratio to the trusted run.
// Goal: untrusted <= 1.25 x trusted.
//
//   git_prompt_bench [ROUNDS]     (default 20)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway.hpp"
#include "gateway/script.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"
#include "support/process.hpp"
#include "bench_repo.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kFiles = 300;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "git_prompt_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!support::find_program_on_path("bwrap")) fail("bwrap is not installed");
  auto dir = support::TempDir::create("git-prompt-bench");
  if (!dir) fail(dir.error().message);
  const fs::path root = fs::canonical(dir->path());
  const fs::path home = root / "home";
  const fs::path trusted = root / "trusted";
  const fs::path untrusted = root / "untrusted";
  const fs::path plain = root / "plain";
  fs::create_directories(home / ".tarvik");
  fs::create_directories(plain);
  for (const fs::path& repo : {trusted, untrusted}) {
    if (!bench_repo::make_changed_repo(repo, kFiles)) fail("git failed to make the repository");
  }
  std::ofstream(home / ".tarvik" / "trusted_folders.json") << json::array({trusted.string()}).dump();

  const json answer = {{"kind", "turn"},
                       {"content", json::array({{{"type", "text"}, {"text", json::array({"Done."})}}})},
                       {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}};
  json replies = json::array();
  for (int i = 0; i < 3 * rounds; ++i) replies.push_back(answer);
  auto script = gateway::parse_script(json{{"replies", replies}}.dump());
  if (!script) fail(script.error().message);
  gateway::Gateway gw;
  if (auto port = gw.start(std::move(*script)); !port) fail(port.error().message);

  const auto prompt_ms = [&](const fs::path& cwd) {
    support::Command command;
    command.argv = {TARVIK_EXE, "prompt", "hi"};
    command.cwd = cwd;
    command.env.replace = true;
    command.env.set = {{"HOME", home.string()},
                       {"TARVIK_CONFIG_HOME", (home / ".tarvik").string()},
                       {"TARVIK_BASE_URL", gw.base_url()},
                       {"TARVIK_API_KEY", "bench"},
                       {"TARVIK_RELEASE_API_BASE", "http://127.0.0.1:9"},
                       {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    const auto start = Clock::now();
    auto ran = support::run_process(command, {.deadline = std::chrono::seconds(60)});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ran || ran->exit_code != 0) fail("tarvik prompt failed in " + cwd.string() + ": " + (ran ? ran->err : ""));
    return ms;
  };

  std::vector<double> trusted_ms, untrusted_ms, plain_ms;
  for (int round = 0; round < rounds; ++round) {
    trusted_ms.push_back(prompt_ms(trusted));
    untrusted_ms.push_back(prompt_ms(untrusted));
    plain_ms.push_back(prompt_ms(plain));
  }
  const double t = median(trusted_ms);
  const double u = median(untrusted_ms);
  const double p = median(plain_ms);
  std::printf("tarvik prompt, repository of %d files with changes, %d rounds (medians)\n", kFiles, rounds);
  std::printf("  trusted repository    %8.2f ms   1.00 (floor)\n", t);
  std::printf("  untrusted repository  %8.2f ms  %5.2f x trusted (goal <= 1.25)\n", u, u / t);
  std::printf("  plain folder, no git  %8.2f ms  %5.2f x trusted\n", p, p / t);
  return 0;
}
