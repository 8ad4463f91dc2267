// Idle processes for the stop tests and benches, started quickly: one
// small process forks N children that only wait (no exec each, unlike a
// shell's loop of `sleep`, which on a busy core takes minutes for
// thousands), says "ready" on standard output once all exist, and waits.
// The children end with it. It runs on the machine's other cores when it
// can, off the core that is measured, so that starting them does not load
// the figures.
//
//   idle_forker N
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "other_cores.hpp"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 0;
  testing_support::run_on_other_cores();
  const pid_t parent = ::getpid();
  for (long i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
    if (child < 0) {
      std::perror("idle_forker: fork");
      return 1;
    }
  }
  if (::write(1, "ready\n", 6) != 6) return 1;
  for (;;) ::pause();
}
