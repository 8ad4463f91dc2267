#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

/// The limit for a child whose work is heavy (gigabytes read, a file tool
/// over every shape of file): a guard against a hang only. On a core shared
/// with busy loops such a child runs ten and more times as long as on a
/// quiet one, so any bound near a quiet run's time would fail a sound run.
inline constexpr std::chrono::minutes kHeavyChildLimit{30};

/// Runs `fn` in a forked child, so that a call that may hang, or that fills
/// the process environment, cannot harm the test process. Returns what `fn`
/// returned; none when the child did not finish within `limit` (it is then
/// killed) or died.
inline std::optional<std::string> run_in_child(const std::function<std::string()>& fn,
                                               std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    // Whatever `fn` throws ends the child here, never in the test runner,
    // which would go on to run the other tests a second time.
    std::string out;
    try {
      out = fn();
    } catch (...) {
      ::_exit(4);
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  bool finished = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      finished = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

/// For `run_in_child`'s function: limits the process's address space to
/// what it maps now and `room` more, so that an allocation past that fails
/// (std::bad_alloc) as it would where memory ran out. False when the limit
/// could not be set. The sanitizers reserve far more than any such limit
/// leaves: a test using it is skipped under them.
inline bool leave_address_space(std::size_t room) {
  std::size_t mapped = 0;
  if (std::FILE* status = std::fopen("/proc/self/statm", "r")) {
    unsigned long pages = 0;
    if (std::fscanf(status, "%lu", &pages) == 1) mapped = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::fclose(status);
  }
  if (mapped == 0) return false;
  const rlimit tight{mapped + room, mapped + room};
  return ::setrlimit(RLIMIT_AS, &tight) == 0;
}

}  // namespace testing_support
