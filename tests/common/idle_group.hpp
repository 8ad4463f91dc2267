#pragma once
// Idle processes of the machine's other users, in one group of their own,
// ended with the object: one small process (idle_forker) forks them all
// with no exec, off the cores the caller runs on. Started by posix_spawn,
// not by the engine's own start, so a stop of every group the engine
// started leaves them alone. Not forked from the caller: a copy of a large
// program (a test binary under AddressSanitizer above all) costs so much
// more a fork that two thousand of them on a busy machine took minutes.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "poll.hpp"

extern char** environ;

namespace testing_support {

class IdleGroup {
 public:
  /// `forker` is idle_forker's path; `count` processes, none when it is
  /// not positive. `ready()` says whether all of them started.
  IdleGroup(const char* forker, int count) {
    if (count <= 0) {
      ready_ = true;
      return;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      failure_ = "pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const std::string number = std::to_string(count);
    const char* argv[] = {forker, number.c_str(), nullptr};
    const int rc = ::posix_spawn(&pid_, forker, &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      failure_ = std::string("cannot start ") + forker;
      ::close(out[0]);
      return;
    }
    // The forker says "ready" once every child exists, or ends; the bound
    // is only against a machine so starved that nothing would be measured.
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (seen.find("ready") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        failure_ = "the idle processes did not start within 10 minutes";
        break;
      }
      pollfd said{out[0], POLLIN, 0};
      const int polled = ::poll(&said, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) continue;
      char buffer[64];
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failure_ = "the idle processes' forker ended before they all started";
        break;
      }
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    ready_ = failure_.empty();
  }
  IdleGroup(const IdleGroup&) = delete;
  IdleGroup& operator=(const IdleGroup&) = delete;
  ~IdleGroup() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Gone only once init has reaped them, or a count taken next would
    // take them for running ones; the reaping sends no event to wait on.
    poll_until([this] { return ::kill(-pid_, 0) != 0; });
  }

  bool ready() const { return ready_; }
  /// Why not, when not ready.
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace testing_support
