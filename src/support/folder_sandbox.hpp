#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "support/process.hpp"

// The smallest sandbox the engine runs a program of its own in: one folder
// and the system's programs, nothing else of the host. It is for the
// engine's own git in a folder nobody trusted, where what lies inside
// `.git` (a link, an alternates file, `commondir`, `core.worktree`, an index
// entry) could point git at any file of the machine: inside this sandbox
// there is nothing outside the folder for it to reach.
namespace support {

/// What a folder sandbox shows.
struct FolderSandbox {
  /// The one folder of the host it shows (canonical), at its own path; the
  /// program starts there.
  std::filesystem::path folder;
  /// The folder may be written (a commit); otherwise it is read-only.
  bool writable = false;
  /// The folder as held open by the turn: what is bound is this very folder
  /// (shown at `folder`), whatever that name leads to by now; bwrap fails
  /// rather than bind anything else.
  std::shared_ptr<const UniqueFd> held;
  /// Program files outside the system's folders, each shown read-only at
  /// its own path (the git found first on PATH, where it lies elsewhere).
  std::vector<std::filesystem::path> programs;
};

/// The first `name` in the absolute folders of PATH that may be run; none
/// when there is none.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

/// Whether `path` lies in the system folders every folder sandbox shows.
bool shown_by_folder_sandbox(const std::filesystem::path& path);

/// `command` run inside bwrap as `sandbox` says: a read-only root holding
/// the system's program folders (read-only) and the folder, private /tmp,
/// /proc and /dev, every namespace its own (no network at all), no
/// capabilities, a session of its own, ended with the engine. The
/// environment is `command`'s. Whether bwrap is installed is the caller's
/// to ask first (`find_program_on_path("bwrap")`); where it is not, the
/// program must not run.
Command in_folder_sandbox(const Command& command, const FolderSandbox& sandbox);

}  // namespace support
