// What the REPL's /status costs in git: the report's facts gathered in a
// repository of 300 files with a change staged and some unstaged, trusted
// (git as the user runs it) and untrusted (git sandboxed), against the
// floor: the two git commands the report needs, a porcelain status with
// the branch and the work tree's top, run plainly in the folder. Goal:
// trusted <= 1.3 x the floor; untrusted is shown for scale (a sandbox
// costs more than the git it holds).
//
// Rounds alternate the variants so each sees the same load; each figure is
// the median of its rounds, printed as a ratio to the floor.
//
//   status_report_bench [ROUNDS]    (default 30)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_repo.hpp"
#include "repl/reports.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 300;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "status_report_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed_ms(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void plain_git(const fs::path& repo, std::vector<std::string> args) {
  support::Command command;
  command.argv = {"git"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = repo;
  auto ran = support::run_process(command);
  if (!ran || ran->exit_code != 0) fail("git " + args.front() + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  auto dir = support::TempDir::create("status-report-bench");
  if (!dir) fail(dir.error().message);
  const fs::path root = fs::canonical(dir->path());
  const fs::path repo = root / "repo";
  const fs::path home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TARVIK_CONFIG_HOME", (home / ".tarvik").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CEILING_DIRECTORIES", root.c_str(), 1);
  if (!bench_repo::make_changed_repo(repo, kFiles)) fail("the repository could not be made");

  const auto report = [&](bool trusted) {
    auto status = tarvik::status_context("s.json", repo, home / ".tarvik", "2026-01-02", trusted);
    if (!status || !status->git_branch || *status->git_branch != "main") fail("the report names no branch");
  };
  std::vector<double> floor_ms;
  std::vector<double> trusted_ms;
  std::vector<double> untrusted_ms;
  for (int round = 0; round < rounds; ++round) {
    floor_ms.push_back(timed_ms([&] {
      plain_git(repo, {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "--untracked-files=no"});
      plain_git(repo, {"rev-parse", "--show-toplevel"});
    }));
    trusted_ms.push_back(timed_ms([&] { report(true); }));
    untrusted_ms.push_back(timed_ms([&] { report(false); }));
  }
  const double floor = median(floor_ms);
  std::printf("/status's git facts, %d files, %d rounds (medians)\n", kFiles, rounds);
  std::printf("  floor (status and top, plain git)  %8.2f ms\n", floor);
  std::printf("  trusted                            %8.2f ms  %.2fx (goal <= 1.3x)\n", median(trusted_ms),
              median(trusted_ms) / floor);
  std::printf("  untrusted (sandboxed)              %8.2f ms  %.2fx\n", median(untrusted_ms),
              median(untrusted_ms) / floor);
  return 0;
}
