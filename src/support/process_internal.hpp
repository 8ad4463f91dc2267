#pragma once

// What the start of a command shares with its stop (process_stop.cpp): the
// registry of running groups a stop in a signal handler reads, and the
// few looks at a group the start needs. Internal to support.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>

namespace support::group_stop {

/// Registers a group that has started, for a stop of every running group;
/// `watched`: led by its watcher, whose report pipe is `report`, or -1 for
/// a report whose length alone cannot tell the stop anything.
void register_group(pid_t group, bool watched, int report = -1);

// Starts under way whose group is not registered yet. A stop waits for
// them: a child started just as the engine is told to end would otherwise
// be missed, and outlive it.
extern std::atomic<int> g_starting;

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

/// True once the child has ended; it stays a zombie, so its pid, and with
/// it the group id, cannot be reused before it is reaped.
bool has_exited(pid_t pid);

/// How long a watcher has to answer: to end when told to end the grace,
/// and to say its start words.
std::chrono::milliseconds watcher_end_bound();

/// The clock's ticks from boot, as /proc gives a process's start.
unsigned long long boot_ticks();

}  // namespace support::group_stop
