// tarvik-watcher: leads the session and process group of one command that
// must not outlive the engine, runs the command as its own child and passes
// its end on as its own. The engine starts it with posix_spawn, so starting a command
// never copies the engine's memory; everything the command needs before its
// exec (its cgroup, its resource limits, a parent-death signal of its own)
// is set here, in the command's own process.
//
//   tarvik-watcher --engine PID [--cgroup FILE]... [--rlimit NAME=N]...
//                  [--sandbox] [--sandbox-processes N] [--hold-start 1|2]
//                  -- PATH ARGV0 ARGS...
//
// --hold-start stops the watcher itself before it starts the command (1)
// or once the command runs, before it says so (2): the place a command that
// stops its watcher at once, or a starved machine, holds it, for tests of
// an engine that must not wait on it there.
//
// Each --cgroup names a cgroup.procs file the command enters before its
// exec, one per hierarchy (cgroup v1 keeps pids and memory apart).
//
// Descriptor 3 is the report pipe; support/watcher_report.hpp says what
// the watcher writes there, in what order, and why. The command's own
// word comes before the watcher's because the command may act (write a
// file, start a job) before the watcher is scheduled again to confirm: a
// watcher killed in between leaves the engine knowing that the command may
// be running, not that it never started. A watcher that ends without its
// last report was killed (or failed): the engine then knows the command's
// end is not what it sees, and stops whatever the command left in the
// group. The environment is the command's.
// Every signal is blocked on entry and every disposition is the default;
// the command gets them unblocked.
//
// --sandbox-processes: the command is bwrap. It gets `--info-fd 4 --block-fd
// 5`, and once the sandbox's first process exists (and with it the sandbox's
// user namespace, where the process count is the sandbox's own rather than
// that of every process its user runs on the host) that process gets
// RLIMIT_NPROC before the sandbox goes on.
//
// A TERM from the engine asks the watcher to stop the command: it passes
// the TERM on to the command's processes and stays, as the command's
// parent, to pass their end on. The watcher is a child subreaper, so
// whatever the command leaves behind becomes its child when its own parent
// ends; once stopped, it passes the command's end on only when no child of
// its own is left, so the engine waits for the watcher alone to know that
// nothing of the command runs. A USR2 from the engine ends the grace:
// every process of the session, every descendant and the group are
// killed, the watcher with them, as when the engine dies. --sandbox (implied by
// --sandbox-processes): the command is bwrap, which passes no TERM on and
// ends as soon as the program it started has, killing whatever else is
// left in its sandbox at once: a shell ended by the TERM would take git
// with it before git took its index lock away. So bwrap is left out of the
// TERM and held stopped until its sandbox's first process (which lives
// until every process of the sandbox has ended) is gone; then it goes on
// and ends as the program it started did.
//
// Kept free of the C++ library: it is linked statically and starts in well
// under a millisecond.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process_walk.hpp"
#include "support/watcher_report.hpp"

namespace {

namespace report = support::watcher_report;

constexpr int kReportFd = report::kFd;
constexpr int kInfoFd = 4;   // the sandbox's status, read by the watcher
constexpr int kBlockFd = 5;  // the sandbox waits for a byte here
// Pipe ends of the watcher's own live above the descriptors the command gets.
constexpr int kHighFd = 10;
constexpr int kEngineGone = report::kEngineGone;
constexpr int kEndNow = report::kEndNow;
constexpr int kMaxLimits = 8;
constexpr int kMaxGroups = 4;

struct Limit {
  int resource;
  rlim_t value;
};

struct Plan {
  pid_t engine = 0;
  const char* cgroups[kMaxGroups] = {};
  int cgroup_count = 0;
  Limit limits[kMaxLimits];
  int limit_count = 0;
  rlim_t sandbox_processes = 0;  // 0: none
  unsigned long long hold_start = 0;  // 0: none
  bool sandbox = false;          // the command is bwrap
  char** argv = nullptr;         // PATH ARGV0 ARGS...
};

// How far the command's side got before its exec or its end, for the
// watcher to read once the clone returns (they share memory until then).
volatile bool g_command_announced = false;  // it wrote its 0 before the exec
volatile bool g_command_failed = false;     // it wrote an errno

[[noreturn]] void report_failure(int err) {
  g_command_failed = true;
  [[maybe_unused]] const auto ignored = ::write(kReportFd, &err, sizeof err);
  ::_exit(127);
}

void write_text(int fd, const char* text) {
  [[maybe_unused]] const auto ignored = ::write(fd, text, ::strlen(text));
}

bool parse_number(const char* text, unsigned long long& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  out = ::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

bool parse_limit(const char* text, Limit& out) {
  const char* eq = ::strchr(text, '=');
  if (eq == nullptr) return false;
  const size_t name_length = static_cast<size_t>(eq - text);
  struct Name {
    const char* name;
    int resource;
  };
  static const Name names[] = {{"as", RLIMIT_AS}, {"fsize", RLIMIT_FSIZE}, {"core", RLIMIT_CORE},
                               {"nproc", RLIMIT_NPROC}, {"nofile", RLIMIT_NOFILE}};
  for (const Name& n : names) {
    if (::strlen(n.name) != name_length || ::strncmp(n.name, text, name_length) != 0) continue;
    unsigned long long value = 0;
    if (!parse_number(eq + 1, value)) return false;
    out = Limit{n.resource, static_cast<rlim_t>(value)};
    return true;
  }
  return false;
}

bool parse(int argc, char** argv, Plan& plan) {
  int i = 1;
  // Every option but --sandbox takes one value.
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (::strcmp(arg, "--") == 0) break;
    if (::strcmp(arg, "--sandbox") == 0) {
      plan.sandbox = true;
      continue;
    }
    const char* value = i + 1 < argc ? argv[++i] : nullptr;
    unsigned long long number = 0;
    if (::strcmp(arg, "--engine") == 0 && parse_number(value, number)) {
      plan.engine = static_cast<pid_t>(number);
    } else if (::strcmp(arg, "--hold-start") == 0 && parse_number(value, number) && number <= 2) {
      plan.hold_start = number;
    } else if (::strcmp(arg, "--cgroup") == 0 && value != nullptr && plan.cgroup_count < kMaxGroups) {
      plan.cgroups[plan.cgroup_count++] = value;
    } else if (::strcmp(arg, "--rlimit") == 0 && value != nullptr && plan.limit_count < kMaxLimits) {
      if (!parse_limit(value, plan.limits[plan.limit_count])) return false;
      ++plan.limit_count;
    } else if (::strcmp(arg, "--sandbox-processes") == 0 && parse_number(value, number) && number > 0) {
      plan.sandbox_processes = static_cast<rlim_t>(number);
      plan.sandbox = true;
    } else {
      return false;
    }
  }
  // "--", then the path and at least argv[0].
  if (i + 2 >= argc) return false;
  plan.argv = argv + i + 1;
  return plan.engine > 0;
}

// Writes the calling process's id to a cgroup's procs file, which moves it in.
int enter_cgroup(const char* procs) {
  const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char digits[24];
  char* p = digits + sizeof digits;
  for (unsigned long n = static_cast<unsigned long>(::getpid()); p == digits + sizeof digits || n > 0; n /= 10) {
    *--p = static_cast<char>('0' + n % 10);
  }
  const ssize_t length = digits + sizeof digits - p;
  const int err = ::write(fd, p, static_cast<size_t>(length)) == length ? 0 : errno;
  ::close(fd);
  return err;
}

// What /proc says of one process of the command: its group, its session
// and its start (clock ticks from boot: with the pid, names the process).
struct ProcessStat {
  pid_t group;
  pid_t session;
  unsigned long long start;
};

bool read_stat(pid_t pid, ProcessStat& out) {
  char path[64];
  char stat[512];
  ::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  // The name may hold anything but ends at the last parenthesis.
  const char* close = ::strrchr(stat, ')');
  long group = 0;
  long session = 0;
  if (close == nullptr ||
      ::sscanf(close + 1, " %*c %*d %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &group,
               &session, &out.start) != 3) {
    return false;
  }
  out.group = static_cast<pid_t>(group);
  out.session = static_cast<pid_t>(session);
  return true;
}

// The processes a stop finds below the watcher. Static: the watcher has one
// thread. A command with more is still signalled to the last of them; only
// the walk's repeat ends with the pass that filled it.
constexpr std::size_t kMaxFound = 16384;
pid_t g_found[kMaxFound];

int g_named = 0;

// Names a descendant beyond the watcher's session to the engine, as a
// negative pid and the low bits of its start: should the watcher be killed
// during the stop, the engine still finds it (its parent line is broken
// then, and it is in no session the engine knows).
void name_to_engine(pid_t pid, unsigned long long start) {
  if (g_named >= report::kMaxStrays) return;
  ++g_named;
  const int record[report::kStrayWords] = {-pid, static_cast<int>(start & report::kStartBits)};
  [[maybe_unused]] const auto ignored = ::write(report::kFd, record, sizeof record);
}

// Sends TERM to every process below the watcher (its session's other
// groups, a sandbox's processes, a program that started a session of its
// own) but to `spared` and, where `skip_group`, to the watcher's own group
// (which the caller signals at once), found by walking down from the
// watcher: as its subreaper it has under it whatever the command started,
// however it detached. The ones beyond the session are named to the
// engine first: by the time one acts on the signal the engine can find it.
void terminate_command(pid_t spared, bool skip_group) {
  const pid_t self = ::getpid();
  support::process_walk::walk_below(self, g_found, kMaxFound, [&](pid_t pid) {
    ProcessStat stat{};
    if (!read_stat(pid, stat)) return;
    if (stat.session != self) name_to_engine(pid, stat.start);
    if (pid == spared || (skip_group && stat.group == self)) return;
    ::kill(pid, SIGTERM);
  });
}

// Kills everything the command started, wherever it went (its session's
// other groups, its descendants), then the group, the watcher with it: the
// engine is gone, or its grace for the command is over. Whatever loses its
// parent meanwhile comes back under the watcher, its subreaper, where the
// walk's next pass finds it.
[[noreturn]] void kill_command() {
  const pid_t watcher = ::getpid();
  // Each process is killed before its children are read: with the KILL
  // pending it completes no fork, so the walk misses nothing it started,
  // however fast it forks.
  const std::size_t found =
      support::process_walk::walk_below(watcher, g_found, kMaxFound, [](pid_t pid) { ::kill(pid, SIGKILL); });
  // The engine is told the command's end: killed, and, unless the walk
  // ran out of room, nothing of it left once the group goes, so it need
  // not look for any.
  const bool all = found < kMaxFound;
  const int report[report::kEndNothingLeftWords] = {SIGKILL, all ? 1 : 0, 1};
  [[maybe_unused]] const auto ignored =
      ::write(report::kFd, report, (all ? report::kEndNothingLeftWords : report::kEndWords) * sizeof(int));
  ::kill(0, SIGKILL);
  ::_exit(128 + SIGKILL);
}

// Passes the engine's stop on as TERM to the command's processes: the
// watcher's group, every other process of its session (a job in a group of
// its own) and every descendant (a sandbox's processes, which may lead a
// session of their own). The watcher itself stays, and so does a sandbox's
// bwrap (`spared`), whose end would kill what runs in it before it could act
// on the TERM. A process started after the scan is left to the engine's
// kill after the grace.
void stop_command(pid_t spared) {
  // The group at once, where nothing is spared: no process of it is missed
  // however fast it forks. The watcher's own copy is not the engine's and
  // is let go.
  if (spared <= 0) ::kill(0, SIGTERM);
  terminate_command(spared, spared <= 0);
}

// The sandbox's first process, bwrap's one child, which ends only once
// every process of the sandbox has; 0 before bwrap has made it.
pid_t sandbox_first_process(pid_t bwrap) {
  pid_t first = 0;
  support::process_walk::for_each_child(bwrap, [&](pid_t child) { first = child; });
  return first;
}

// Holds bwrap stopped until `first` has ended; returns a descriptor that
// polls readable then, or -1 when it cannot be held (no pidfd, or `first`
// is gone already).
int hold_sandbox(pid_t bwrap, pid_t first) {
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, first, 0));
  if (ended < 0) return -1;
  if (::kill(bwrap, SIGSTOP) != 0) {
    ::close(ended);
    return -1;
  }
  return ended;
}

int move_high(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  ::close(fd);
  return moved;
}

void default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

// Every signal at its default action in the calling process, whatever the
// engine ignored: an ignored signal survives exec. Through the system call
// itself, since the C library's sigaction refuses the two signals it keeps
// for its threads, and its posix_spawn, which started the watcher, leaves
// those two ignored. An all-zero kernel sigaction is SIG_DFL with no flags,
// whatever the architecture's layout of it; the kernel's signal set is 8
// bytes. The command's side runs with a copy of the watcher's dispositions
// (clone without CLONE_SIGHAND), so the watcher keeps its own.
void default_dispositions() {
  constexpr unsigned long kKernelSigsetSize = 8;
  const unsigned long dfl[8] = {};
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, kKernelSigsetSize);
  }
}

// Ends the watcher the way the command ended, once the engine has been
// told that this end is the command's own, and whether anything the
// command started is left (`alone`: no child of the watcher's is; as the
// subreaper, it is the parent of whatever lost its own, so then nothing of
// the command runs anywhere and the engine reaps at once).
[[noreturn]] void pass_on(int status, bool alone) {
  // When nothing is left the report has a third word, so that its length
  // alone tells it: a signal handler of the engine may ask how much the
  // pipe holds but must not read what its owner will.
  const int report[3] = {status, alone ? 1 : 0, 1};
  const size_t size = alone ? sizeof report : 2 * sizeof report[0];
  [[maybe_unused]] const auto ignored = ::write(kReportFd, report, size);
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  // The command may have left a core; the watcher has none worth keeping.
  struct rlimit no_core {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  default_action(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// The command's side, before its exec: it dies with the watcher (the same
// check as the watcher's own closes the race with an early death), then
// enters its cgroup and limits and becomes the command.
[[noreturn]] void become_command(const Plan& plan, pid_t watcher, char** argv, int info_write, int block_read) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_failure(errno);
  if (::getppid() != watcher) ::_exit(127);
  for (int i = 0; i < plan.cgroup_count; ++i) {
    if (const int err = enter_cgroup(plan.cgroups[i]); err != 0) report_failure(err);
  }
  for (int i = 0; i < plan.limit_count; ++i) {
    const struct rlimit limit {plan.limits[i].value, plan.limits[i].value};
    if (::setrlimit(plan.limits[i].resource, &limit) != 0) report_failure(errno);
  }
  if (info_write >= 0) {
    if (::dup2(info_write, kInfoFd) < 0 || ::dup2(block_read, kBlockFd) < 0) report_failure(errno);
  }
  // Told while every signal is still blocked, so nothing ends the command's
  // side between its word and its exec but a kill, and the watcher says
  // which way the exec went.
  const int exec_next = 0;
  if (::write(kReportFd, &exec_next, sizeof exec_next) != static_cast<ssize_t>(sizeof exec_next)) {
    report_failure(errno);
  }
  g_command_announced = true;
  default_dispositions();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.argv[0], argv, environ);
  report_failure(errno);
}

// What the command's side needs, handed through clone's one argument.
struct Start {
  const Plan* plan;
  pid_t watcher;
  char** argv;
  int info_write;
  int block_read;
};

int start_command(void* arg) {
  const Start& start = *static_cast<const Start*>(arg);
  become_command(*start.plan, start.watcher, start.argv, start.info_write, start.block_read);
}

// The command's side runs on a stack of its own in the watcher's memory,
// with the watcher held until its exec (or its end): a fork would copy the
// watcher's page tables only for the exec to throw them away, which on a
// virtual machine costs several milliseconds a command. Until the exec the
// command touches nothing of the watcher's but errno, read by nobody while
// it waits, and the two flags that say how far it got. Static: the watcher has one thread and starts one command.
alignas(16) char g_command_stack[64 * 1024];

pid_t start_command_process(Start& start) {
  return ::clone(start_command, g_command_stack + sizeof g_command_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
}

// The pid after `"child-pid":` in bwrap's status once the whole number has
// arrived, or 0.
pid_t child_pid_in(const char* status) {
  const char* key = ::strstr(status, "\"child-pid\"");
  if (key == nullptr) return 0;
  const char* p = key + ::strlen("\"child-pid\"");
  while (*p == ' ' || *p == ':' || *p == '\n' || *p == '\t') ++p;
  unsigned long long pid = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') pid = pid * 10 + static_cast<unsigned long long>(*p++ - '0');
  if (p == digits || *p == '\0') return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

int main(int argc, char** argv) {
  // Until the report pipe is known good, a failure can only be an exit code.
  if (::fcntl(kReportFd, F_SETFD, FD_CLOEXEC) != 0) ::_exit(127);
  Plan plan;
  if (!parse(argc, argv, plan)) report_failure(EINVAL);

  default_action(SIGCHLD);  // an ignored SIGCHLD would reap the command unseen
  if (::prctl(PR_SET_PDEATHSIG, kEngineGone) != 0) report_failure(errno);
  // Whatever the command leaves behind comes back here when its parent
  // ends, so that a stopped watcher knows when the last of it has ended.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_failure(errno);
  // Undumpable: a process of the same user (the command, outside a
  // sandbox) can then open nothing of the watcher's through /proc, its
  // report pipe (`/proc/<watcher>/fd/3`) included, where it could name
  // any process of the user's to be killed. The command's exec gives the
  // command its own.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) report_failure(errno);
  // The engine may have died before the request above took effect.
  if (::getppid() != plan.engine) ::_exit(127);

  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGCHLD);
  sigaddset(&awaited, kEngineGone);
  sigaddset(&awaited, kEndNow);
  sigaddset(&awaited, SIGTERM);
  // Blocked already when the engine started it: a signalfd sees only
  // blocked signals, and a write to a sandbox that is gone must not end the
  // watcher.
  sigset_t blocked = awaited;
  sigaddset(&blocked, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
  const int signals = ::signalfd(-1, &awaited, SFD_CLOEXEC);
  if (signals < 0) report_failure(errno);

  // The command's argv; with a sandbox to limit, bwrap's status and block
  // descriptors go in after the program name.
  char** command_argv = plan.argv + 1;
  int info_read = -1;
  int info_write = -1;
  int block_read = -1;
  int block_write = -1;
  if (plan.sandbox_processes > 0) {
    int info[2];
    int block[2];
    if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(block, O_CLOEXEC) != 0) report_failure(errno);
    info_read = move_high(info[0]);
    info_write = move_high(info[1]);
    block_read = move_high(block[0]);
    block_write = move_high(block[1]);
    if (info_read < 0 || info_write < 0 || block_read < 0 || block_write < 0) report_failure(errno);
    int count = 0;
    while (command_argv[count] != nullptr) ++count;
    char** with_fds = static_cast<char**>(::calloc(static_cast<size_t>(count) + 5, sizeof(char*)));
    if (with_fds == nullptr) report_failure(ENOMEM);
    static char info_flag[] = "--info-fd";
    static char info_number[] = "4";
    static char block_flag[] = "--block-fd";
    static char block_number[] = "5";
    with_fds[0] = command_argv[0];
    with_fds[1] = info_flag;
    with_fds[2] = info_number;
    with_fds[3] = block_flag;
    with_fds[4] = block_number;
    for (int i = 1; i < count; ++i) with_fds[i + 4] = command_argv[i];
    command_argv = with_fds;
  }

  const pid_t watcher = ::getpid();
  Start start{&plan, watcher, command_argv, info_write, block_read};
  if (plan.hold_start == 1) ::kill(watcher, SIGSTOP);
  const pid_t command = start_command_process(start);
  if (command < 0) report_failure(errno);

  // The clone returns once the command has exec'd (or ended, having
  // reported its failure first). The exec is confirmed; a command's side
  // killed before it said anything counts as started, so its end is passed
  // on as the command's. The report pipe stays open for the command's end.
  // The command's output ends when the command's does; a copy of standard
  // error is kept only while the sandbox is being limited, to say why it
  // failed.
  if (plan.hold_start == 2) ::kill(watcher, SIGSTOP);
  if (!g_command_failed) {
    const int started[2] = {0, 0};
    const size_t size = g_command_announced ? sizeof started[0] : sizeof started;
    if (::write(kReportFd, started, size) != static_cast<ssize_t>(size)) {
      ::kill(command, SIGKILL);
      ::_exit(127);
    }
  }
  int errors = -1;
  if (info_read >= 0) {
    errors = ::fcntl(2, F_DUPFD_CLOEXEC, kHighFd);
    ::close(info_write);
    ::close(block_read);
  }
  for (int fd = 0; fd < 3; ++fd) ::close(fd);

  char status[1024];
  size_t status_length = 0;
  bool limited = false;
  int held = -1;  // while a stop holds bwrap: polls readable once its sandbox has ended
  bool stopping = false;  // the engine asked for a stop
  bool command_ended = false;
  int command_status = 0;
  for (;;) {
    pollfd fds[3] = {{signals, POLLIN, 0}};
    nfds_t count = 1;
    const nfds_t info_at = info_read >= 0 ? count++ : 0;
    if (info_at != 0) fds[info_at] = {info_read, POLLIN, 0};
    const nfds_t held_at = held >= 0 ? count++ : 0;
    if (held_at != 0) fds[held_at] = {held, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      ::_exit(127);
    }
    if (held_at != 0 && fds[held_at].revents != 0) {
      ::kill(command, SIGCONT);
      ::close(held);
      held = -1;
    }
    if (info_at != 0 && fds[info_at].revents != 0) {
      const ssize_t got = ::read(info_read, status + status_length, sizeof status - 1 - status_length);
      if (got > 0) status_length += static_cast<size_t>(got);
      // Read to its end: bwrap writes more after the pid, and a closed pipe
      // would end it with SIGPIPE. But the sandbox's pid is acted on as soon
      // as it is there, since the sandbox may keep its own copy of the
      // descriptor open while it waits. No status means bwrap failed before
      // making the sandbox; it says why itself.
      if (status_length == sizeof status - 1) status_length = 0;  // the pid is near the start
      status[status_length] = '\0';
      const pid_t sandbox = limited ? 0 : child_pid_in(status);
      if (sandbox > 0) {
        limited = true;
        const struct rlimit limit {plan.sandbox_processes, plan.sandbox_processes};
        if (::prlimit(sandbox, RLIMIT_NPROC, &limit, nullptr) != 0 && errno != ESRCH) {
          // The sandbox must not go on unlimited: it waits on the block
          // descriptor, which is closed only once it is dead.
          const int err = errno;
          write_text(errors, "tarvik-watcher: cannot limit the sandbox's processes: ");
          write_text(errors, ::strerror(err));
          write_text(errors, "\n");
          ::kill(sandbox, SIGKILL);
          ::kill(command, SIGKILL);
        } else {
          [[maybe_unused]] const auto ignored = ::write(block_write, "1", 1);
        }
        ::close(errors);
        errors = -1;
      }
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        ::close(info_read);
        ::close(errors);
        info_read = -1;
        // The block descriptor is kept open while the command lives: an
        // early end of file would release a sandbox never limited.
      }
    }
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig == kEngineGone && ::getppid() != plan.engine) kill_command();
    if (sig == kEndNow && static_cast<pid_t>(info.ssi_pid) == plan.engine) kill_command();
    // Only the engine's own TERM is a stop: a command that signals its
    // whole group (`kill 0`) has reached its processes itself.
    if (sig == SIGTERM && static_cast<pid_t>(info.ssi_pid) == plan.engine) {
      // A sandbox not made yet has nothing in it to protect: bwrap gets
      // the TERM as any command would. Without a way to hold it (no
      // pidfd), bwrap is still left out.
      const pid_t first = plan.sandbox && held < 0 ? sandbox_first_process(command) : 0;
      if (first > 0) held = hold_sandbox(command, first);
      stop_command(plan.sandbox && (first > 0 || held >= 0) ? command : 0);
      stopping = true;
    }
    if (sig != SIGCHLD) continue;
    // The command, and whatever of it was left to us when its parent ended.
    for (;;) {
      int wait_status = 0;
      const pid_t got = ::waitpid(-1, &wait_status, WNOHANG);
      if (got < 0 && errno == EINTR) continue;
      if (got == command) {
        command_ended = true;
        command_status = wait_status;
      }
      if (got > 0) continue;
      // Once stopped, the command's end is passed on only when nothing it
      // started runs any more: the engine then knows, from the watcher's
      // end alone, that its stop is over.
      const bool none_left = got < 0 && errno == ECHILD;
      if (command_ended && (!stopping || none_left)) pass_on(command_status, none_left);
      if (got < 0 && errno == ECHILD) ::_exit(127);  // cannot happen: the command is not reaped yet
      break;
    }
  }
}
