#include "support/input_lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/os_error.hpp"

namespace support {
namespace {

constexpr std::size_t kBlock = 64 * 1024;
// How often a wait for input looks at its cancel.
constexpr int kCancelPollMs = 100;

IoError read_error(int code) { return IoError{"read from standard input: " + os_error_text(code), code}; }

IoError cancelled() { return IoError{"read from standard input: interrupted", EINTR}; }

// Waits until `fd` can be read; false when `cancel` answered true first.
tl::expected<bool, IoError> wait_readable(int fd, const std::function<bool()>& cancel) {
  // poll() skips a negative descriptor instead of failing on it.
  if (fd < 0) return tl::make_unexpected(read_error(EBADF));
  for (;;) {
    if (cancel && cancel()) return false;
    struct pollfd p {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, cancel ? kCancelPollMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(read_error(errno));
    }
    if (ready > 0) return true;
  }
}

}  // namespace

tl::expected<std::optional<std::string>, IoError> InputBuffer::read_line(const std::function<bool()>& cancel) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t scanned = 0;
  for (;;) {
    if (const auto end = held_.find('\n', scanned); end != std::string::npos) {
      std::string line = held_.substr(0, end + 1);
      held_.erase(0, end + 1);
      return line;
    }
    scanned = held_.size();
    if (ended_) {
      if (held_.empty()) return std::nullopt;
      return std::exchange(held_, {});
    }
    auto readable = wait_readable(fd_, cancel);
    if (!readable) return tl::make_unexpected(readable.error());
    if (!*readable) return tl::make_unexpected(cancelled());
    char block[kBlock];
    const ssize_t n = ::read(fd_, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::make_unexpected(read_error(errno));
    }
    // A terminal's end of input (Ctrl+D) is not the end for good: the next
    // reader may still get input, so only a pipe or file stays ended.
    if (n == 0) {
      if (!isatty(fd_)) ended_ = true;
      if (held_.empty()) return std::nullopt;
      return std::exchange(held_, {});
    }
    held_.append(block, static_cast<std::size_t>(n));
  }
}

std::string InputBuffer::take_held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(held_, {});
}

InputBuffer& stdin_input() {
  static InputBuffer buffer(STDIN_FILENO);
  return buffer;
}

tl::expected<std::optional<std::string>, IoError> read_input_line(int fd, const std::function<bool()>& cancel) {
  if (fd == STDIN_FILENO) return stdin_input().read_line(cancel);
  std::string line;
  for (;;) {
    auto readable = wait_readable(fd, cancel);
    if (!readable) return tl::make_unexpected(readable.error());
    if (!*readable) return tl::make_unexpected(cancelled());
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::make_unexpected(read_error(errno));
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    line.push_back(c);
    if (c == '\n') return line;
  }
}

}  // namespace support
