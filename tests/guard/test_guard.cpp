// tarvik-test-guard PROGRAM [ARG...]: runs a test program so that nothing
// it started outlives it, however it ends. ctest ends a test that runs past
// its time limit with SIGKILL to the process it started, and a crash ends
// one as abruptly: nothing in the test runs then, and the front ends,
// watchers, sandboxes and git it had started would run on (or stay
// stopped) for as long as they like.
//
// The process ctest starts (the launcher) only waits: it is the one a time
// limit kills. Its child, the keeper, runs the program as its own child and
// is the child subreaper of all it starts, so whatever the program starts
// stays beneath the keeper, however it detaches (a session of its own, a
// double fork, a parent that died). When the program ends, or the launcher
// is killed, the keeper kills every process beneath it and waits until
// none is left. The keeper leads a process group of its own, so a kill of
// the launcher's group (which the program stays in, for the terminal's
// Ctrl-C) does not reach it.
//
// The program runs as it would on its own: the same user, process
// namespace, environment and group; only the parent that orphans are given
// differs (the keeper, which reaps them at once). The launcher ends as the
// program did: its exit status, or its signal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/process_walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sent to the keeper by the kernel when the launcher dies.
constexpr int kLauncherGone = SIGUSR1;
// Passed on to the program, as a shell passes them to its job.
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, kLauncherGone);
  for (const int sig : kPassedOn) sigaddset(&set, sig);
  return set;
}

// Waits for one of the blocked signals for at most `ms`; 0 when none came.
int next_signal(const sigset_t& set, long ms) {
  const timespec wait{ms / 1000, (ms % 1000) * 1'000'000};
  const int sig = ::sigtimedwait(&set, nullptr, &wait);
  return sig < 0 ? 0 : sig;
}

// Ends this process as `status` says the program ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The program's core, if any, is the program's; the guard leaves none.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Reaps every child that has ended; notes the program's status when it is
// among them. False once the keeper has no child left.
bool reap(pid_t program, int& program_status, bool& program_ended) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, WNOHANG);
    if (got > 0) {
      if (got == program) {
        program_status = status;
        program_ended = true;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return !(got < 0 && errno == ECHILD);
  }
}

// Kills every process beneath the keeper until none is left: each one that
// dies gives its own children to the keeper, so once the keeper has no
// child, nothing the program started runs. A process the kernel holds (an
// unkillable wait) is let go after a minute rather than holding the test.
void kill_all_beneath(pid_t program, int& program_status, bool& program_ended, const sigset_t& set) {
  const pid_t self = ::getpid();
  for (int round = 0; round < 6000; ++round) {
    // Most tests leave nothing: then nothing is walked at all. Each process
    // is killed before its children are read, so it forks no more.
    if (!reap(program, program_status, program_ended)) return;
    static pid_t found[16384];
    support::process_walk::walk_below(self, found, sizeof found / sizeof found[0], [](pid_t pid) { ::kill(pid, SIGKILL); });
    next_signal(set, 10);
  }
  std::fprintf(stderr, "[tarvik-test-guard] processes the test started could not be ended\n");
}

[[noreturn]] void keep(pid_t launcher, char** argv, const sigset_t& original_mask) {
  const sigset_t set = handled_signals();
  // Asked before the launcher is looked at, so its death is not missed.
  ::prctl(PR_SET_PDEATHSIG, kLauncherGone);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t group = ::getpgrp();
  ::setpgid(0, 0);
  int program_status = 0;
  bool program_ended = false;
  if (::getppid() != launcher) ::_exit(1);
  const pid_t program = ::fork();
  if (program < 0) {
    std::perror("[tarvik-test-guard] fork");
    ::_exit(1);
  }
  if (program == 0) {
    ::setpgid(0, group);
    ::prctl(PR_SET_PDEATHSIG, 0);
    ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "[tarvik-test-guard] cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  for (;;) {
    const int sig = next_signal(set, 1000);
    if (sig == kLauncherGone || ::getppid() != launcher) {
      // A time limit killed the launcher: the program and all it started
      // end with it.
      kill_all_beneath(program, program_status, program_ended, set);
      ::_exit(128 + SIGKILL);
    }
    for (const int passed : kPassedOn) {
      if (sig == passed) ::kill(program, sig);
    }
    reap(program, program_status, program_ended);
    if (program_ended) {
      // What the program left running ends too.
      kill_all_beneath(program, program_status, program_ended, set);
      end_as(program_status);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarvik-test-guard PROGRAM [ARG...]\n");
    return 2;
  }
  const sigset_t set = handled_signals();
  sigset_t original_mask;
  ::sigprocmask(SIG_BLOCK, &set, &original_mask);
  const pid_t launcher = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    std::perror("[tarvik-test-guard] fork");
    return 1;
  }
  if (keeper == 0) keep(launcher, argv + 1, original_mask);
  for (;;) {
    const int sig = next_signal(set, 1000);
    for (const int passed : kPassedOn) {
      if (sig == passed) ::kill(keeper, sig);
    }
    int status = 0;
    const pid_t got = ::waitpid(keeper, &status, WNOHANG);
    if (got == keeper) end_as(status);
    if (got < 0 && errno != EINTR) return 1;
  }
}
