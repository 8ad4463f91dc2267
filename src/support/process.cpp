#include "support/process.hpp"
#include "support/beneath.hpp"
#include "support/interrupt.hpp"
#include "support/output_capture.hpp"
#include "support/process_table_reads.hpp"
#include "support/process_walk.hpp"
#include "support/watcher_report.hpp"
#include "support/search_path.hpp"
#include "support/utf8.hpp"
#include "support/watcher_path.hpp"
#include "support/watcher_start_hold.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a running child is checked for exit, deadline and cancel.
constexpr milliseconds kTick{20};
// After the child has exited, output still arriving is taken while it keeps
// coming, but a grandchild holding the pipes open must not hold the caller.
constexpr milliseconds kLinger{100};
constexpr milliseconds kMaxReadAfterExit{1000};
constexpr std::size_t kReadChunk = 64 * 1024;

std::string errno_text(int err) { return std::generic_category().message(err); }

tl::unexpected<ProcessError> fail(std::string message, int code = 0) {
  return tl::make_unexpected(ProcessError{std::move(message), code});
}

int poll_millis(Clock::duration d) {
  if (d <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(d).count());
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe end that landed on 0, 1 or 2 (the engine's own stdio closed) would be
// dup2'd onto itself in the child, which leaves close-on-exec set; keep every
// end above 2.
tl::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::make_unexpected(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&p.read, &p.write}) {
    if (end->get() > 2) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return tl::make_unexpected(errno);
    end->reset(moved);
  }
  return p;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// A child is given only the absolute entries of its PATH (see
// search_path.hpp); with none left it gets no PATH, and with it the
// system's default, rather than an empty one, which a shell reads as the
// current folder.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  if (!changes.replace) {
    for (char** p = environ; p && *p; ++p) {
      const std::string_view entry(*p);
      const std::string name(env_name(entry));
      if (changes.set.count(name)) continue;
      if (std::find(changes.unset.begin(), changes.unset.end(), name) != changes.unset.end()) continue;
      env.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : changes.set) env.push_back(name + "=" + value);
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (env_name(*it) != "PATH") continue;
    std::string absolute = absolute_search_path(std::string_view(*it).substr(5));
    if (absolute.empty()) {
      env.erase(it);
    } else {
      *it = "PATH=" + absolute;
    }
    break;
  }
  return env;
}

// The search uses the PATH the child will get, as a shell does for
// `PATH=... prog`, not the engine's own.
tl::expected<std::string, int> resolve_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = "/bin:/usr/bin";
  for (const auto& entry : env) {
    if (env_name(entry) == "PATH") path = entry.substr(5);
  }
  return find_in_search_path(name, path).map([](const std::filesystem::path& found) { return found.string(); });
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The file actions and attributes of one posix_spawn call. The first
// failing step is kept and later ones are skipped, so one check after all of
// them is enough.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  void step(int r) {
    if (rc_ == 0) rc_ = r;
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }

  // The child gets an empty signal mask (an engine thread may block TERM)
  // and `to_default` back at their default, since an ignored signal
  // survives exec; with `own_group` it leads a process group of its own.
  void set_signals(std::initializer_list<int> to_default, bool own_group) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : to_default) sigaddset(&defaults, sig);
    set_signals(defaults, own_group);
  }

  // As above with every signal at its default: whatever the engine was
  // started to ignore (SIGINT and SIGQUIT for a job a script put in the
  // background, SIGHUP under nohup) is the engine's business, not the
  // command's.
  void set_all_signals_default(bool own_group) {
    sigset_t all;
    sigfillset(&all);
    set_signals(all, own_group);
  }

  void set_signals(const sigset_t& defaults, bool own_group) {
    sigset_t no_signals;
    sigemptyset(&no_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      step(posix_spawnattr_setpgroup(&attr_, 0));
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    step(posix_spawnattr_setsigmask(&attr_, &no_signals));
    step(posix_spawnattr_setsigdefault(&attr_, &defaults));
    step(posix_spawnattr_setflags(&attr_, flags));
  }

  // The child leads a session of its own, and with it a group (after
  // set_signals with `own_group`).
  void lead_session() {
    short flags = 0;
    step(posix_spawnattr_getflags(&attr_, &flags));
    flags = static_cast<short>((flags & ~POSIX_SPAWN_SETPGROUP) | POSIX_SPAWN_SETSID);
    step(posix_spawnattr_setflags(&attr_, flags));
  }

  // The child starts with every signal blocked (after set_signals).
  void block_all_signals() {
    sigset_t all;
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr_, &all));
  }

  // The spawn's own error number, or the first failed step's.
  int spawn(pid_t& pid, const std::string& path, std::vector<std::string> argv, std::vector<std::string> env) {
    if (rc_ != 0) return rc_;
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    // glibc reports a failed chdir or exec in the child as the return value.
    return ::posix_spawn(&pid, path.c_str(), &actions_, &attr_, args.data(), envp.data());
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int rc_ = 0;
};

// A copy of the command's held folder above kHeldFolderFd, made before the
// spawn: the descriptors the child's actions place below may come from any
// number, this one's own among them. None without a folder.
tl::expected<UniqueFd, int> folder_copy(const Command& command) {
  if (!command.folder) return UniqueFd();
  const int fd = ::fcntl(command.folder->get(), F_DUPFD_CLOEXEC, kHeldFolderFd + 1);
  if (fd < 0) return tl::make_unexpected(errno);
  return UniqueFd(fd);
}

// The child's start: in its held folder at kHeldFolderFd (placed after the
// descriptors below it; closed again once the child is there unless it is
// passed on), else in `cwd`, with every descriptor from `first` up closed
// but that one.
void start_in_folder(SpawnPlan& plan, const Command& command, const UniqueFd& folder, int first) {
  if (!folder) {
    if (command.cwd) plan.step(posix_spawn_file_actions_addchdir_np(plan.actions(), command.cwd->c_str()));
    // Descriptors some library opened without close-on-exec must not leak.
    plan.step(posix_spawn_file_actions_addclosefrom_np(plan.actions(), first));
    return;
  }
  plan.step(posix_spawn_file_actions_adddup2(plan.actions(), folder.get(), kHeldFolderFd));
  plan.step(posix_spawn_file_actions_addfchdir_np(plan.actions(), kHeldFolderFd));
  if (!command.pass_folder) plan.step(posix_spawn_file_actions_addclose(plan.actions(), kHeldFolderFd));
  for (int fd = first; fd < kHeldFolderFd; ++fd) plan.step(posix_spawn_file_actions_addclose(plan.actions(), fd));
  plan.step(posix_spawn_file_actions_addclosefrom_np(plan.actions(), kHeldFolderFd + 1));
}

// `path` made absolute as a child would reach it: a relative one from the
// folder this process holds, which is where it runs, by the name read from
// that folder rather than the one it may have by now.
std::optional<std::filesystem::path> started_from(const std::filesystem::path& path) {
  if (path.is_absolute()) return path.lexically_normal();
  if (const auto held = process_held_folder()) return (held->root() / path).lexically_normal();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return absolute.lexically_normal();
}

// The held folder `path` lies in (this thread's first); none else.
std::shared_ptr<const Beneath> held_folder_holding(const std::filesystem::path& path) {
  const auto absolute = started_from(path);
  if (!absolute) return nullptr;
  for (auto held : {held_folder(), process_held_folder()}) {
    if (held && held->relative(*absolute)) return held;
  }
  return nullptr;
}

// Where a command starts, checked before it is started. A program of a turn
// starts in the folder the turn holds, by its descriptor: a working
// directory named inside a held folder without one would be found by its
// name again, which another process may have made a link to elsewhere, so
// it is the caller's mistake and refused. A folder deleted since it was
// held is said to be gone, rather than left to the child's own error.
std::optional<ProcessError> check_start_folder(const Command& command) {
  const std::string& program = command.argv[0];
  const auto gone = [&](const std::filesystem::path& name) {
    return ProcessError{fmt::format("spawn {}: the workspace folder {} is gone: it was deleted", program,
                                    utf8_lossy(name.string())),
                        0};
  };
  if (command.folder) {
    if (!folder_deleted(command.folder->get())) return std::nullopt;
    const auto held = process_held_folder();
    return gone(command.cwd ? *command.cwd : held ? held->root() : std::filesystem::path("."));
  }
  if (!command.cwd) {
    // The child starts where this process is: the folder it holds.
    const auto held = process_held_folder();
    if (held && folder_deleted(held->fd())) return gone(held->root());
    return std::nullopt;
  }
  const auto held = held_folder_holding(*command.cwd);
  if (!held) return std::nullopt;
  return ProcessError{fmt::format("spawn {}: {} lies in the held folder {} and was named rather than opened from it",
                                  program, utf8_lossy(command.cwd->string()), utf8_lossy(held->root().string())),
                      0};
}

// A child in a process group of its own through posix_spawn; a descriptor
// of -1 is the null device. Returns the spawn's error number.
int spawn_plain(pid_t& pid, const Command& command, const std::string& path, std::vector<std::string> env,
                int in, int out, int err) {
  SpawnPlan plan;
  if (in >= 0) {
    plan.step(posix_spawn_file_actions_adddup2(plan.actions(), in, 0));
  } else {
    plan.step(posix_spawn_file_actions_addopen(plan.actions(), 0, "/dev/null", O_RDONLY, 0));
  }
  if (out >= 0) {
    plan.step(posix_spawn_file_actions_adddup2(plan.actions(), out, 1));
  } else {
    plan.step(posix_spawn_file_actions_addopen(plan.actions(), 1, "/dev/null", O_WRONLY, 0));
  }
  if (err >= 0) {
    plan.step(posix_spawn_file_actions_adddup2(plan.actions(), err, 2));
  } else {
    plan.step(posix_spawn_file_actions_addopen(plan.actions(), 2, "/dev/null", O_WRONLY, 0));
  }
  auto folder = folder_copy(command);
  if (!folder) return folder.error();
  start_in_folder(plan, command, *folder, 3);
  // Own process group, so a stop reaches everything the child starts.
  plan.set_all_signals_default(true);
  return plan.spawn(pid, path, command.argv, std::move(env));
}

// ---------------------------------------------------------------------------
// Groups that are running, for a handler of a signal that ends the engine:
// plain slots it can read without a lock. A group led by the watcher is
// kept negated, in the same word, so that a handler never finds a group
// without knowing how to stop it. A group that finds no free slot is simply
// not stopped that way.

constexpr std::size_t kGroupSlots = 1024;
std::array<std::atomic<pid_t>, kGroupSlots> g_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

pid_t group_slot_value(pid_t group, bool watched) { return watched ? -group : group; }

// Beside a watched group's slot, the registry's own copy of its watcher's
// report pipe (the descriptor plus one; 0 for none), for a stop in a signal
// handler: it may ask how much the pipe holds (FIONREAD) and so learn
// whether the watcher said that nothing of its command is left (see
// nothing_left_of), but must not read what the group's owner will. A copy,
// since the owner closes its own once read; the registry closes this one
// only after taking it out of the slot, and before the group's slot is
// emptied, so a handler that finds it there still after its question asked
// the pipe and not a descriptor that was reused meanwhile.
std::array<std::atomic<int>, kGroupSlots> g_reports{};
static_assert(std::atomic<int>::is_always_lock_free);

// How many times /proc has been read through (for_each_live_process).
std::atomic<std::uint64_t> g_process_table_reads{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void register_group(pid_t group, bool watched, int report = -1) {
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    pid_t empty = 0;
    if (!g_groups[i].compare_exchange_strong(empty, group_slot_value(group, watched))) continue;
    if (report >= 0) {
      const int copy = ::fcntl(report, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) g_reports[i].store(copy + 1);
    }
    return;
  }
}

// Starts under way whose group is not registered yet. A stop waits for
// them: a child started just as the engine is told to end would otherwise
// be missed, and outlive it.
std::atomic<int> g_starting{0};

// One start, from before its spawn until its group is registered. The
// termination signals are held off on the starting thread meanwhile: a
// stop running on it would wait for a start that cannot go on. Another
// thread takes them, or this one once the group is registered.
class StartingGroup {
 public:
  StartingGroup() {
    sigset_t ends;
    sigemptyset(&ends);
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ends, sig);
    ::pthread_sigmask(SIG_BLOCK, &ends, &previous_);
    g_starting.fetch_add(1);
  }
  ~StartingGroup() {
    g_starting.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StartingGroup(const StartingGroup&) = delete;
  StartingGroup& operator=(const StartingGroup&) = delete;

 private:
  sigset_t previous_;
};

void unregister_group(pid_t group, bool watched) {
  const pid_t value = group_slot_value(group, watched);
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    if (g_groups[i].load() != value) continue;
    const int copy = g_reports[i].exchange(0);
    g_groups[i].store(0);
    if (copy > 0) ::close(copy - 1);
    return;
  }
}

// The watcher's report after a stop's pairs of words ends in 2 words, or 3
// when nothing of the command is left; so its length tells them apart.
constexpr int kReportPairBytes = watcher_report::kStrayWords * sizeof(int);
constexpr int kReportNothingLeftBytes = watcher_report::kEndNothingLeftWords * sizeof(int);

// True when slot `i`, holding the watched group `entry` whose watcher has
// ended, has the watcher's word that nothing of its command is left, in a
// report its owner has not read yet: then no process of the group, its
// session or its descendants runs, and the group needs no look at /proc.
// Whatever else (no copy of the pipe, a report read already, a watcher
// killed before its last word) says nothing. With what a signal handler
// may call.
bool nothing_left_of(std::size_t i, pid_t entry) {
  if (entry >= 0) return false;
  const int copy = g_reports[i].load();
  if (copy <= 0) return false;
  int held = 0;
  if (::ioctl(copy - 1, FIONREAD, &held) != 0) return false;
  if (g_reports[i].load() != copy || g_groups[i].load() != entry) return false;
  return held >= kReportNothingLeftBytes && held % kReportPairBytes == kReportNothingLeftBytes % kReportPairBytes;
}

// What a group gets between TERM and KILL when a signal ends the engine
// (command_stop_grace): a tool's command gets the same whatever stops it.
// Read in the signal handler, so a lock-free atomic.
std::atomic<std::int64_t> g_command_stop_grace_ms{kCommandStopGrace.count()};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// The signal by which the watcher is told that a stopped command's grace is
// over: it kills whatever of the command is left, wherever it went (its
// session's other groups, its descendants), and itself with the group.
constexpr int kWatcherEndNow = watcher_report::kEndNow;

// How long a watcher told to end the grace has to end before the engine
// kills its command itself (kill_watched_command): room for the watcher's
// walk of its command's processes on a busy machine, well short of a second.
std::atomic<std::int64_t> g_watcher_end_bound_ms{500};

std::int64_t watcher_end_bound_ns() { return g_watcher_end_bound_ms.load() * 1'000'000; }

// The monotonic clock in nanoseconds, through a call a signal handler may
// make.
std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// When the grace of a stop of every running group ends (monotonic_ns); 0
// while none is under way. A group whose leader ends meanwhile stays
// registered, and its members keep their grace, until none of them runs.
std::atomic<std::int64_t> g_stop_deadline{0};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// ---------------------------------------------------------------------------
// A child that must not outlive the engine is started under a watcher,
// tarvik-watcher, a small static program that leads the group, asks the
// kernel for a signal when the engine dies, runs the command as its own
// child and passes the command's end on as its own; when the engine dies
// first, it kills the whole group. It is started with posix_spawn, so the
// start never copies the engine (its memory, its threads' mappings).

constexpr std::string_view kWatcherName = "tarvik-watcher";
// Where the watcher expects the report pipe, by which it tells of a failure
// before the command's exec (an errno) and of the exec itself (its end).
constexpr int kWatcherReportFd = watcher_report::kFd;

void default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

// Where the watcher may be: next to the running program (as installed),
// then where this build made it.
std::vector<std::filesystem::path> watcher_places() {
  std::vector<std::filesystem::path> places;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) places.push_back(self.parent_path() / kWatcherName);
  const std::filesystem::path built = TARVIK_WATCHER_BUILD_PATH;
  if (places.empty() || places.front() != built) places.push_back(built);
  return places;
}

// The watcher's path, looked up once; otherwise an error naming it and the
// places it was looked for.
const tl::expected<std::string, std::string>& watcher_program() {
  static const tl::expected<std::string, std::string> found = []() -> tl::expected<std::string, std::string> {
    const auto places = watcher_places();
    std::vector<std::string> shown;
    for (const auto& place : places) {
      struct stat st {};
      if (::stat(place.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(place.c_str(), X_OK) == 0) {
        return place.string();
      }
      shown.push_back(place.string());
    }
    std::string where;
    for (const auto& place : shown) where += (where.empty() ? "" : " or ") + place;
    return tl::make_unexpected(fmt::format("the command watcher {} is missing (not at {})", kWatcherName, where));
  }();
  return found;
}

std::atomic<WatcherStartHold> g_watcher_start_hold{WatcherStartHold::none};

std::vector<std::string> watcher_arguments(const std::string& watcher, const std::string& path,
                                           const std::vector<std::string>& argv, const CommandLimits& limits) {
  std::vector<std::string> args = {watcher, "--engine", std::to_string(::getpid())};
  for (const auto& procs : limits.cgroup_procs) args.insert(args.end(), {"--cgroup", procs.string()});
  const std::pair<const char*, const std::optional<std::uint64_t>*> rlimits[] = {
      {"as", &limits.address_space}, {"fsize", &limits.file_size}, {"core", &limits.core_size}};
  for (const auto& [name, value] : rlimits) {
    if (*value) args.insert(args.end(), {"--rlimit", fmt::format("{}={}", name, **value)});
  }
  if (limits.sandbox) args.emplace_back("--sandbox");
  switch (g_watcher_start_hold.load()) {
    case WatcherStartHold::none:
      break;
    case WatcherStartHold::before_command:
      args.insert(args.end(), {"--hold-start", "1"});
      break;
    case WatcherStartHold::before_its_word:
      args.insert(args.end(), {"--hold-start", "2"});
      break;
  }
  if (limits.sandbox_processes) {
    args.insert(args.end(), {"--sandbox-processes", std::to_string(*limits.sandbox_processes)});
  }
  args.emplace_back("--");
  args.push_back(path);
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

void signal_members(pid_t leader, int signal);

struct Watched {
  pid_t pid;         // the watcher's, the leader of the new group
  UniqueFd report;   // where the watcher tells of the command's end
  int unsaid = 0;    // start words still to come, read before the report
};

// Starts `command` (resolved to `path`) under the watcher. A descriptor of
// -1 is the null device.
tl::expected<Watched, ProcessError> spawn_watched(const Command& command, const std::string& path,
                                                std::vector<std::string> env, std::array<int, 3> fds,
                                                const CommandLimits& limits) {
  const std::string& program = command.argv[0];
  const auto& watcher = watcher_program();
  // No errno: callers that word an errno themselves must show this one.
  if (!watcher) return fail(fmt::format("spawn {}: {}", program, watcher.error()));

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int code = errno;
    return fail(fmt::format("spawn {}: pipe: {}", program, errno_text(code)), code);
  }
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  // Placed on descriptor 3 after the three standard ones, which may come
  // from descriptors as low as 3; the report's own end must lie above.
  if (report_write.get() <= kWatcherReportFd) {
    const int moved = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, kWatcherReportFd + 1);
    if (moved < 0) {
      const int code = errno;
      return fail(fmt::format("spawn {}: pipe: {}", program, errno_text(code)), code);
    }
    report_write.reset(moved);
  }

  SpawnPlan plan;
  for (int fd = 0; fd < 3; ++fd) {
    const int from = fds[static_cast<std::size_t>(fd)];
    if (from >= 0) {
      plan.step(posix_spawn_file_actions_adddup2(plan.actions(), from, fd));
    } else {
      plan.step(posix_spawn_file_actions_addopen(plan.actions(), fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0));
    }
  }
  plan.step(posix_spawn_file_actions_adddup2(plan.actions(), report_write.get(), kWatcherReportFd));
  auto folder = folder_copy(command);
  if (!folder) {
    const int code = folder.error();
    return fail(fmt::format("spawn {}: folder: {}", program, errno_text(code)), code);
  }
  start_in_folder(plan, command, *folder, kWatcherReportFd + 1);
  // Every signal blocked: the watcher only waits for its own two, and the
  // command gets them unblocked. Every disposition back at its default:
  // an ignored signal would survive the watcher's exec and the command's.
  plan.set_all_signals_default(true);
  // A session of its own, so that a job the command puts in a group of its
  // own (`set -m`) is still found, by the session, and ended with it.
  plan.lead_session();
  plan.block_all_signals();
  pid_t pid = -1;
  const int rc = plan.spawn(pid, *watcher, watcher_arguments(*watcher, path, command.argv, limits), std::move(env));
  if (rc != 0) return fail(fmt::format("spawn {}: {}: {}", program, *watcher, errno_text(rc)), rc);
  report_write.reset();

  // The first word is the command's: an errno, or 0 just before its exec.
  // The second says how the exec went, or never comes when the watcher was
  // killed after the command's word: the command may be running by then
  // (and may have acted), so it counts as started and its watcher as lost,
  // which the end's report then shows. Each is waited for up to the
  // watcher's bound: a watcher the command stopped before it could say its
  // word (`kill -STOP $PPID` as its first act), or one the machine starves,
  // must not hold the start, since the time limit, a cancel and the front
  // end's signal act only once it returns. A word still missing then is
  // read with the watcher's last report, and the stop treats the watcher
  // as one that does not answer: past its bound the engine ends the
  // command itself.
  const auto bound = Clock::now() + milliseconds(g_watcher_end_bound_ms.load());
  enum class Word { said, gone, late };
  const auto read_word = [&](int& word) {
    for (;;) {
      pollfd ready{report_read.get(), POLLIN, 0};
      const int polled = ::poll(&ready, 1, poll_millis(bound - Clock::now()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) return Word::late;
      const ssize_t got = ::read(report_read.get(), &word, sizeof word);
      if (got < 0 && errno == EINTR) continue;
      return got == static_cast<ssize_t>(sizeof word) ? Word::said : Word::gone;
    }
  };
  const auto unconfirmed = [&](int words) {
    set_nonblocking(report_read.get());
    return Watched{pid, std::move(report_read), words};
  };
  int err = 0;
  const Word first = read_word(err);
  if (first == Word::late) return unconfirmed(2);
  if (first == Word::said && err == 0) {
    int exec_err = 0;
    const Word second = read_word(exec_err);
    if (second == Word::late) return unconfirmed(1);
    if (second == Word::gone || exec_err == 0) return unconfirmed(0);
    err = exec_err;
  }
  // No word at all: the watcher was killed (or failed) before the command
  // could run. Whatever it started goes with it, while its unreaped pid
  // still names the group. After a failed start nothing of the command
  // runs, and the watcher, which would end by itself, is not waited for.
  if (first == Word::gone) signal_members(pid, SIGKILL);
  ::kill(-pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (first == Word::said) return fail(fmt::format("spawn {}: {}", program, errno_text(err)), err);
  ExitStatus ended;
  if (WIFEXITED(raw)) ended.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) ended.signal = WTERMSIG(raw);
  return fail(fmt::format("spawn {}: {} ended before starting it ({})", program, *watcher, exit_status_text(ended)));
}

// True once the child has ended; it stays a zombie (WNOWAIT) so its pid, and
// with it the group id, cannot be reused before we reap it. A child someone
// else reaped (SIGCHLD ignored) counts as ended.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid != 0;
}

// What /proc says of one process: its group, session, start (clock ticks
// from boot) and whether it has ended; nothing once it is gone.
struct ProcessStat {
  pid_t group = 0;
  pid_t session = 0;
  unsigned long long start = 0;
  bool ended = false;
};

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  char path[64];
  char stat[1024];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  stat[got] = '\0';
  const char* close = std::strrchr(stat, ')');
  char state = 0;
  long parent = 0;
  long group = 0;
  long session = 0;
  unsigned long long start = 0;
  if (close == nullptr ||
      std::sscanf(close + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &parent, &group, &session, &start) != 5) {
    return std::nullopt;
  }
  return ProcessStat{static_cast<pid_t>(group), static_cast<pid_t>(session), start, state == 'Z' || state == 'X'};
}

// Calls `visit(pid)` for every process but `leader` that is still running
// (a zombie has ended: only its parent's reap is left) in the group or the
// session `leader` leads, until `visit` returns false. Read from /proc,
// since the signal that would ask (`kill(-group, 0)`) also counts the
// zombie leader we keep on purpose. Without /proc nobody can tell: none.
template <class Visit>
void for_each_running_member(pid_t leader, Visit visit) {
  g_process_table_reads.fetch_add(1);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  for (;;) {
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == leader) continue;
    const auto found = read_process_stat(static_cast<pid_t>(pid));
    if (!found || found->ended || (found->group != leader && found->session != leader)) continue;
    if (!visit(static_cast<pid_t>(pid))) break;
  }
  ::closedir(proc);
}

bool group_has_running_members(pid_t group) {
  bool running = false;
  for_each_running_member(group, [&running](pid_t) { return !(running = true); });
  return running;
}

// `signal` to the group `leader` leads and to every process of its session
// (a watcher's) that is in a group of its own.
void signal_members(pid_t leader, int signal) {
  ::kill(-leader, signal);
  for_each_running_member(leader, [signal](pid_t pid) {
    ::kill(pid, signal);
    return true;
  });
}

// How long a reap waits for the members of a killed group to be gone. KILL
// ends a process as soon as it is scheduled; one held in the kernel (a
// hung file system) may take longer, but it can never run its own code
// again, so past this bound the group is let go.
constexpr milliseconds kGroupEndBound{5000};

void wait_for_group_end(pid_t group) {
  const auto end = Clock::now() + kGroupEndBound;
  milliseconds step{1};
  while (group_has_running_members(group) && Clock::now() < end) {
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, kTick);
  }
}

// Waits until none of the group's members runs or the monotonic clock
// reaches `deadline_ns`. Each look reads all of /proc, so the looks are
// spaced ever wider apart: a few for a whole grace, however many processes
// the machine runs.
void wait_for_group_end_until(pid_t group, std::int64_t deadline_ns) {
  std::int64_t gap = 1'000'000;
  while (group_has_running_members(group)) {
    const std::int64_t left = deadline_ns - monotonic_ns();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(gap, left)));
    gap *= 2;
  }
}

void keep_bytes(std::string& sink, bool& truncated, const std::optional<std::size_t>& limit,
                const char* data, std::size_t n) {
  std::size_t take = n;
  if (limit) take = std::min(n, *limit > sink.size() ? *limit - sink.size() : 0);
  sink.append(data, take);
  if (take < n) truncated = true;
}

}  // namespace

tl::expected<void, ProcessError> start_in(Command& command, const std::filesystem::path& folder) {
  command.cwd = folder;
  command.folder.reset();
  if (!held_folder_holding(folder)) return {};
  auto fd = folder_descriptor(*started_from(folder));
  if (!fd) return tl::make_unexpected(ProcessError{fd.error().message, fd.error().code});
  command.folder = std::make_shared<const UniqueFd>(std::move(*fd));
  return {};
}

Command shell_command(std::string_view script) {
  Command c;
  // No start file: a login shell reads HOME's `.profile`, and HOME may be
  // the workspace or lie in it.
  c.argv = {"sh", "-c", std::string(script)};
  c.env.unset = {"BASH_ENV", "ENV"};
  return c;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

namespace {

// TERM to a registered group, as Child::kill_group sends it, with what a
// signal handler may call: to a watched command's processes through its
// watcher, or to what is left of the group once the watcher has ended.
void terminate_group_entry(pid_t entry) {
  if (entry > 0) {
    ::kill(-entry, SIGTERM);
    return;
  }
  const pid_t watcher = -entry;
  ::kill(watcher, SIGTERM);
  if (has_exited(watcher)) ::kill(-watcher, SIGTERM);
}

// Calls `visit(pid, parent, group, session)` for every process in /proc
// that has not ended (a zombie has), through system calls alone, for a
// signal handler; stops early once `done()` holds, which is asked before
// each process is read.
template <class Visit, class Done>
void for_each_live_process(Visit visit, Done done) {
  g_process_table_reads.fetch_add(1);
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(dirent64) char entries[4096];
  char path[32];
  char stat[512];
  const auto number = [](const char*& p, const char* end) {
    while (p < end && *p == ' ') ++p;
    pid_t n = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) n = n * 10 + (*p - '0');
    return n;
  };
  for (;;) {
    const ssize_t got = ::getdents64(dir, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      std::size_t length = 0;
      while (name[length] >= '0' && name[length] <= '9') ++length;
      if (length == 0 || name[length] != '\0' || length > 12) continue;
      if (done()) {
        ::close(dir);
        return;
      }
      std::memcpy(path, "/proc/", 6);
      std::memcpy(path + 6, name, length);
      std::memcpy(path + 6 + length, "/stat", 6);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t size = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (size <= 0) continue;
      // "pid (name) state ppid pgrp session ...": the name may hold
      // anything but ends at the last parenthesis.
      const char* p = nullptr;
      for (ssize_t i = size - 1; i >= 0 && p == nullptr; --i) {
        if (stat[i] == ')') p = stat + i + 1;
      }
      const char* end = stat + size;
      if (p == nullptr || end - p < 4) continue;
      const char state = p[1];
      if (state == 'Z' || state == 'X') continue;
      p += 3;
      const pid_t parent = number(p, end);
      const pid_t group = number(p, end);
      const pid_t session = number(p, end);
      pid_t pid = 0;
      for (std::size_t i = 0; i < length; ++i) pid = pid * 10 + (name[i] - '0');
      visit(pid, parent, group, session);
    }
  }
  ::close(dir);
}

template <class Visit>
void for_each_live_process(Visit visit) {
  for_each_live_process(visit, [] { return false; });
}

// How many processes the engine's own kill keeps track of in its walk (on
// the stack of a signal handler too); one with more still kills the last
// of them, but ends its walk with the pass that filled it.
constexpr std::size_t kMaxWalked = 4096;

// The engine's own kill of everything a watched command started, for a
// watcher that has not ended when told to end the grace: the command
// stopped it (`kill -STOP`), the machine starves it, or it is held. The
// group is held stopped first (the watcher with it), so that nothing of it
// acts; then every process below the watcher (its session's other groups,
// every descendant however it detached) is killed, found by walking down
// from the watcher, and last the group. KILL ends a stopped process too,
// so nothing is left stopped. The watcher is the caller's unreaped child,
// so its pid names this group alone. With what a signal handler may call.
void kill_watched_command(pid_t watcher) noexcept {
  ::kill(-watcher, SIGSTOP);
  // Each process is killed before its children are read: with the KILL
  // pending it completes no fork, so nothing it started is missed, and
  // whatever loses its parent meanwhile comes back under the watcher (its
  // subreaper, alive while stopped) for the walk's next pass.
  pid_t found[kMaxWalked];
  process_walk::walk_below(watcher, found, kMaxWalked, [](pid_t pid) { ::kill(pid, SIGKILL); });
  ::kill(-watcher, SIGKILL);
}

pid_t group_of_entry(pid_t entry) { return entry > 0 ? entry : -entry; }

// See stop_running_groups. A group counts as ended once none of it runs but
// zombies: its leader, which its caller reaps (and which may be waiting for
// the very thread this runs on), and any other process that ended and whose
// parent has not reaped it yet. Until the leader is reaped no other group
// can have its id, so the KILL at the end reaches none but this one.
//
// The grace is the clock's. While a group's leader runs, so may the group:
// a watcher, once stopped, ends only after the last process of its command
// has. Only a group whose leader has ended is looked for in /proc, at
// times ever further apart, and once more at the grace's end.
void stop_groups(milliseconds grace) noexcept {
  const int saved_errno = errno;
  const std::int64_t start = monotonic_ns();
  const std::int64_t deadline = start + std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
  g_stop_deadline.store(deadline);
  std::array<pid_t, kGroupSlots> stopped{};  // what a slot held when it was sent TERM
  std::array<pid_t, kGroupSlots> gone{};     // what a slot held when none of it ran any more
  std::array<pid_t, kGroupSlots> held{};     // what a slot held at the last step
  std::array<bool, kGroupSlots> leaderless{};
  std::array<bool, kGroupSlots> live{};
  std::int64_t next_look = start;
  std::int64_t look_gap = 4'000'000;
  // Marks the leaderless groups none of whose processes runs as gone; with
  // `kill`, KILLs those that still run. True when any still runs.
  // The look goes through the leaderless slots alone, and stops as soon as
  // the owners of all of them have reaped them: an owner lets a group go
  // only once nothing of it runs (at once where its watcher said so), and
  // a read of every process costs a busy machine much.
  std::array<std::size_t, kGroupSlots> looked_for{};
  const auto look = [&](bool kill) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kGroupSlots; ++i) {
      if (leaderless[i]) looked_for[count++] = i;
    }
    live.fill(false);
    const auto all_reaped = [&] {
      for (std::size_t k = 0; k < count; ++k) {
        if (g_groups[looked_for[k]].load() == held[looked_for[k]]) return false;
      }
      return true;
    };
    for_each_live_process(
        [&](pid_t, pid_t, pid_t group, pid_t session) {
          for (std::size_t k = 0; k < count; ++k) {
            const pid_t leader = group_of_entry(held[looked_for[k]]);
            if (group == leader || session == leader) live[looked_for[k]] = true;
          }
        },
        all_reaped);
    bool any = false;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = looked_for[k];
      if (!live[i]) {
        gone[i] = held[i];
        continue;
      }
      any = true;
    }
    if (kill && any) {
      for_each_live_process([&](pid_t, pid_t, pid_t group, pid_t session) {
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t i = looked_for[k];
          if (!live[i]) continue;
          const pid_t leader = group_of_entry(held[i]);
          if (session == leader && group != leader) ::kill(-group, SIGKILL);
        }
      });
    }
    return any;
  };
  const timespec step{0, 2'000'000};
  for (;;) {
    // A group registered since (its start was under way) is stopped as
    // soon as it is there.
    for (std::size_t i = 0; i < kGroupSlots; ++i) {
      const pid_t entry = g_groups[i].load();
      if (entry == 0 || entry == stopped[i]) continue;
      terminate_group_entry(entry);
      stopped[i] = entry;
    }
    bool running = g_starting.load() > 0;
    bool any_leaderless = false;
    for (std::size_t i = 0; i < kGroupSlots; ++i) {
      const pid_t entry = g_groups[i].load();
      held[i] = entry;
      leaderless[i] = false;
      if (entry == 0 || entry == gone[i]) continue;
      if (!has_exited(group_of_entry(entry))) {
        running = true;
      } else if (nothing_left_of(i, entry)) {
        gone[i] = entry;
      } else {
        leaderless[i] = any_leaderless = true;
      }
    }
    const std::int64_t now = monotonic_ns();
    if (any_leaderless) {
      if (now >= next_look && now < deadline) {
        if (look(false)) running = true;
        next_look = monotonic_ns() + look_gap;
        look_gap *= 2;
      } else {
        running = true;
      }
    }
    if (!running || now >= deadline) break;
    timespec pause = step;
    if (deadline - now < step.tv_nsec) pause.tv_nsec = static_cast<long>(deadline - now);
    ::nanosleep(&pause, nullptr);
  }
  // The grace is over: whatever is left of a group is killed. A running
  // watcher kills everything its command started, wherever it went, and
  // ends with it; of a group whose leader has ended, the group and its
  // session's other groups are killed.
  std::array<pid_t, kGroupSlots> asked{};
  bool any_leaderless = false;
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    const pid_t entry = g_groups[i].load();
    held[i] = entry;
    leaderless[i] = false;
    if (entry == 0 || entry == gone[i]) continue;
    const pid_t leader = group_of_entry(entry);
    if (entry < 0 && !has_exited(leader)) {
      ::kill(leader, kWatcherEndNow);
      asked[i] = entry;
      continue;
    }
    if (nothing_left_of(i, entry)) continue;
    ::kill(-leader, SIGKILL);
    leaderless[i] = any_leaderless = true;
  }
  if (any_leaderless) look(true);
  // A watcher needs one walk of its command for that; of one that has not ended
  // by the bound (stopped by its command, starved), the engine kills
  // everything itself.
  const std::int64_t bound = monotonic_ns() + watcher_end_bound_ns();
  for (;;) {
    bool waiting = false;
    for (std::size_t i = 0; i < kGroupSlots; ++i) {
      if (asked[i] != 0 && g_groups[i].load() == asked[i] && !has_exited(group_of_entry(asked[i]))) waiting = true;
    }
    if (!waiting || monotonic_ns() >= bound) break;
    ::nanosleep(&step, nullptr);
  }
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    const pid_t leader = group_of_entry(asked[i]);
    if (asked[i] != 0 && g_groups[i].load() == asked[i] && !has_exited(leader)) kill_watched_command(leader);
  }
  g_stop_deadline.store(0);
  errno = saved_errno;
}

extern "C" void stop_groups_then_end(int sig) {
  stop_groups(command_stop_grace());
  // The signal's own default ends the engine, with the status it would have
  // had; it is blocked in this handler and arrives on return.
  default_action(sig);
  ::kill(::getpid(), sig);
}

}  // namespace

void stop_running_groups(milliseconds grace) noexcept { stop_groups(grace); }

void hold_watcher_starts(WatcherStartHold hold) noexcept { g_watcher_start_hold.store(hold); }

void set_watcher_end_bound(milliseconds bound) { g_watcher_end_bound_ms.store(bound.count()); }

std::uint64_t process_table_reads() noexcept { return g_process_table_reads.load(); }

milliseconds command_stop_grace() noexcept { return milliseconds{g_command_stop_grace_ms.load()}; }

void set_command_stop_grace(milliseconds grace) noexcept {
  g_command_stop_grace_ms.store(std::max<std::int64_t>(grace.count(), 0));
}

void stop_groups_on_termination_signals() {
  struct sigaction action {};
  action.sa_handler = stop_groups_then_end;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&action.sa_mask, sig);
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    // A signal the engine was started to ignore stays ignored.
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

int exit_status_code(const ExitStatus& status) {
  if (status.code) return *status.code;
  if (status.signal) return 128 + *status.signal;
  return -1;
}

int exit_status_code(const ProcessResult& result) {
  return exit_status_code(ExitStatus{result.exit_code, result.signal});
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) {
    if (const char* abbrev = ::sigabbrev_np(*status.signal)) return fmt::format("signal: {} (SIG{})", *status.signal, abbrev);
    return fmt::format("signal: {}", *status.signal);
  }
  return "exit status: unknown";
}

std::string exit_status_text(const ProcessResult& result) {
  return exit_status_text(ExitStatus{result.exit_code, result.signal});
}

std::string watcher_lost_text(const ProcessResult& result) {
  return fmt::format("The command was stopped with its process group and session: its watcher ended unexpectedly ({})",
                     exit_status_text(result));
}

// ---------------------------------------------------------------------------
// Child

namespace {

// The clock's ticks from boot, as /proc gives a process's start.
unsigned long long boot_ticks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * hz +
         static_cast<unsigned long long>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

// The processes beyond a lost watcher's session that its stop named (see
// Child::Stray), each still the same process (its start unchanged) and
// started after the command, killed with the group and the session each
// leads.
void kill_strays(const std::vector<Child::Stray>& strays, unsigned long long started_ticks) {
  for (const auto& stray : strays) {
    const auto stat = read_process_stat(stray.pid);
    if (!stat || stat->ended || static_cast<int>(stat->start & watcher_report::kStartBits) != stray.start) continue;
    // Anyone who could open the report pipe could name any process there;
    // one that started before the command is none of the command's.
    if (stat->start < started_ticks) continue;
    ::kill(stray.pid, SIGKILL);
    if (stat->group == stray.pid || stat->session == stray.pid) signal_members(stray.pid, SIGKILL);
  }
}

}  // namespace

tl::expected<Child, ProcessError> Child::spawn(const Command& command, ChildInput input, ChildErrors errors,
                                               ChildStdout output, std::string_view* preload,
                                               bool end_with_engine, const CommandLimits* limits) {
  ignore_sigpipe();
  if (command.argv.empty()) return fail("spawn: empty command");
  const std::string& program = command.argv[0];

  if (auto refused = check_start_folder(command)) return tl::make_unexpected(std::move(*refused));
  if (command.cwd && !command.folder) {
    struct stat st {};
    if (::stat(command.cwd->c_str(), &st) != 0) {
      const int code = errno;
      return fail(fmt::format("spawn {}: directory {}: {}", program, command.cwd->string(), errno_text(code)), code);
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(fmt::format("spawn {}: directory {}: {}", program, command.cwd->string(), errno_text(ENOTDIR)),
                  ENOTDIR);
    }
  }

  std::vector<std::string> env = child_environment(command.env);
  auto path = resolve_program(program, env);
  if (!path) return fail(fmt::format("spawn {}: {}", program, errno_text(path.error())), path.error());

  std::optional<Pipe> in;
  if (input == ChildInput::pipe) {
    auto p = make_pipe();
    if (!p) return fail(fmt::format("spawn {}: pipe: {}", program, errno_text(p.error())), p.error());
    in = std::move(*p);
    if (preload && !preload->empty()) {
      set_nonblocking(in->write.get());
      while (!preload->empty()) {
        const ssize_t put = ::write(in->write.get(), preload->data(), preload->size());
        if (put <= 0) break;  // full (EAGAIN): the caller writes the rest
        preload->remove_prefix(static_cast<std::size_t>(put));
      }
    }
  }
  std::optional<Pipe> out;
  if (output == ChildStdout::pipe) {
    auto p = make_pipe();
    if (!p) return fail(fmt::format("spawn {}: pipe: {}", program, errno_text(p.error())), p.error());
    out = std::move(*p);
  }
  std::optional<Pipe> err;
  if (errors == ChildErrors::pipe) {
    auto p = make_pipe();
    if (!p) return fail(fmt::format("spawn {}: pipe: {}", program, errno_text(p.error())), p.error());
    err = std::move(*p);
  }

  pid_t pid = -1;
  UniqueFd report;
  int unsaid = 0;
  const unsigned long long started_ticks = boot_ticks();
  bool watched = false;
  {
    StartingGroup starting;
    const std::array<int, 3> fds = {in ? in->read.get() : -1, out ? out->write.get() : -1,
                                    err ? err->write.get() : -1};
    if (end_with_engine || (limits && limits->any())) {
      auto started = spawn_watched(command, *path, std::move(env), fds, limits ? *limits : CommandLimits{});
      if (!started) return tl::make_unexpected(started.error());
      pid = started->pid;
      report = std::move(started->report);
      unsaid = started->unsaid;
      watched = true;
    } else {
      const int rc = spawn_plain(pid, command, *path, std::move(env), fds[0], fds[1], fds[2]);
      if (rc != 0) return fail(fmt::format("spawn {}: {}", program, errno_text(rc)), rc);
    }
    // A report whose start words are still to come is not one whose length
    // alone tells a stop that nothing is left (nothing_left_of).
    register_group(pid, watched, unsaid == 0 ? report.get() : -1);
  }

  UniqueFd in_end;
  if (in) {
    in_end = std::move(in->write);
    set_nonblocking(in_end.get());
  }
  UniqueFd out_end;
  if (out) {
    out_end = std::move(out->read);
    set_nonblocking(out_end.get());
  }
  UniqueFd err_end;
  if (err) {
    err_end = std::move(err->read);
    set_nonblocking(err_end.get());
  }
  Child child(pid, std::move(in_end), std::move(out_end), std::move(err_end));
  child.report_ = std::move(report);
  child.watched_ = watched;
  child.unsaid_ = unsaid;
  child.started_ticks_ = started_ticks;
  return child;
}

Child::Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      report_(std::move(other.report_)),
      status_(std::exchange(other.status_, std::nullopt)),
      watcher_lost_(std::exchange(other.watcher_lost_, std::nullopt)),
      group_signalled_(other.group_signalled_),
      watched_(other.watched_),
      alone_(other.alone_),
      swept_(other.swept_),
      unsaid_(other.unsaid_),
      started_ticks_(other.started_ticks_),
      strays_(std::move(other.strays_)),
      end_asked_(std::exchange(other.end_asked_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    report_ = std::move(other.report_);
    status_ = std::exchange(other.status_, std::nullopt);
    watcher_lost_ = std::exchange(other.watcher_lost_, std::nullopt);
    group_signalled_ = other.group_signalled_;
    watched_ = other.watched_;
    alone_ = other.alone_;
    swept_ = other.swept_;
    unsaid_ = other.unsaid_;
    started_ticks_ = other.started_ticks_;
    strays_ = std::move(other.strays_);
    end_asked_ = std::exchange(other.end_asked_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) {
    in_.reset();
    kill_group(SIGKILL);
    wait();
  }
  in_.reset();
  out_.reset();
  err_.reset();
  report_.reset();
  pid_ = -1;
  status_.reset();
  watcher_lost_.reset();
  alone_ = false;
  swept_ = false;
  unsaid_ = 0;
  strays_.clear();
  end_asked_.reset();
}

tl::expected<void, ProcessError> Child::write_all(std::string_view data,
                                                  std::optional<milliseconds> timeout) {
  if (!in_) return fail("write to child: stdin is closed");
  const auto end = Clock::now() + timeout.value_or(milliseconds{0});
  while (!data.empty()) {
    const ssize_t n = ::write(in_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      const int code = errno;
      return fail(fmt::format("write to child: {}", errno_text(code)), code);
    }
    int wait_ms = -1;
    if (timeout) {
      wait_ms = poll_millis(end - Clock::now());
      if (wait_ms == 0) return fail("write to child: timed out");
    }
    pollfd p{in_.get(), POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
      const int code = errno;
      return fail(fmt::format("write to child: poll: {}", errno_text(code)), code);
    }
  }
  return {};
}

void Child::close_stdin() { in_.reset(); }

tl::expected<ChildOutput, ProcessError> Child::read_some(milliseconds timeout) {
  ChildOutput result;
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
    bool* closed;
  };
  std::array<Stream, 2> streams{{{&out_, &result.out, &result.out_closed}, {&err_, &result.err, &result.err_closed}}};
  std::array<pollfd, 2> fds{};
  std::array<Stream*, 2> polled{};
  nfds_t n = 0;
  for (auto& s : streams) {
    if (!*s.fd) {
      *s.closed = true;
      continue;
    }
    fds[n] = pollfd{s.fd->get(), POLLIN, 0};
    polled[n++] = &s;
  }
  if (n == 0) return result;

  const auto end = Clock::now() + timeout;
  int ready = 0;
  do {
    ready = ::poll(fds.data(), n, poll_millis(end - Clock::now()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    const int code = errno;
    return fail(fmt::format("read from child: poll: {}", errno_text(code)), code);
  }

  char buf[kReadChunk];
  for (nfds_t i = 0; i < n; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    Stream& s = *polled[i];
    const ssize_t got = ::read(s.fd->get(), buf, sizeof buf);
    if (got > 0) {
      s.sink->append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      s.fd->reset();
      *s.closed = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      const int code = errno;
      return fail(fmt::format("read from child: {}", errno_text(code)), code);
    }
  }
  return result;
}

void Child::kill_group(int signal) {
  if (pid_ <= 0 || status_) return;
  if (watched_ && (signal == SIGTERM || signal == SIGKILL)) {
    // The watcher passes a TERM on and stays to pass the command's end on;
    // told that the grace is over, it kills everything the command started,
    // wherever it went, itself with the group. One that has ended already
    // leaves what is left of the group to us.
    ::kill(pid_, signal == SIGTERM ? SIGTERM : kWatcherEndNow);
    if (has_exited(pid_)) {
      // After the engine's own kill, or a watcher's word that nothing of
      // its command is left, there is nothing to look for.
      const bool nothing_left = !watcher_lost() && alone_;
      if (!nothing_left && (!swept_ || signal != SIGKILL)) signal_members(pid_, signal);
    } else if (signal == SIGKILL && !end_asked_) {
      end_asked_ = Clock::now();
    }
  } else {
    signal_members(pid_, signal);
  }
  if (signal == SIGTERM || signal == SIGKILL) group_signalled_ = true;
}

bool Child::watcher_lost() {
  if (!watcher_lost_ && report_ && exited()) {
    // The watcher is gone, so its last report is in the pipe or never
    // will be: the command's status and whether anything of it was left,
    // after the processes beyond its session that a stop found (a negated
    // pid and its start), which are the engine's to kill should the
    // watcher have been killed before it could.
    std::vector<int> words;
    std::array<int, 256> chunk{};
    std::size_t pending = 0;  // bytes of a word not complete yet: none come
    for (;;) {
      const ssize_t got = ::read(report_.get(), chunk.data(), sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      words.insert(words.end(), chunk.begin(), chunk.begin() + got / static_cast<ssize_t>(sizeof(int)));
      pending = static_cast<std::size_t>(got) % sizeof(int);
    }
    // Start words that came after the start had stopped waiting for them:
    // an errno ends them (the command never ran, and its watcher passed
    // that end on), a 0 from each side says the command ran.
    std::size_t at = 0;
    for (int unsaid = unsaid_; unsaid > 0 && at < words.size(); --unsaid) {
      if (words[at++] != 0) break;
    }
    for (; at + 1 < words.size() && words[at] < 0; at += 2) strays_.push_back({-words[at], words[at + 1]});
    watcher_lost_ = pending != 0 || at >= words.size() || words[at] < 0;
    // Nothing left is said by the report's third word, so that its length
    // alone says it to a stop in a signal handler (nothing_left_of).
    alone_ = !*watcher_lost_ && words.size() == at + 3 && words[at + 1] == 1;
    report_.reset();
  }
  return watcher_lost_.value_or(false);
}

void Child::kill_if_watcher_late() {
  if (!end_asked_ || status_ || pid_ <= 0 || has_exited(pid_)) return;
  if (Clock::now() - *end_asked_ < milliseconds(g_watcher_end_bound_ms.load())) return;
  kill_watched_command(pid_);
  end_asked_.reset();
  swept_ = true;
}

ExitStatus Child::reap() {
  const bool lost = watcher_lost();
  // A group that was told to stop, or whose watcher died without passing
  // on the command's end, loses whatever is left of it. The group's id is
  // the leader's pid, and the leader is our unreaped zombie: until we reap
  // it no new process can get that pid, so no other group can have that
  // id, and both the kill here and a stop of the registered groups (the
  // front end ending on a signal) reach this group only. Once the leader is
  // reaped, only the group's remaining members hold the id, and after the
  // last of them it may name a stranger's group. So the group is killed
  // and stays registered while the zombie pins the id, until none of its
  // members runs; then it is unregistered, and only then reaped.
  // So it is while every group is being stopped (the front end ends on a
  // signal), whoever sent the TERM: the group's members get what is left
  // of the stop's grace first.
  // A watcher that passed the command's end on with no process of its own
  // left has nothing left anywhere: every process the command started came
  // back to it as its subreaper, so the group is reaped at once, without a
  // look at /proc.
  const std::int64_t stop_deadline = g_stop_deadline.load();
  if ((watched_ && !lost && alone_) || swept_) {
    // Nothing to wait for or kill: the engine's own kill has ended the
    // group, the session and everything below the watcher already, and
    // only a kill could reach the group's id again.
  } else if (group_signalled_ || lost || stop_deadline != 0) {
    if (!group_signalled_ && !lost) wait_for_group_end_until(pid_, stop_deadline);
    signal_members(pid_, SIGKILL);
    if (lost) kill_strays(strays_, started_ticks_);
    wait_for_group_end(pid_);
  }
  unregister_group(pid_, watched_);
  int raw = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  ExitStatus status;
  if (r == pid_) {
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  }
  status.watcher_lost = lost;
  status_ = status;
  return status;
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return {};
  if (end_asked_) {
    // A watcher told to end the grace has its bound to do so; past it the
    // engine kills the command itself.
    const auto left = *end_asked_ + milliseconds(g_watcher_end_bound_ms.load()) - Clock::now();
    if (auto status = wait_for(std::max<milliseconds>(milliseconds(0), std::chrono::ceil<milliseconds>(left)))) {
      return *status;
    }
    kill_if_watcher_late();
  }
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  return reap();
}

bool Child::exited() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  // A watcher told to end the grace that has not by its bound (the command
  // stopped it, the machine starves it) is not waited for: whoever looks
  // at the child then has the engine kill the command itself.
  kill_if_watcher_late();
  return has_exited(pid_);
}

std::optional<ExitStatus> Child::wait_for(milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return ExitStatus{};
  const auto end = Clock::now() + timeout;
  milliseconds step{1};
  for (;;) {
    if (has_exited(pid_)) return reap();
    const auto now = Clock::now();
    if (now >= end) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, end - now));
    step = std::min(step * 2, kTick);
  }
}

ExitStatus Child::terminate(milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return {};
  kill_group(SIGTERM);
  if (auto status = wait_for(grace)) return *status;
  kill_group(SIGKILL);
  return wait();
}

// ---------------------------------------------------------------------------
// run_process

namespace {

struct Sink {
  int fd;
  std::string& text;
  bool& truncated;
  const std::optional<std::size_t>& limit;
  std::optional<HeadTailCapture> capture;
  bool open = true;

  void take(const char* data, std::size_t n) {
    if (capture) {
      capture->append(std::string_view(data, n));
    } else {
      keep_bytes(text, truncated, limit, data, n);
    }
  }
};

}  // namespace

tl::expected<ProcessResult, ProcessError> run_process(const Command& command, const RunOptions& options) {
  const auto start = Clock::now();
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  // The input goes into the pipe before the child starts, so whether a
  // child that never reads it "took" it does not depend on who runs first.
  auto spawned = Child::spawn(command, options.input ? ChildInput::pipe : ChildInput::null, ChildErrors::pipe,
                              ChildStdout::pipe, &pending, options.end_with_engine, &options.limits);
  if (!spawned) return tl::make_unexpected(spawned.error());
  Child& child = *spawned;

  ProcessResult result;
  std::array<Sink, 2> sinks{{{child.stdout_fd(), result.out, result.out_truncated, options.out_limit},
                             {child.stderr_fd(), result.err, result.err_truncated, options.err_limit}}};
  if (options.keep_head_and_tail) {
    for (auto& s : sinks) s.capture.emplace(*options.keep_head_and_tail);
  }
  const auto any_open = [&sinks] {
    return std::any_of(sinks.begin(), sinks.end(), [](const Sink& s) { return s.open; });
  };
  if (pending.empty()) child.close_stdin();

  std::optional<Clock::time_point> deadline;
  if (options.deadline) deadline = start + *options.deadline;
  std::optional<Clock::time_point> term_sent;
  std::optional<Clock::time_point> kill_sent;
  // The child is left unreaped until the end: its zombie keeps the group id
  // from being reused while the rest of the group may still be signalled.
  bool exited = false;
  Clock::time_point exited_at{};
  Clock::time_point last_data = start;
  milliseconds idle_step{1};
  char buf[kReadChunk];

  for (;;) {
    std::array<pollfd, 3> fds{};
    std::array<Sink*, 3> owners{};
    nfds_t n = 0;
    const bool writing = child.stdin_fd() >= 0;
    if (writing) fds[n++] = pollfd{child.stdin_fd(), POLLOUT, 0};
    for (auto& s : sinks) {
      if (!s.open) continue;
      owners[n] = &s;
      fds[n++] = pollfd{s.fd, POLLIN, 0};
    }

    auto now = Clock::now();
    Clock::duration wait = kTick;
    if (exited && !options.read_until_output_closes) {
      wait = term_sent ? Clock::duration::zero() : kLinger - (now - std::max(exited_at, last_data));
    } else if (!exited && n == 0) {
      // Output closed but the child lives on: check for its exit often at
      // first, since it usually follows at once.
      wait = idle_step;
      idle_step = std::min(idle_step * 2, kTick);
    }
    if (deadline && !term_sent) wait = std::min<Clock::duration>(wait, *deadline - now);
    if (::poll(fds.data(), n, poll_millis(wait)) < 0 && errno != EINTR) {
      const int code = errno;
      return fail(fmt::format("run {}: poll: {}", command.argv[0], errno_text(code)), code);
    }

    bool got_data = false;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (writing && i == 0) {
        const ssize_t put = ::write(fds[i].fd, pending.data(), pending.size());
        if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
        // A child that exits or closes stdin without reading it all (EPIPE)
        // simply gets no more input.
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
          result.input_error = fmt::format("write to {}: {}", command.argv[0], errno_text(errno));
          child.close_stdin();
        } else if (pending.empty()) {
          child.close_stdin();
        }
        continue;
      }
      Sink& s = *owners[i];
      const ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got > 0) {
        if (&s == &sinks[0] && options.on_output) options.on_output(std::string_view(buf, static_cast<std::size_t>(got)));
        s.take(buf, static_cast<std::size_t>(got));
        got_data = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        s.open = false;
      }
    }

    now = Clock::now();
    if (got_data) last_data = now;
    const bool past_deadline = deadline && now >= *deadline;

    if (!exited && child.exited()) {
      exited = true;
      exited_at = now;
      // The command's end is unknown and nothing is left to pass one on:
      // what it left running goes at once, as after a stop (a job holding
      // the output would otherwise hold the call).
      if (child.watcher_lost()) {
        child.kill_group(SIGKILL);
        term_sent = kill_sent = now;
      }
      // Whoever still holds the other end after the child is gone is not
      // waiting for our input.
      if (!pending.empty() && child.stdin_fd() >= 0 && !result.input_error) {
        result.input_error = fmt::format("write to {}: {}", command.argv[0], errno_text(EPIPE));
      }
      child.close_stdin();
      // One more look at the pipes for what the child wrote just before.
      if (any_open()) continue;
      break;
    }

    if (!exited || options.read_until_output_closes) {
      if (exited && !any_open()) break;
      if (!term_sent) {
        const bool cancel = !past_deadline && ((options.cancel && options.cancel()) || interrupt_raised());
        if (past_deadline || cancel) {
          result.timed_out = past_deadline;
          result.cancelled = cancel;
          child.kill_group(SIGTERM);
          term_sent = now;
        }
      } else if (!kill_sent && now - *term_sent >= options.grace) {
        child.kill_group(SIGKILL);
        kill_sent = now;
      } else if (exited && kill_sent && !got_data && now - *kill_sent >= kLinger) {
        // Whatever still holds the output left the group; it cannot be
        // stopped from here.
        break;
      }
      continue;
    }

    // The child has ended; only output already on its way is still taken.
    if (!any_open()) break;
    if (term_sent ? !got_data : now - std::max(exited_at, last_data) >= kLinger) break;
    if (now - exited_at >= kMaxReadAfterExit) break;
    if (!term_sent && (past_deadline || (options.cancel && options.cancel()) || interrupt_raised())) break;
  }

  if (options.keep_head_and_tail) {
    result.out = sinks[0].capture->head();
    result.out_tail = sinks[0].capture->tail();
    result.out_omitted = sinks[0].capture->omitted();
    result.out_truncated = result.out_omitted > 0;
    result.err = sinks[1].capture->head();
    result.err_tail = sinks[1].capture->tail();
    result.err_omitted = sinks[1].capture->omitted();
    result.err_truncated = result.err_omitted > 0;
  }
  const ExitStatus status = child.wait();
  result.exit_code = status.code;
  result.signal = status.signal;
  result.watcher_lost = status.watcher_lost;
  result.duration_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  return result;
}

// ---------------------------------------------------------------------------
// Children on the engine's terminal

namespace {

// While a child owns the terminal, Ctrl-C and Ctrl-\ are meant for it: the
// engine ignores them so it is still there when the child ends.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
};

// Starts `path` with the engine's own standard streams and the ordinary
// signal dispositions (an ignored signal would survive exec).
tl::expected<pid_t, ProcessError> spawn_inherited(const std::string& shown, const std::string& path,
                                                  std::vector<std::string> argv, std::vector<std::string> env,
                                                  const Command& command) {
  if (auto refused = check_start_folder(command)) return tl::make_unexpected(std::move(*refused));
  auto folder = folder_copy(command);
  if (!folder) return fail(fmt::format("spawn {}: folder: {}", shown, errno_text(folder.error())), folder.error());
  SpawnPlan plan;
  start_in_folder(plan, command, *folder, 3);
  plan.set_signals({SIGPIPE, SIGINT, SIGQUIT, SIGXFSZ}, false);
  pid_t pid = -1;
  const int rc = plan.spawn(pid, path, std::move(argv), std::move(env));
  if (rc != 0) return fail(fmt::format("spawn {}: {}", shown, errno_text(rc)), rc);
  return pid;
}

tl::expected<ExitStatus, ProcessError> wait_for_pid(const std::string& shown, pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("wait {}: {}", shown, errno_text(errno)), errno);
  }
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

tl::expected<ExitStatus, ProcessError> run_on_terminal(const Command& command) {
  if (command.argv.empty()) return fail("spawn: empty command");
  const std::string& program = command.argv[0];
  std::vector<std::string> env = child_environment(command.env);
  auto path = resolve_program(program, env);
  if (!path) return fail(fmt::format("spawn {}: {}", program, errno_text(path.error())), path.error());
  IgnoreTerminalSignals ignore;
  auto pid = spawn_inherited(program, *path, command.argv, std::move(env), command);
  if (!pid) return tl::make_unexpected(pid.error());
  return wait_for_pid(program, *pid);
}

namespace {

// Runs `script` with the program's resolved path and arguments as "$@" in a
// short-lived shell that we reap; the shell's background job is orphaned.
tl::expected<void, ProcessError> start_in_background(const Command& command, const char* script) {
  if (command.argv.empty()) return fail("spawn: empty command");
  const std::string& program = command.argv[0];
  std::vector<std::string> env = child_environment(command.env);
  // Looked up here, so that a missing program is our error rather than a
  // line the background shell prints.
  auto path = resolve_program(program, env);
  if (!path) return fail(fmt::format("spawn {}: {}", program, errno_text(path.error())), path.error());
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", *path};
  argv.insert(argv.end(), command.argv.begin() + 1, command.argv.end());
  auto pid = spawn_inherited(program, "/bin/sh", std::move(argv), std::move(env), command);
  if (!pid) return tl::make_unexpected(pid.error());
  auto status = wait_for_pid(program, *pid);
  if (!status) return tl::make_unexpected(status.error());
  if (status->code != 0) return fail(fmt::format("spawn {}: {}", program, exit_status_text(*status)));
  return {};
}

}  // namespace

tl::expected<void, ProcessError> start_on_terminal(const Command& command) {
  // A background job of a non-interactive shell gets /dev/null for input;
  // the terminal's input is handed to it through descriptor 3.
  return start_in_background(command, "exec 3<&0; \"$@\" <&3 3<&- &");
}

tl::expected<void, ProcessError> start_unattended(const Command& command) {
  return start_in_background(command, "\"$@\" </dev/null >/dev/null 2>&1 &");
}

}  // namespace support
