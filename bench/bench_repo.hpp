#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.hpp"

// The repository the git benches time git in: `files` committed files
// under src/, five of them changed since and one of those staged, which is
// what a status and both diffs of the prompt's git facts have to show.
namespace bench_repo {

inline bool git(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  support::Command command;
  command.argv = {"git", "-c", "user.name=b", "-c", "user.email=b@example.com"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = repo;
  auto ran = support::run_process(command);
  return ran && ran->exit_code == 0;
}

/// False when a git of the making failed.
inline bool make_changed_repo(const std::filesystem::path& repo, int files) {
  std::filesystem::create_directories(repo / "src");
  if (!git(repo, {"init", "-q", "-b", "main"})) return false;
  for (int i = 0; i < files; ++i) {
    std::ofstream(repo / "src" / ("f" + std::to_string(i) + ".txt")) << "line " << i << "\n";
  }
  if (!git(repo, {"add", "-A"}) || !git(repo, {"commit", "-q", "-m", "files"})) return false;
  for (int i = 0; i < 5; ++i) std::ofstream(repo / "src" / ("f" + std::to_string(i) + ".txt")) << "changed\n";
  return git(repo, {"add", "src/f0.txt"});
}

}  // namespace bench_repo
