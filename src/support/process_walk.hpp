#pragma once

// Finding the processes a command started by walking down from its watcher,
// the children of each process in turn, rather than by reading every
// process of the machine: a stop then costs what the command has, however
// many processes the machine runs. The watcher is the child subreaper of
// all its command starts, so whatever loses its parent (a `setsid` job
// whose shell ended) comes back under it while it lives, and the walk
// still finds it.
//
// Used by the watcher (a static program without the C++ library), by the
// engine's own kill of a command whose watcher does not answer (in a signal
// handler too) and by the test guard: system calls alone, no allocation,
// the caller's memory for what is found.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace support::process_walk {

/// How many passes a walk makes at most. A pass that finds nothing new ends
/// it; one whose `act` freezes each process found (a STOP, a KILL: a
/// process with such a signal pending completes no fork) finds everything
/// in its first pass but for what a process that ended handed to the root
/// meanwhile, which the next finds.
inline constexpr int kMaxPasses = 16;

/// "/proc/<pid>/task" into `path` (at least 32 bytes).
inline void task_folder(char* path, pid_t pid) {
  char digits[16];
  int length = 0;
  for (unsigned long n = static_cast<unsigned long>(pid); length == 0 || n > 0; n /= 10) {
    digits[length++] = static_cast<char>('0' + n % 10);
  }
  const char head[] = "/proc/";
  int at = 0;
  for (const char c : head) {
    if (c != '\0') path[at++] = c;
  }
  while (length > 0) path[at++] = digits[--length];
  const char tail[] = "/task";
  for (const char c : tail) path[at++] = c;
}

/// Calls `visit(child)` for each child of `pid`, of each of its threads
/// (a thread's children are listed with the thread). False when `pid` is
/// gone.
template <class Visit>
bool for_each_child(pid_t pid, Visit&& visit) {
  char path[48];
  task_folder(path, pid);
  const int tasks = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return false;
  alignas(8) char entries[1024];
  char children[1024];
  for (;;) {
    const ssize_t got = ::getdents64(tasks, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* tid = entry->d_name;
      if (tid[0] < '0' || tid[0] > '9') continue;
      char file[40];
      int length = 0;
      while (tid[length] != '\0' && length < 20) {
        file[length] = tid[length];
        ++length;
      }
      const char tail[] = "/children";
      for (const char c : tail) file[length++] = c;
      const int fd = ::openat(tasks, file, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Space-separated pids; a number may straddle two reads.
      pid_t number = 0;
      bool in_number = false;
      for (;;) {
        const ssize_t read = ::read(fd, children, sizeof children);
        if (read <= 0) break;
        for (ssize_t i = 0; i < read; ++i) {
          const char c = children[i];
          if (c >= '0' && c <= '9') {
            number = number * 10 + (c - '0');
            in_number = true;
          } else if (in_number) {
            visit(number);
            number = 0;
            in_number = false;
          }
        }
      }
      if (in_number) visit(number);
      ::close(fd);
    }
  }
  ::close(tasks);
  return true;
}

/// Walks down from `root` (not counted itself): `act(pid)` is called once
/// for each process found, before its own children are read, and the pid
/// is kept in `found` (up to `capacity`; past it a process is still acted
/// on but not kept, and the walk ends with the pass). Pass after pass,
/// until one finds nothing new. Returns how many were kept.
template <class Act>
std::size_t walk_below(pid_t root, pid_t* found, std::size_t capacity, Act&& act) {
  std::size_t count = 0;
  bool full = false;
  for (int pass = 0; pass < kMaxPasses && !full; ++pass) {
    const std::size_t before = count;
    // Those found in this pass are read in it too: one pass goes all the
    // way down.
    for (std::size_t i = 0; i <= count; ++i) {
      const pid_t parent = i == 0 ? root : found[i - 1];
      for_each_child(parent, [&](pid_t child) {
        for (std::size_t j = 0; j < count; ++j) {
          if (found[j] == child) return;
        }
        act(child);
        if (count < capacity) {
          found[count++] = child;
        } else {
          full = true;
        }
      });
    }
    if (count == before) break;
  }
  return count;
}

}  // namespace support::process_walk
