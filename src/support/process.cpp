// Starting programs: their environment, folder and streams, under the
// watcher (a tool's command, which must not outlive the engine) or in a
// process group of their own, and run_process, which feeds a child and
// collects its output up to its end, its time limit or a cancel. How a
// started command is stopped, and its end read, is in process_stop.cpp.
#include "support/process.hpp"
#include "support/beneath.hpp"
#include "support/interrupt.hpp"
#include "support/output_capture.hpp"
#include "support/process_internal.hpp"
#include "support/watcher_report.hpp"
#include "support/search_path.hpp"
#include "support/utf8.hpp"
#include "support/watcher_path.hpp"
#include "support/watcher_start_hold.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

using group_stop::boot_ticks;
using group_stop::has_exited;
using group_stop::register_group;
using group_stop::StartingGroup;
using group_stop::watcher_end_bound;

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

struct Watched {
  pid_t pid;         // the watcher's, the leader of the new group
  UniqueFd report;   // where the watcher tells of the command's end
  int unsaid = 0;    // start words still to come, read before the report
  bool forged = false;  // the command wrote into the report before the watcher's word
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
  const auto bound = Clock::now() + watcher_end_bound();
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
    // The watcher says 0 or an errno. Anything else was written by the
    // command itself, which can reach the report through /proc (root can,
    // whatever the watcher's dumpable flag): it has run, so it counts as
    // started, and nothing in the report can be told from what it wrote,
    // so its end counts as a lost watcher's.
    if (exec_err < 0 || exec_err > 4095) {
      Watched running = unconfirmed(0);
      running.forged = true;
      return running;
    }
    err = exec_err;
  }
  // No word at all: the watcher was killed (or failed) before the command
  // could run. Until its exec the command's side runs the watcher's own
  // code, which starts nothing, so the group is all there is to kill,
  // while the watcher's unreaped pid still names it. After a failed start
  // nothing of the command runs, and the watcher, which would end by
  // itself, is not waited for.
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
  bool forged = false;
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
      forged = started->forged;
      watched = true;
    } else {
      const int rc = spawn_plain(pid, command, *path, std::move(env), fds[0], fds[1], fds[2]);
      if (rc != 0) return fail(fmt::format("spawn {}: {}", program, errno_text(rc)), rc);
    }
    // A report whose start words are still to come is not one whose length
    // alone tells a stop that nothing is left (nothing_left_of).
    register_group(pid, watched, unsaid == 0 && !forged ? report.get() : -1);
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
  child.report_forged_ = forged;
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
      report_forged_(other.report_forged_),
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
    report_forged_ = other.report_forged_;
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
  report_forged_ = false;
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
    // The grace is the clock's: the KILL goes when it ends, not at the
    // first tick after it.
    if (term_sent && !kill_sent) wait = std::min<Clock::duration>(wait, *term_sent + options.grace - now);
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

void hold_watcher_starts(WatcherStartHold hold) noexcept { g_watcher_start_hold.store(hold); }

}  // namespace support
