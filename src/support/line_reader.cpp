/*
 * Splits a descriptor's bytes into lines with one growing buffer and two offsets into it. Each
 * call first looks for a line in what is already buffered, and only when none is complete does it
 * poll and read another chunk, then look again. An over-long line is reported once, after which
 * its remaining bytes are discarded up to the next newline. End of input and read errors are
 * stored, so buffered lines come out before them.
 */
#include "support/line_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/utf8.hpp"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;

// Milliseconds for poll until `deadline`, rounded up so the wait never ends
// a hair before it; -1 without one.
int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int; a poll cut short by it returns 0 early, and `next` checks
  // the clock and waits again.
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

std::string line_for_diagnostic(std::string_view line) {
  if (line.size() <= kShownLineBytes) return std::string(line);
  std::string out(utf8_prefix(line, kShownLineBytes));
  out += "\u2026";
  return out;
}

LineReader::LineReader(LineReaderOptions options) : options_(options) {}

// Consumes the line before judging it, so a rejected line is not met again; `skip` is 1 for a
// newline and 0 at end of input.
LineResult LineReader::finish_line(std::size_t end, std::size_t skip) {
  std::string_view raw = std::string_view(buffer_).substr(head_, end - head_);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  head_ = end + skip;
  scanned_ = head_;
  if (raw.size() > options_.max_line_bytes) return LineTooLong{std::string(raw.substr(0, kShownLineBytes))};
  if (!is_valid_utf8(raw)) return LineNotUtf8{};
  return Line{std::string(raw)};
}

std::optional<LineResult> LineReader::take_buffered() {
  for (;;) {
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (skipping_) {
      if (newline == std::string::npos) {
        // Nothing of an over-long line is worth keeping.
        buffer_.clear();
        head_ = scanned_ = 0;
        return std::nullopt;
      }
      skipping_ = false;
      head_ = scanned_ = newline + 1;
      continue;
    }
    if (newline != std::string::npos) return finish_line(newline, 1);
    // The next search starts at the bytes still to come, so a long line arriving in pieces is not
    // rescanned.
    scanned_ = buffer_.size();
    // One byte of slack for a "\r" that the coming "\n" would drop.
    const std::size_t pending = buffer_.size() - head_;
    // With a cap of 10, 11 pending bytes still wait and 12 are reported. Subtracting avoids the
    // overflow that adding 1 to a huge cap would cause.
    if (pending > options_.max_line_bytes && pending - options_.max_line_bytes > 1) {
      LineTooLong too_long{buffer_.substr(head_, kShownLineBytes)};
      buffer_.clear();
      head_ = scanned_ = 0;
      skipping_ = true;
      return too_long;
    }
    return std::nullopt;
  }
}

LineResult LineReader::next(std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto line = take_buffered()) return std::move(*line);
    if (final_) {
      // Only a clean end yields the unfinished tail; `finish_line` then moves `head_` to the
      // buffer's end, so the following call returns the stored result.
      if (std::holds_alternative<EndOfInput>(*final_) && !skipping_ && head_ < buffer_.size()) {
        // The last line may come without its line end.
        return finish_line(buffer_.size(), 0);
      }
      return *final_;
    }

    pollfd fds[2] = {{options_.fd, POLLIN, 0}, {options_.stop_fd, POLLIN, 0}};
    const nfds_t count = options_.stop_fd >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      final_ = ReadFailed{errno};
      continue;
    }
    if (count == 2 && fds[1].revents != 0) return ReadStopped{};
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) return ReadTimedOut{};
      continue;
    }
    // Hang-up and error flags also pass this test, leaving `read` to tell which it is.
    if (fds[0].revents == 0) continue;

    // Bytes handed out are dropped once per read, not once per line.
    if (head_ > 0) {
      buffer_.erase(0, head_);
      // Cannot wrap, since `scanned_` is never below `head_`.
      scanned_ -= head_;
      head_ = 0;
    }
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    const ssize_t n = ::read(options_.fd, buffer_.data() + old_size, kReadChunk);
    buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      final_ = ReadFailed{errno};
    } else if (n == 0) {
      final_ = EndOfInput{};
    }
  }
}

}  // namespace support
