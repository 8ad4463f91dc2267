// Loads the rules of a workspace whose rules folder holds 40 files, once as a
// plain folder and once with N links to itself and to its sub-folder beside
// them (N = 1, 10, 40), and prints the CPU time of each load as a ratio to
// the plain folder's: each folder is read once however many links lead to
// it, so the ratio stays near 1 (before, N = 10 cost about N^5 reads).

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/rules.hpp"

namespace {

namespace fs = std::filesystem;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void make_rules(const fs::path& workspace, int links) {
  const fs::path rules = workspace / ".tarvik" / "rules";
  fs::create_directories(rules / "sub");
  for (int i = 0; i < 40; ++i) {
    const fs::path file = (i % 2 == 0 ? rules : rules / "sub") / ("rule" + std::to_string(i) + ".md");
    std::ofstream(file) << "---\npaths:\n- \"src/**\"\n---\n" << std::string(2000, 'r') << "\n";
  }
  for (int i = 0; i < links; ++i) {
    fs::create_directory_symlink(".", rules / ("self" + std::to_string(i)));
    fs::create_directory_symlink("..", rules / "sub" / ("up" + std::to_string(i)));
  }
}

// The best CPU time of a few loads of the rules of `workspace`.
double best_load(const fs::path& workspace, std::size_t& count) {
  double best = 0;
  for (int run = 0; run < 15; ++run) {
    const double start = thread_seconds();
    count = runtime::load_rules(workspace).size();
    const double took = thread_seconds() - start;
    if (run == 0 || took < best) best = took;
  }
  return best;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/rules-links-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root(pattern);
  // No user or managed rules: only the workspace's are measured.
  setenv("TARVIK_CONFIG_HOME", (root / "user").c_str(), 1);
  setenv("TARVIK_MANAGED_CONFIG", (root / "managed").c_str(), 1);

  make_rules(root / "plain", 0);
  std::size_t plain_count = 0;
  const double floor = best_load(root / "plain", plain_count);
  std::printf("plain folder: %zu rules, %.3f ms (the floor)\n", plain_count, floor * 1e3);
  for (int links : {1, 10, 40}) {
    const fs::path workspace = root / ("links" + std::to_string(links));
    make_rules(workspace, links);
    std::size_t count = 0;
    const double took = best_load(workspace, count);
    std::printf("N = %2d links: %zu rules, %.3f ms, %.2fx the floor\n", links, count, took * 1e3, took / floor);
  }
  fs::remove_all(root);
  return 0;
}
