// The stop of the commands the engine started: the groups that are
// running (for a stop in a signal handler, which may take no lock), the
// stop of every one of them when a signal ends the front end, the engine's
// own kill of a command whose watcher does not answer, and the end of a
// Child: its kill, the reading of its watcher's report and its reap.
//
// A watched command's processes are found by walking down from its watcher
// (process_walk.hpp); what the watcher tells the engine is in
// watcher_report.hpp. A plain child leads a group and no session, so its
// group's id reaches all of it, and once its leader is reaped the same id
// tells whether anything of the group is left (a pid stays taken while a
// process has it as its group). Only a watched command whose watcher has
// ended with something of it left is looked for in the machine's process
// table, once for each signal: what the watcher left went to the machine's
// init, where no walk from the engine reaches it, and no system call names
// the other groups of a session.
#include "support/process_internal.hpp"
#include "support/process.hpp"
#include "support/process_table_reads.hpp"
#include "support/process_walk.hpp"
#include "support/watcher_report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace support {
namespace group_stop {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a child that is waited for is checked for its end.
constexpr milliseconds kTick{20};

void default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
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

// Beside a plain group's slot, the wait status of its leader when a stop of
// every group reaped it (so that the group's id alone tells whether
// anything of it runs): the status plus kStashed, 0 for none. The owner,
// finding its leader reaped, takes the status from here.
std::array<std::atomic<int>, kGroupSlots> g_leader_status{};
constexpr int kStashed = 0x10000;

// How many times /proc has been read through (for_each_live_process).
std::atomic<std::uint64_t> g_process_table_reads{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void register_group(pid_t group, bool watched, int report) {
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    pid_t empty = 0;
    if (!g_groups[i].compare_exchange_strong(empty, group_slot_value(group, watched))) continue;
    g_leader_status[i].store(0);
    if (report >= 0) {
      const int copy = ::fcntl(report, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) g_reports[i].store(copy + 1);
    }
    return;
  }
}

std::atomic<int> g_starting{0};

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

// True while some process has `group` as its group. So it is always while
// the group's leader is our unreaped zombie; once the leader is reaped,
// the kernel keeps the id taken for as long as a process has it as its
// group, so the answer is this group's and never a stranger's, and costs
// one system call however many processes the machine runs.
bool group_in_use(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// Reaps the leader of the plain group in slot `i`, which has ended, for a
// stop of every group (which may run on the very thread that owns it), and
// keeps its status there for the owner: from then on the group's id tells
// the stop whether anything of it runs. With what a signal handler may
// call.
void reap_for_owner(std::size_t i, pid_t leader) {
  int raw = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(leader, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == leader) g_leader_status[i].store((raw & 0xffff) | kStashed);
}

// Reaps `leader` and returns its wait status, or takes it from the slot of
// the stop that reaped it first (reap_for_owner); nothing when neither
// has it (a SIGCHLD the engine ignores has the system reap it).
std::optional<int> reap_leader(pid_t leader, bool watched) {
  int raw = 0;
  for (;;) {
    const pid_t got = ::waitpid(leader, &raw, 0);
    if (got == leader) return raw;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  if (watched) return std::nullopt;  // a stop reaps no watcher
  // The stop puts the status in the slot just after its reap: a moment,
  // unless the machine starves it.
  const pid_t value = group_slot_value(leader, watched);
  const auto end = Clock::now() + std::chrono::seconds(2);
  do {
    bool registered = false;
    for (std::size_t i = 0; i < kGroupSlots; ++i) {
      if (g_groups[i].load() != value) continue;
      registered = true;
      const int stashed = g_leader_status[i].load();
      if ((stashed & kStashed) != 0) return stashed & 0xffff;
    }
    if (!registered) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(1));
  } while (Clock::now() < end);
  return std::nullopt;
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

// Calls `visit(pid, group)` for every process but `leader` that is still running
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
    if (!visit(static_cast<pid_t>(pid), found->group)) break;
  }
  ::closedir(proc);
}

// `signal` to the group `leader` leads and to every process of its session
// (a watcher's) that is in a group of its own, found in the one read of the
// machine's process table. Returns those other groups.
std::vector<pid_t> signal_session(pid_t leader, int signal) {
  ::kill(-leader, signal);
  std::vector<pid_t> groups;
  for_each_running_member(leader, [&](pid_t pid, pid_t group) {
    ::kill(pid, signal);
    if (group != leader && std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    return true;
  });
  return groups;
}

// The groups of the session `leader` leads other than its own, in one read
// of the machine's process table.
std::vector<pid_t> session_groups(pid_t leader) {
  std::vector<pid_t> groups;
  for_each_running_member(leader, [&](pid_t, pid_t group) {
    if (group != leader && std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    return true;
  });
  return groups;
}

// How long a reap waits for the members of a killed group to be gone. KILL
// ends a process as soon as it is scheduled; one held in the kernel (a
// hung file system) may take longer, but it can never run its own code
// again, so past this bound the group is let go.
constexpr milliseconds kGroupEndBound{5000};

// Waits until no process has any of `groups` as its group, their leaders
// reaped already (group_in_use), or the monotonic clock reaches
// `deadline_ns`. A killed member counts until its parent (the machine's
// init, as a rule) has reaped it.
void wait_for_groups_gone(const std::vector<pid_t>& groups, std::int64_t deadline_ns) {
  milliseconds step{1};
  while (std::any_of(groups.begin(), groups.end(), group_in_use)) {
    const std::int64_t left = deadline_ns - monotonic_ns();
    if (left <= 0) return;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(step, std::chrono::nanoseconds(left)));
    step = std::min(step * 2, kTick);
  }
}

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
// has. A plain group whose leader has ended is reaped here and watched by
// its id; only a watched group whose watcher ended without saying that
// nothing is left is looked for in /proc, at times ever further apart, and
// once more at the grace's end.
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
      } else if (entry > 0) {
        // A plain group: once its leader is reaped, its id says whether
        // anything of it runs.
        reap_for_owner(i, entry);
        if (group_in_use(entry)) {
          running = true;
        } else {
          gone[i] = entry;
        }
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
    // A plain group has no session: its id has reached all of it.
    if (entry < 0) leaderless[i] = any_leaderless = true;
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
    // Held, so that it starts nothing more; what it started is below it.
    ::kill(stray.pid, SIGSTOP);
    pid_t found[kMaxWalked];
    process_walk::walk_below(stray.pid, found, kMaxWalked, [](pid_t pid) { ::kill(pid, SIGKILL); });
    ::kill(stray.pid, SIGKILL);
    if (stat->group == stray.pid) ::kill(-stray.pid, SIGKILL);
  }
}


milliseconds watcher_end_bound() { return milliseconds(g_watcher_end_bound_ms.load()); }

}  // namespace group_stop

using namespace group_stop;

void stop_running_groups(milliseconds grace) noexcept { stop_groups(grace); }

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
      if (!nothing_left && (!swept_ || signal != SIGKILL)) (void)signal_session(pid_, signal);
    } else if (signal == SIGKILL && !end_asked_) {
      end_asked_ = Clock::now();
    }
  } else {
    // A plain child leads a group and no session: the id reaches all of it.
    ::kill(-pid_, signal);
  }
  if (signal == SIGTERM || signal == SIGKILL) group_signalled_ = true;
}

bool Child::watcher_lost() {
  if (!watcher_lost_ && report_ && exited() && report_forged_) {
    // Words the command wrote itself stand among the watcher's: none is
    // taken, and the command's end is a lost watcher's.
    watcher_lost_ = true;
    report_.reset();
  }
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
  // on the command's end, loses whatever is left of it; so it does while
  // every group is being stopped (the front end ends on a signal), whoever
  // sent the TERM, after what is left of the stop's grace. The group's id
  // is the leader's pid. The leader is reaped first, the group still
  // registered: from then on no new process can take the id while a
  // process has it as its group, so the group's id (and the id of each
  // other group of a watcher's session) reaches that group alone and says
  // by itself whether anything of it runs (group_in_use), one system call
  // however many processes the machine runs. The group is unregistered once
  // none of it is left, a moment before its id is free again.
  // A watcher that passed the command's end on with no process of its own
  // left has nothing left anywhere: every process the command started came
  // back to it as its subreaper, so the group is reaped at once.
  const std::int64_t stop_deadline = g_stop_deadline.load();
  std::optional<std::optional<int>> raw;
  if ((watched_ && !lost && alone_) || swept_) {
    // Nothing to wait for or kill: the engine's own kill has ended the
    // group, the session and everything below the watcher already, and
    // only a kill could reach the group's id again.
  } else if (group_signalled_ || lost || stop_deadline != 0) {
    std::vector<pid_t> groups{pid_};
    if (!group_signalled_ && !lost) {
      // The leader ended during a stop of every group: what is left of it
      // gets what is left of the grace.
      if (watched_) {
        const auto others = session_groups(pid_);
        groups.insert(groups.end(), others.begin(), others.end());
      }
      raw = reap_leader(pid_, watched_);
      wait_for_groups_gone(groups, stop_deadline);
    }
    if (watched_) {
      // The watcher has ended with something of its command left: it went
      // to the machine's init, out of reach of a walk from the engine.
      const auto others = signal_session(pid_, SIGKILL);
      groups.insert(groups.end(), others.begin(), others.end());
    } else {
      ::kill(-pid_, SIGKILL);
    }
    if (lost) kill_strays(strays_, started_ticks_);
    if (!raw) raw = reap_leader(pid_, watched_);
    wait_for_groups_gone(groups, monotonic_ns() + std::chrono::nanoseconds(kGroupEndBound).count());
  }
  if (!raw) raw = reap_leader(pid_, watched_);
  unregister_group(pid_, watched_);
  ExitStatus status;
  if (*raw) {
    if (WIFEXITED(**raw)) status.code = WEXITSTATUS(**raw);
    if (WIFSIGNALED(**raw)) status.signal = WTERMSIG(**raw);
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

}  // namespace support
