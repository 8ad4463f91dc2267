#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_git.hpp"

// Repositories that are there but that git refuses or cannot read (whole),
// each with a file changed or staged: what every reader of git's output
// must report as git's failure, never as a repository without changes or
// commits. git says "not a git repository" for most of them. And folders
// where git's own search finds no repository though a `.git` lies above
// them: what every reader must take for no repository, as git does. And a
// branch with no commit yet whose git failures a reader could take for a
// broken branch: there the history is none and the work tree is read.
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
  /// Its branch has no commit yet: what needs a commit is told there is
  /// none, as git tells it; only the rest fails.
  bool unborn = false;
  /// git's own search finds no repository here: every command answers as
  /// outside any repository.
  bool no_repository = false;
  /// GIT_CEILING_DIRECTORIES for git here, a folder beneath `scratch`.
  const char* ceiling = nullptr;
};

/// The environment git is to run in for `row` made beneath `scratch`.
inline std::vector<std::pair<std::string, std::string>> environment_of(const FailingRepository& row,
                                                                       const std::filesystem::path& scratch) {
  if (!row.ceiling) return {};
  return {{"GIT_CEILING_DIRECTORIES", (scratch / row.ceiling).string()}};
}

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

/// A repository at `folder` on branch main with no commit yet and `a.txt`
/// staged.
inline void make_unborn_repository(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  run(folder, {"init", "-q", "-b", "main"});
  std::ofstream(folder / "a.txt") << "one\n" << kUncommittedLine << "\n";
  run(folder, {"add", "a.txt"});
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
      // git does not take a `.git` without its objects or its refs for a
      // repository and looks on above it, finding none: what is left is a
      // repository git cannot read, not none.
      {"a .git without its objects",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "repo");
         std::filesystem::remove_all(scratch / "repo" / ".git" / "objects");
         return scratch / "repo";
       },
       "not a git repository"},
      {"a .git without its refs",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "repo");
         std::filesystem::remove_all(scratch / "repo" / ".git" / "refs");
         return scratch / "repo";
       },
       "not a git repository"},
      // A link git cannot follow (to a name in the folder, which an
      // untrusted folder's git is shown too): what is left of a repository,
      // not none.
      {"a .git that is a link leading nowhere",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "repo");
         std::filesystem::remove_all(scratch / "repo" / ".git");
         std::filesystem::create_directory_symlink("gone", scratch / "repo" / ".git");
         return scratch / "repo";
       },
       "not a git repository"},
      // HEAD names the branch `x` while `x/y` exists: where the file of `x`
      // would be lies the folder of `x/y`, which holds no commit of `x`.
      {"a branch with no commit yet beside a branch below its name",
       [](const std::filesystem::path& scratch) {
         const auto folder = scratch / "repo";
         make_changed_repository(folder);
         run(folder, {"branch", "x/y"});
         run(folder, {"symbolic-ref", "HEAD", "refs/heads/x"});
         return folder;
       },
       "", true, false, true},
      // An empty branch file is a broken branch, not one with no commit
      // yet: git still diffs the work tree, but has no history to show.
      {"an empty branch file",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "repo");
         empty_file(scratch / "repo" / ".git" / "refs" / "heads" / "main");
         return scratch / "repo";
       },
       "broken", true},
      // git diffs and lists the staged file before the first commit: where
      // it cannot read the index, that is the failure, not "no changes".
      {"a branch with no commit yet and a corrupt index",
       [](const std::filesystem::path& scratch) {
         const auto folder = scratch / "repo";
         make_unborn_repository(folder);
         std::ofstream(folder / ".git" / "index", std::ios::trunc) << "not an index\n";
         return folder;
       },
       "index file", false, false, true},
      // Another account's index (root's, after a `sudo git add`). Root reads
      // any file, so for root the index is a folder, which git cannot read
      // either.
      {"a branch with no commit yet and an index git cannot open",
       [](const std::filesystem::path& scratch) {
         const auto folder = scratch / "repo";
         make_unborn_repository(folder);
         const auto index = folder / ".git" / "index";
         if (::geteuid() == 0) {
           std::filesystem::remove(index);
           std::filesystem::create_directory(index);
         } else {
           std::filesystem::permissions(index, std::filesystem::perms::none);
         }
         return folder;
       },
       "index file", false, false, true},
      // A bare repository has no work tree to diff or show the status of.
      {"a bare repository",
       [](const std::filesystem::path& scratch) {
         const auto folder = scratch / "bare.git";
         std::filesystem::create_directories(folder);
         run(folder, {"init", "-q", "--bare", "-b", "main"});
         return folder;
       },
       "must be run in a work tree", false, false, true},
      // git does not take an empty `.git` for a repository (anyone may make
      // one in a shared folder) and looks on above it, finding none.
      {"an empty .git folder above the workspace",
       [](const std::filesystem::path& scratch) {
         std::filesystem::create_directories(scratch / "shared" / ".git");
         const auto folder = scratch / "shared" / "project";
         std::filesystem::create_directories(folder);
         std::ofstream(folder / "a.txt") << "one\n";
         return folder;
       },
       "not a git repository", false, false, false, true},
      // git looks for no repository in or above a ceiling.
      {"a repository beyond the ceiling",
       [](const std::filesystem::path& scratch) {
         make_changed_repository(scratch / "repo");
         const auto folder = scratch / "repo" / "sub";
         std::filesystem::create_directories(folder);
         std::ofstream(folder / "b.txt") << "two\n";
         return folder;
       },
       "not a git repository", false, false, false, true, "repo"},
  };
  return rows;
}

/// Whether `row` can be made here; a test skips it otherwise.
inline bool can_make(const FailingRepository& row) { return !row.needs_root || ::geteuid() == 0; }

}  // namespace test_git
