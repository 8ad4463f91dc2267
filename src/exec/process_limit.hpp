#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

// The process limit of confined code when the server runs as root. The
// sandbox's own limit (RLIMIT_NPROC, set inside its user namespace) counts
// the processes of a user, and the system exempts root from it: code whose
// user is root inside the sandbox is root outside too. Such a run gets a
// pids cgroup of its own instead.
namespace runtime {

class ProcessCountGroup {
 public:
  /// Nothing is needed (none) unless this process runs as root. As root, a
  /// fresh group below this process's own pids cgroup (cgroup v1's pids
  /// hierarchy, or v2 where the pids controller is delegated to it) that
  /// admits at most `max_processes` tasks. When there is none to be had:
  /// an error where the count is `required` (a stranger's code must then not
  /// run), otherwise none, and the run keeps its other limits.
  static tl::expected<std::optional<ProcessCountGroup>, std::string> for_confined_run(std::uint64_t max_processes,
                                                                                      bool required = true);

  ProcessCountGroup(ProcessCountGroup&& other) noexcept;
  ProcessCountGroup& operator=(ProcessCountGroup&&) = delete;
  ProcessCountGroup(const ProcessCountGroup&) = delete;
  ProcessCountGroup& operator=(const ProcessCountGroup&) = delete;
  /// Kills what is left in the group and removes it.
  ~ProcessCountGroup();

  /// The group's procs file: a command that writes its pid there (before
  /// its exec, see support::CommandLimits) runs inside the group.
  std::filesystem::path procs_file() const { return dir_ / "cgroup.procs"; }

 private:
  explicit ProcessCountGroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  /// A fresh group below `parent` admitting `max_processes` tasks.
  static tl::expected<ProcessCountGroup, std::string> make_in(const std::filesystem::path& parent,
                                                              std::uint64_t max_processes);
  std::filesystem::path dir_;
};

}  // namespace runtime
