// What keeping the engine's git to an untrusted folder costs. In a
// repository of 300 files with a few changed:
//   1. one `git status --porcelain` as the repository commands run it,
//      confined (in the folder's sandbox, after the guard was worked out
//      once), beside the plain, unconfined one (its floor) and beside `true`
//      started in the same sandbox with nothing else (the sandbox's own
//      cost); the goal is confined <= plain + sandboxed `true`, printed as
//      confined / (plain + sandboxed true), at most 1 meets it;
//   2. the prompt's git facts gathered untrusted (the configuration listing,
//      status and diffs, all in one sandbox) beside the same facts trusted
//      (the floor), and beside them gathered with a sandbox for each git
//      (the listing, status and both diffs each confined on its own, as
//      they were once gathered). Goal: the whole `tarvik prompt` untrusted
//      <= 1.25 x trusted (git_prompt_bench); the facts alone are printed
//      here with what one sandbox per gathering saves.
// Rounds alternate the variants; each figure is the median of its rounds.
//
//   git_confine_bench [ROUNDS]     (default 30)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/prompt.hpp"
#include "support/files.hpp"
#include "support/folder_sandbox.hpp"
#include "support/git_command.hpp"
#include "support/process.hpp"
#include "bench_repo.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 300;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "git_confine_bench: %s\n", what.c_str());
  std::exit(1);
}

void run_ok(const support::Command& command) {
  auto ran = support::run_process(command);
  if (!ran) fail(ran.error().message);
  if (ran->exit_code != 0) fail(command.argv.front() + " failed: " + ran->err);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double millis(const std::function<void()>& once) {
  const auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!support::find_program_on_path("bwrap")) fail("bwrap is not installed");
  auto dir = support::TempDir::create("git-confine-bench");
  if (!dir) fail(dir.error().message);
  const fs::path repo = fs::canonical(dir->path()) / "repo";
  if (!bench_repo::make_changed_repo(repo, kFiles)) fail("git failed to make the repository");

  const std::vector<std::string> status = {"status", "--porcelain"};
  const auto plain = support::git_command(repo, status, true);
  const auto guard = support::guard_git(repo, {}, false);
  if (!plain || !guard) fail("git does not run here");
  const support::Command confined = support::git_command(*guard, repo, status);
  support::Command noop;
  noop.argv = {"true"};
  const support::Command sandboxed_noop = support::in_folder_sandbox(noop, support::FolderSandbox{repo});

  // The facts with a sandbox of their own for each git, as once gathered.
  const auto facts_each_confined = [&] {
    const auto each_guard = support::guard_git(repo, {}, false);
    if (!each_guard) fail("git does not run here");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--no-optional-locks", "status", "--short", "--branch"}, {"diff", "--cached"}, {"diff"}}) {
      run_ok(support::git_command(*each_guard, repo, args));
    }
  };

  std::vector<double> plain_ms, confined_ms, noop_ms, facts_trusted_ms, facts_untrusted_ms, facts_each_ms;
  for (int round = 0; round < rounds; ++round) {
    plain_ms.push_back(millis([&] { run_ok(*plain); }));
    confined_ms.push_back(millis([&] { run_ok(confined); }));
    noop_ms.push_back(millis([&] { run_ok(sandboxed_noop); }));
    facts_trusted_ms.push_back(millis([&] {
      auto facts = runtime::ProjectContext::discover_with_git(repo, "d", true);
      if (!facts || !facts->git_status) fail("no trusted facts");
    }));
    facts_untrusted_ms.push_back(millis([&] {
      auto facts = runtime::ProjectContext::discover_with_git(repo, "d", false);
      if (!facts || !facts->git_status) fail("no untrusted facts");
    }));
    facts_each_ms.push_back(millis(facts_each_confined));
  }
  const double p = median(plain_ms);
  const double c = median(confined_ms);
  const double n = median(noop_ms);
  const double ft = median(facts_trusted_ms);
  const double fu = median(facts_untrusted_ms);
  std::printf("git status --porcelain, %d files, %d rounds (medians)\n", kFiles, rounds);
  std::printf("  plain                 %8.2f ms   1.00 (floor)\n", p);
  std::printf("  confined              %8.2f ms  %5.2f x plain\n", c, c / p);
  std::printf("  sandboxed true        %8.2f ms  %5.2f x plain\n", n, n / p);
  std::printf("  confined / (plain + sandboxed true)  %5.2f (goal <= 1)\n", c / (p + n));
  std::printf("prompt git facts (listing, status, diffs)\n");
  std::printf("  trusted               %8.2f ms   1.00 (floor)\n", ft);
  const double fe = median(facts_each_ms);
  std::printf("  untrusted, one sandbox %7.2f ms  %5.2f x trusted\n", fu, fu / ft);
  std::printf("  a sandbox for each git %7.2f ms  %5.2f x trusted (%.2f x one sandbox)\n", fe, fe / ft, fe / fu);
  return 0;
}
