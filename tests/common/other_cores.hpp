#pragma once
// Moves the calling process off the cores it may run on now, onto the
// machine's others (when there are any): idle processes made beside a
// measured or pinned stop are started there, so that making them loads
// nothing the figures read. System calls alone: it runs in forked copies of
// threaded programs too.
#include <sched.h>
#include <unistd.h>

namespace testing_support {

inline void run_on_other_cores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
  cpu_set_t others;
  CPU_ZERO(&others);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (long cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &others);
  }
  if (CPU_COUNT(&others) > 0) ::sched_setaffinity(0, sizeof others, &others);
}

}  // namespace testing_support
