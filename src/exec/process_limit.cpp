#include "exec/process_limit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroupPrefix = "tarvik-confined-";
// Removing a group waits for the killed tasks to be gone; they are gone
// within moments, and a group left behind costs only a directory.
constexpr std::chrono::milliseconds kRemoveWait{2000};

constexpr std::string_view kUnavailable =
    "confined code needs a process limit, and as root that needs a pids cgroup this server may write to";

// The control files of a cgroup report a size of 0 and exist only as the
// kernel made them: read to the end, written without creating.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// This process's own group in the pids hierarchy: v1's "N:pids:/path" line
// under /sys/fs/cgroup/pids, else v2's "0::/path" under /sys/fs/cgroup when
// the pids controller is handed down from there.
std::optional<fs::path> own_pids_group() {
  const auto lines = read_text("/proc/self/cgroup");
  if (!lines) return std::nullopt;
  std::optional<fs::path> unified;
  std::istringstream in(*lines);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path path = fs::path(line.substr(second + 1)).relative_path();
    if (controllers == "pids" || controllers.find("pids,") == 0 || controllers.find(",pids") != std::string::npos) {
      return fs::path("/sys/fs/cgroup/pids") / path;
    }
    if (line.rfind("0::", 0) == 0) unified = fs::path("/sys/fs/cgroup") / path;
  }
  if (!unified) return std::nullopt;
  const auto delegated = read_text(*unified / "cgroup.subtree_control");
  if (!delegated || delegated->find("pids") == std::string::npos) return std::nullopt;
  return unified;
}

}  // namespace

tl::expected<std::optional<ProcessCountGroup>, std::string> ProcessCountGroup::for_confined_run(
    std::uint64_t max_processes, bool required) {
  if (::geteuid() != 0) return std::optional<ProcessCountGroup>{};
  const auto parent = own_pids_group();
  if (!parent) {
    if (!required) return std::optional<ProcessCountGroup>{};
    return tl::make_unexpected(std::string(kUnavailable));
  }
  auto group = make_in(*parent, max_processes);
  if (!group) {
    if (!required) return std::optional<ProcessCountGroup>{};
    return tl::make_unexpected(fmt::format("{}: {}", kUnavailable, group.error()));
  }
  return std::optional<ProcessCountGroup>(std::move(*group));
}

tl::expected<ProcessCountGroup, std::string> ProcessCountGroup::make_in(const fs::path& parent,
                                                                        std::uint64_t max_processes) {
  std::string name = (parent / (std::string(kGroupPrefix) + "XXXXXX")).native();
  if (::mkdtemp(name.data()) == nullptr) return tl::make_unexpected(support::os_error_text(errno));
  ProcessCountGroup group{fs::path(name)};
  if (!write_text(group.dir_ / "pids.max", std::to_string(max_processes))) {
    return tl::make_unexpected(fmt::format("cannot set {}", (group.dir_ / "pids.max").string()));
  }
  return group;
}

ProcessCountGroup::ProcessCountGroup(ProcessCountGroup&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}

ProcessCountGroup::~ProcessCountGroup() {
  if (dir_.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kRemoveWait;
  std::chrono::milliseconds step{1};
  for (;;) {
    // v2 ends the whole group at once; v1 task by task.
    if (!write_text(dir_ / "cgroup.kill", "1")) {
      if (const auto procs = read_text(dir_ / "cgroup.procs")) {
        std::istringstream in(*procs);
        for (pid_t pid = 0; in >> pid;) ::kill(pid, SIGKILL);
      }
    }
    if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds{50});
  }
}

}  // namespace runtime
