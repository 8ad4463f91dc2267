#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_git.hpp"

// Repositories that are there but that git refuses or cannot read (whole),
// each with a commit and an uncommitted change: what every reader of git's
// output must report as git's failure, never as a repository without
// changes or commits. git says "not a git repository" for most of them.
namespace test_git {

/// The line the uncommitted change adds to `a.txt`.
inline constexpr const char* kUncommittedLine = "an uncommitted line";

struct FailingRepository {
  const char* name;
  /// Makes the repository beneath `scratch` (an empty folder of the test's)
  /// and returns the workspace folder, where git is to be run.
  std::filesystem::path (*make)(const std::filesystem::path& scratch);
  /// Words of git's that its failure carries.
  const char* said;
  /// git still reads the work tree and the index (its diffs answer); only
  /// what needs the history fails.
  bool work_tree_readable = false;
  /// Making it needs root (a repository of another account).
  bool needs_root = false;
};

/// A repository at `folder` on branch main with `a.txt` committed and then
/// changed in the work tree.
inline void make_changed_repository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  run(folder, {"init", "-q", "-b", "main"});
  std::ofstream(folder / "a.txt") << "one\n";
  run(folder, {"add", "a.txt"});
  run(folder, {"commit", "-q", "-m", "first"});
  std::ofstream(folder / "a.txt") << "one\n" << kUncommittedLine << "\n";
}

inline void empty_file(const std::filesystem::path& path) { std::ofstream(path, std::ios::trunc).close(); }

inline const std::vector<FailingRepository>& failing_repositories() {
  static const std::vector<FailingRepository> rows = {
      // git refuses it: "detected dubious ownership in repository".
      {"another account's repository",
       [](const std::filesystem::path& scratch) {
         const auto folder = scratch / "theirs";
         make_changed_repository(folder);
         for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
           EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
         }
         EXPECT_EQ(::lchown(folder.c_str(), 65534, 65534), 0);
         return folder;
       },
       "dubious ownership", false, true},
      // The submodule's `.git` file names its folder in the superproject's
      // `.git/modules`, which is gone.
      {"a submodule whose modules folder is gone",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "source");
         const auto super = scratch / "super";
         std::filesystem::create_directories(super);
         run(super, {"init", "-q", "-b", "main"});
         // As `git submodule add` lays it out (which needs a shell and its
         // tools on PATH): the submodule's git directory in the
         // superproject's `.git/modules`, named by the submodule's `.git`.
         std::filesystem::create_directories(super / ".git" / "modules");
         run(scratch, {"clone", "-q", "--separate-git-dir", (super / ".git" / "modules" / "sub").string(),
                       (scratch / "source").string(), (super / "sub").string()});
         run(super, {"add", "sub"});
         run(super, {"commit", "-q", "-m", "with a submodule"});
         std::ofstream(super / "sub" / "a.txt") << "one\n" << kUncommittedLine << "\n";
         std::filesystem::remove_all(super / ".git" / "modules");
         return super / "sub";
       },
       "not a git repository"},
      // The linked work tree's `.git` file names the main repository's old
      // place.
      {"a linked work tree whose main repository moved",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "main");
         run(scratch / "main", {"worktree", "add", "-q", "-b", "linked", (scratch / "linked").string()});
         std::ofstream(scratch / "linked" / "a.txt") << "one\n" << kUncommittedLine << "\n";
         std::filesystem::rename(scratch / "main", scratch / "moved");
         return scratch / "linked";
       },
       "not a git repository"},
      {"an empty HEAD",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "repo");
         empty_file(scratch / "repo" / ".git" / "HEAD");
         return scratch / "repo";
       },
       "not a git repository"},
      // An empty branch file is a broken branch, not one with no commit
      // yet: git still diffs the work tree, but has no history to show.
      {"an empty branch file",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "repo");
         empty_file(scratch / "repo" / ".git" / "refs" / "heads" / "main");
         return scratch / "repo";
       },
       "broken", true},
  };
  return rows;
}

/// Whether `row` can be made here; a test skips it otherwise.
inline bool can_make(const FailingRepository& row) { return !row.needs_root || ::geteuid() == 0; }

}  // namespace test_git
