#include "exec/process_limit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/process_settings.hpp"
#include "support/os_error.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "tarvik-confined-";
// Removing a group waits for its killed tasks to be gone. A task freeing a
// gigabyte is gone within a second even on a loaded machine; a group left
// behind costs only a directory, and the next start removes it.
constexpr std::chrono::milliseconds kRemoveWait{10000};

constexpr std::string_view kNoPids =
    "confined code needs a process limit, and as root that needs a pids cgroup this server may write to";
constexpr std::string_view kNoMemory =
    "confined code needs a bound on its memory, and as root that needs a memory cgroup this server may write to";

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

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool has_word(std::string_view list, std::string_view word, char separator) {
  std::size_t begin = 0;
  while (begin <= list.size()) {
    std::size_t end = list.find(separator, begin);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(begin, end - begin) == word) return true;
    begin = end + 1;
  }
  return false;
}

bool has_controller(std::string_view listed, std::string_view controller) {
  std::istringstream in{std::string(listed)};
  for (std::string word; in >> word;) {
    if (word == controller) return true;
  }
  return false;
}

// Where this process's groups of each controller live.
struct Places {
  std::optional<fs::path> pids;
  std::optional<fs::path> memory;
  bool pids_v1 = false;
};

// This process's own group in `controller`'s hierarchy: v1's
// "N:controller:/path" line under <root>/<controller>, else v2's "0::/path"
// under the unified tree (<root>, or <root>/unified beside v1 ones) when the
// controller is handed down from there. `enable`: ask for it to be handed
// down where it is not yet (which the kernel grants only where no process
// sits in the group itself, as at the root).
std::optional<fs::path> own_group(const CgroupPaths& paths, const std::string& lines, std::string_view controller,
                                  bool enable, bool* v1) {
  std::optional<fs::path> unified;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const fs::path path = fs::path(line.substr(second + 1)).relative_path();
    if (has_word(controllers, controller, ',')) {
      if (v1 != nullptr) *v1 = true;
      const fs::path place = paths.root / std::string(controller) / path;
      return path_exists(place) ? std::optional<fs::path>(place) : std::nullopt;
    }
    if (line.rfind("0::", 0) == 0) {
      for (const fs::path& tree : {paths.root, paths.root / "unified"}) {
        if (path_exists(tree / "cgroup.controllers")) {
          unified = tree / path;
          break;
        }
      }
    }
  }
  if (!unified) return std::nullopt;
  const fs::path control = *unified / "cgroup.subtree_control";
  const auto delegated = read_text(control);
  if (!delegated) return std::nullopt;
  if (has_controller(*delegated, controller)) return unified;
  if (!enable || !write_text(control, fmt::format("+{}", controller))) return std::nullopt;
  const auto again = read_text(control);
  return again && has_controller(*again, controller) ? unified : std::nullopt;
}

Places find_places(const CgroupPaths& paths, bool enable) {
  Places places;
  const auto lines = read_text(paths.self);
  if (!lines) return places;
  places.pids = own_group(paths, *lines, "pids", enable, &places.pids_v1);
  places.memory = own_group(paths, *lines, "memory", enable, nullptr);
  return places;
}

// Kills what is in the group (v2 all at once, v1 task by task, again
// until none is left) and removes it, waiting at most `wait` for its tasks
// to be gone.
bool remove_group(const fs::path& dir, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::chrono::milliseconds step{1};
  for (;;) {
    if (!write_text(dir / "cgroup.kill", "1")) {
      if (const auto procs = read_text(dir / "cgroup.procs")) {
        std::istringstream in(*procs);
        for (pid_t pid = 0; in >> pid;) {
          if (pid > 0) ::kill(pid, SIGKILL);
        }
      }
    }
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds{50});
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The start time of process `pid` (field 22 of its stat, after the command
// name, which may hold spaces and parentheses); none when it is gone.
std::optional<std::string> start_time(const std::string& pid) {
  const auto stat = read_text(fs::path("/proc") / pid / "stat");
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 1));
  std::string field;
  // Fields 3 to 22 follow the name.
  for (int i = 3; i <= 22 && (in >> field); ++i) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

std::string pid_namespace() {
  std::error_code ec;
  const std::string link = fs::read_symlink("/proc/self/ns/pid", ec).native();
  const auto open = link.find('[');
  const auto close = link.find(']');
  if (ec || open == std::string::npos || close == std::string::npos || close < open) return "0";
  return link.substr(open + 1, close - open - 1);
}

struct Owner {
  std::string pid_namespace;
  std::string pid;
  std::string start;
};

// The owner named in `name` ("tarvik-confined-<ns>-<pid>-<start>-..."), if
// it is such a name.
std::optional<Owner> owner_of(std::string_view name) {
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  std::string parts[3];
  for (auto& part : parts) {
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    part = std::string(name.substr(0, dash));
    if (!number(part)) return std::nullopt;
    name.remove_prefix(dash + 1);
  }
  return Owner{parts[0], parts[1], parts[2]};
}

// Whether what `owner` made is a leftover: its owner was in this pid
// namespace (elsewhere its pid says nothing here) and is gone, or its pid
// now belongs to a process started at another time.
bool owner_gone(const Owner& owner) {
  if (owner.pid_namespace != pid_namespace()) return false;
  const auto start = start_time(owner.pid);
  return !start || *start != owner.start;
}

}  // namespace

std::string confined_owner_tag() {
  static const std::string tag = [] {
    const std::string pid = std::to_string(::getpid());
    return fmt::format("{}-{}-{}", pid_namespace(), pid, start_time(pid).value_or("0"));
  }();
  return tag;
}

tl::expected<std::optional<ConfinedGroup>, std::string> ConfinedGroup::for_confined_run(std::uint64_t max_processes,
                                                                                        std::uint64_t max_memory,
                                                                                        bool required) {
  if (::geteuid() != 0) return std::optional<ConfinedGroup>{};
  auto group = make(max_processes, max_memory, CgroupPaths{});
  if (!group) {
    if (!required) return std::optional<ConfinedGroup>{};
    return tl::make_unexpected(std::move(group.error()));
  }
  return std::optional<ConfinedGroup>(std::move(*group));
}

tl::expected<ConfinedGroup, std::string> ConfinedGroup::make(std::uint64_t max_processes, std::uint64_t max_memory,
                                                             const CgroupPaths& paths) {
  const Places places = find_places(paths, true);
  if (!places.pids) return tl::make_unexpected(std::string(kNoPids));
  if (!places.memory) {
    return tl::make_unexpected(fmt::format("{}: the memory controller is not available here", kNoMemory));
  }
  ConfinedGroup group;
  const auto make_dir = [&](const fs::path& parent) -> tl::expected<fs::path, std::string> {
    std::string name = (parent / fmt::format("{}{}-XXXXXX", kPrefix, confined_owner_tag())).native();
    if (::mkdtemp(name.data()) == nullptr) return tl::make_unexpected(support::os_error_text(errno));
    group.dirs_.emplace_back(name);
    return fs::path(name);
  };
  const auto set = [](const fs::path& file, std::uint64_t value) -> tl::expected<void, std::string> {
    if (write_text(file, std::to_string(value))) return {};
    return tl::make_unexpected(fmt::format("cannot set {}", file.string()));
  };
  auto memory = make_dir(*places.memory);
  if (!memory) return tl::make_unexpected(fmt::format("{}: {}", kNoMemory, memory.error()));
  // v2 counts swap apart and is told to allow none; v1 counts memory and
  // swap together, which may not be set below memory alone.
  const bool v2 = path_exists(*memory / "memory.max");
  const auto bounded = v2 ? set(*memory / "memory.max", max_memory) : set(*memory / "memory.limit_in_bytes", max_memory);
  if (!bounded) return tl::make_unexpected(fmt::format("{}: {}", kNoMemory, bounded.error()));
  const fs::path no_swap = *memory / (v2 ? "memory.swap.max" : "memory.memsw.limit_in_bytes");
  if (path_exists(no_swap)) {
    if (auto set_swap = set(no_swap, v2 ? 0 : max_memory); !set_swap) {
      return tl::make_unexpected(fmt::format("{}: {}", kNoMemory, set_swap.error()));
    }
  }
  fs::path pids_dir = *memory;
  if (*places.pids != *places.memory) {
    auto made = make_dir(*places.pids);
    if (!made) return tl::make_unexpected(fmt::format("{}: {}", kNoPids, made.error()));
    pids_dir = *made;
  }
  if (auto limited = set(pids_dir / "pids.max", max_processes); !limited) {
    return tl::make_unexpected(fmt::format("{}: {}", kNoPids, limited.error()));
  }
  return group;
}

ConfinedGroup::ConfinedGroup(ConfinedGroup&& other) noexcept : dirs_(std::exchange(other.dirs_, {})) {}

ConfinedGroup::~ConfinedGroup() {
  for (const auto& dir : dirs_) remove_group(dir, kRemoveWait);
}

void ConfinedGroup::enter(support::CommandLimits& limits) const {
  for (const auto& dir : dirs_) limits.cgroup_procs.push_back(dir / "cgroup.procs");
}

std::string confined_scratch_template(std::string_view what) {
  return fmt::format("{}{}-{}-XXXXXX", kPrefix, confined_owner_tag(), what);
}

fs::path confined_scratch_parent() {
  const auto temp = runtime::temp_dir_setting();
  return temp && !temp->empty() ? fs::path(*temp) : fs::path("/tmp");
}

tl::expected<ConfinedScratch, std::string> ConfinedScratch::create(std::string_view what) {
  std::string name = (confined_scratch_parent() / confined_scratch_template(what)).native();
  // mkdtemp makes the folder with mode 0700.
  if (::mkdtemp(name.data()) == nullptr) {
    return tl::make_unexpected(fmt::format("create scratch folder {}: {}", name, support::os_error_text(errno)));
  }
  return ConfinedScratch(fs::path(name));
}

ConfinedScratch::ConfinedScratch(ConfinedScratch&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ConfinedScratch::~ConfinedScratch() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::size_t remove_confined_leftovers(const fs::path& scratch_parent, const CgroupPaths& paths) {
  std::size_t removed = 0;
  const auto leftovers = [](const fs::path& parent) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
      const auto owner = owner_of(it->path().filename().native());
      if (owner && owner_gone(*owner)) found.push_back(it->path());
    }
    return found;
  };
  const Places places = find_places(paths, false);
  std::vector<fs::path> parents;
  for (const auto& place : {places.memory, places.pids}) {
    if (place && std::find(parents.begin(), parents.end(), *place) == parents.end()) parents.push_back(*place);
  }
  for (const auto& parent : parents) {
    for (const auto& group : leftovers(parent)) {
      // Its owner is gone, so whatever still runs in it was its call's.
      if (remove_group(group, kRemoveWait)) ++removed;
    }
  }
  for (const auto& folder : leftovers(scratch_parent)) {
    // Only a folder of this user's own, never through a link: the temp
    // folder is shared, and a name there proves nothing by itself.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace runtime
