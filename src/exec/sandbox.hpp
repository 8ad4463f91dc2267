#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/sandbox_config.hpp"
#include "support/json_decode.hpp"
#include "support/process.hpp"

// How much isolation a shell command asks for, how much this machine can
// give, and the wrapper command line (bwrap, else unshare) that gives it.
// Nothing here keeps state: PATH, the environment and the container marker
// files are read again on every call, so a program installed between two
// commands counts at the next one.
namespace runtime {

/// What one command asks for, every value settled.
struct SandboxRequest {
  bool enabled = true;
  bool namespace_restrictions = true;
  bool network_isolation = false;
  FilesystemIsolationMode filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
  std::vector<std::string> allowed_mounts;  // relative or absolute

  bool operator==(const SandboxRequest&) const = default;
};

/// What was asked for and what this machine gives; reported to the model.
struct SandboxStatus {
  bool enabled = false;
  SandboxRequest requested;
  bool supported = false;  // `unshare` is on PATH
  bool active = false;
  bool namespace_supported = false;
  bool namespace_active = false;
  bool network_supported = false;
  bool network_active = false;
  FilesystemIsolationMode filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
  bool filesystem_active = false;
  std::vector<std::string> allowed_mounts;  // absolute
  bool in_container = false;
  std::vector<std::string> container_markers;
  std::optional<std::string> fallback_reason;

  bool operator==(const SandboxStatus&) const = default;
};

/// What container detection looks at.
struct ContainerDetectionInputs {
  std::vector<std::pair<std::string, std::string>> env_vars;
  std::optional<std::string> proc_1_cgroup;
  bool dockerenv_exists = false;
  bool containerenv_exists = false;
};

struct ContainerEnvironment {
  bool in_container = false;         // markers is not empty
  std::vector<std::string> markers;  // sorted, no duplicates
};

/// The wrapper to start instead of the plain shell.
struct LinuxSandboxCommand {
  std::string program;  // "bwrap" or "unshare"
  std::vector<std::string> args;
  /// Added to the inherited environment, in order.
  std::vector<std::pair<std::string, std::string>> env;

  bool operator==(const LinuxSandboxCommand&) const = default;
};

/// Whether some absolute directory of PATH holds an entry named `program`
/// (any kind; the execute bit is not checked). False when PATH is unset.
bool command_exists(std::string_view program);

/// The container markers found in `inputs` alone.
ContainerEnvironment detect_container_environment_from(const ContainerDetectionInputs& inputs);

/// Gathers the inputs from this machine ("/proc/1/cgroup", "/.dockerenv",
/// "/run/.containerenv", the environment); an unreadable file counts as absent.
ContainerEnvironment detect_container_environment();

/// The status for `request` in the workspace `cwd`. Isolation that cannot be
/// had is explained in `fallback_reason`; never fails.
SandboxStatus resolve_sandbox_status_for_request(const SandboxRequest& request,
                                                 const std::filesystem::path& cwd);

/// The wrapper that runs `command` isolated as `status` says; none when the
/// command is to run plainly (sandbox off, or neither namespace nor network
/// isolation active).
std::optional<LinuxSandboxCommand> build_linux_sandbox_command(std::string_view command,
                                                               const std::filesystem::path& cwd,
                                                               const SandboxStatus& status);

/// What confined code may use at most, so that code written to exhaust the
/// machine (a fork bomb, a huge allocation, a disk or memory filler, a loop
/// that never ends) stops at these instead.
/// Processes and threads it may have at once.
inline constexpr std::uint64_t kConfinedMaxProcesses = 128;
/// Address space of each of its processes.
inline constexpr std::uint64_t kConfinedMaxAddressSpace = std::uint64_t{1} << 30;
/// Size of any one file it writes.
inline constexpr std::uint64_t kConfinedMaxFileSize = std::uint64_t{256} << 20;
/// Size of its private /tmp (memory of the host).
inline constexpr std::uint64_t kConfinedTmpfsBytes = std::uint64_t{64} << 20;
/// Size of its scratch folder, also its HOME: memory of the host, not disk.
inline constexpr std::uint64_t kConfinedScratchBytes = std::uint64_t{512} << 20;
/// Size of its /dev/shm (memory of the host). Nothing else is writable: the
/// root, /dev and the empty folders laid over hidden ones are read-only.
inline constexpr std::uint64_t kConfinedShmBytes = std::uint64_t{64} << 20;
/// Memory of all its processes and places together: what they allocate,
/// map or hold in memfds and shared memory, and the pages of its tmpfs
/// folders above, with no swap (as root, a memory cgroup of its own). The
/// size of one process's address space: a call may use it whole in one
/// process or spread over many, and fill its tmpfs folders (640 MiB) with
/// room left for the programs that write them.
inline constexpr std::uint64_t kConfinedMaxMemory = std::uint64_t{1} << 30;
/// How long one confined command may run, whatever time limit it asked for.
inline constexpr std::chrono::milliseconds kConfinedMaxWallTime{10 * 60 * 1000};

/// What code written by a stranger (a server turn's model) may touch.
struct ConfinedRun {
  /// The one folder of its own it may write, also its working directory.
  std::filesystem::path writable;
  /// Folders it may read, shown at their own paths; missing ones are left out.
  std::vector<std::filesystem::path> readable;
  /// Where it starts; none: `writable`.
  std::optional<std::filesystem::path> working_dir;
  /// Further folders it may write, at their own paths (a local server's
  /// workspace); missing ones are left out.
  std::vector<std::filesystem::path> also_writable;
  /// Folders it must not see even where they lie inside a folder it is
  /// shown: an empty folder is laid over them.
  std::vector<std::filesystem::path> hidden;
  /// Keep the host's network (a local server's own turns); otherwise it has
  /// none at all.
  bool network = false;
  /// Files inside `writable` the code is handed (a script to run), shown
  /// read-only at their own paths.
  std::vector<std::filesystem::path> inputs;
  /// The turn's folder as the turn holds it: of `readable` and
  /// `also_writable`, the one at `held_path` is bound from this descriptor
  /// (which the command gets as `support::kHeldFolderFd`), never found by
  /// its name; bwrap fails rather than bind anything else.
  std::shared_ptr<const support::UniqueFd> held;
  std::filesystem::path held_path;
};

/// The bwrap command line that runs `argv` confined as `run` says: a
/// read-only root holding only the system's program folders (read-only),
/// `readable` (read-only) and the writable folders, `writable` itself a
/// fresh tmpfs of kConfinedScratchBytes, with private /tmp, /proc and /dev,
/// every writable place of a bounded size, every namespace its own (so
/// without `network` no network at all: the host's loopback services stay
/// out of reach), no capabilities and a new session. The limits of
/// `confined_limits()` go with it (the wall time is the caller's to apply).
/// None when bwrap is not installed; the code must then not run, since
/// nothing else confines it.
std::optional<LinuxSandboxCommand> build_confined_command(const std::vector<std::string>& argv, const ConfinedRun& run);

/// Whether `path` lies in the system folders every confined command is
/// shown (read-only).
bool shown_to_confined_code(const std::filesystem::path& path);

/// The limits a confined command starts with (set between its fork and
/// exec): processes, address space, file size, no core file.
support::CommandLimits confined_limits();

/// JSON forms with the fields in declaration order; modes as their labels,
/// an absent `fallback_reason` as null.
void to_json(nlohmann::ordered_json& out, const SandboxRequest& request);
void to_json(nlohmann::ordered_json& out, const SandboxStatus& status);

}  // namespace runtime
