#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/process.hpp"

// The cgroups of confined code when the server runs as root, and what a
// confined call leaves on the host. The sandbox's own limits are per
// process or per place: RLIMIT_NPROC counts the processes of a user, and the
// system exempts root from it (code whose user is root inside the sandbox is
// root outside too); RLIMIT_AS counts what one process maps, not the memfds
// it holds unmapped nor what it writes to a tmpfs. Such a run gets a pids
// and a memory cgroup of its own instead, which count every process of the
// call, and every page it makes (anonymous, tmpfs, memfd, shared memory)
// together.
namespace runtime {

/// Where the cgroup file systems and this process's own membership are read.
/// Tests point them at a fake tree.
struct CgroupPaths {
  std::filesystem::path root = "/sys/fs/cgroup";
  std::filesystem::path self = "/proc/self/cgroup";
};

class ConfinedGroup {
 public:
  /// Nothing is needed (none) unless this process runs as root. As root, a
  /// fresh group below this process's own cgroups (cgroup v2's one hierarchy
  /// where pids and memory are delegated to it, or v1's pids and memory
  /// hierarchies, one group in each) that admits at most `max_processes`
  /// tasks and `max_memory` bytes of memory, with no swap. When there is
  /// none to be had: an error where the bounds are `required` (a stranger's
  /// code must then not run), otherwise none, and the run keeps its other
  /// limits.
  static tl::expected<std::optional<ConfinedGroup>, std::string> for_confined_run(std::uint64_t max_processes,
                                                                                  std::uint64_t max_memory,
                                                                                  bool required = true);
  /// The same without the check for root, in the tree `paths` names.
  static tl::expected<ConfinedGroup, std::string> make(std::uint64_t max_processes, std::uint64_t max_memory,
                                                       const CgroupPaths& paths);

  ConfinedGroup(ConfinedGroup&& other) noexcept;
  ConfinedGroup& operator=(ConfinedGroup&&) = delete;
  ConfinedGroup(const ConfinedGroup&) = delete;
  ConfinedGroup& operator=(const ConfinedGroup&) = delete;
  /// Kills what is left in the group and removes it.
  ~ConfinedGroup();

  /// Makes the command start inside the group: the watcher moves it into
  /// each of the group's folders (both hierarchies on cgroup v1) before its
  /// exec (limits.cgroup_procs), so everything it starts is in all of them.
  void enter(support::CommandLimits& limits) const;

  /// The group's folders: one on cgroup v2, the memory group first.
  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }

 private:
  ConfinedGroup() = default;
  std::vector<std::filesystem::path> dirs_;
};

/// What names this process as the owner of a cgroup or scratch folder: its
/// pid namespace, pid and start time, so that the name outlives it and no
/// later process with the same pid is taken for it.
std::string confined_owner_tag();

/// The name (a mkdtemp template) of a scratch folder of a confined call,
/// `what` saying whose: recognisable by remove_confined_leftovers once this
/// process is gone.
std::string confined_scratch_template(std::string_view what);

/// A private scratch folder (mode 0700) of a confined call in the system's
/// temp folder, removed with everything in it when this is destroyed.
class ConfinedScratch {
 public:
  static tl::expected<ConfinedScratch, std::string> create(std::string_view what);
  ConfinedScratch(ConfinedScratch&& other) noexcept;
  ConfinedScratch& operator=(ConfinedScratch&&) = delete;
  ~ConfinedScratch();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ConfinedScratch(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// The folder confined scratch folders are made in.
std::filesystem::path confined_scratch_parent();

/// Removes the cgroups and scratch folders that confined calls of a process
/// now gone left behind (a server killed during a call), found by their
/// owner's tag: what a live process owns, or a process in another pid
/// namespace, is kept. Processes still in such a group are killed first. A
/// group that does not empty in time is left for the next start. Returns
/// how many were removed.
std::size_t remove_confined_leftovers(const std::filesystem::path& scratch_parent, const CgroupPaths& paths = {});

}  // namespace runtime
