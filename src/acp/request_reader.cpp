#include "acp/request_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.hpp"
#include "support/utf8.hpp"

namespace runtime::acp_server {
namespace {

// How much of an oversized line the diagnostic shows.
constexpr std::size_t kShownPrefixBytes = 120;

// What one line asks of the reader.
enum class LineOutcome { Next, Stop };

}  // namespace

RequestReader::RequestReader(Options options, Deliver deliver, Finished finished) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
  }
  thread_ = std::thread([this, options, deliver = std::move(deliver), finished = std::move(finished)] {
    run(options, deliver, finished);
  });
}

RequestReader::~RequestReader() { stop(); }

void RequestReader::stop() {
  if (wake_write_) {
    const char byte = 1;
    // The pipe holds the byte until the thread sees it; a full pipe already
    // carries a wake-up.
    [[maybe_unused]] const auto n = ::write(wake_write_.get(), &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

void RequestReader::run(Options options, Deliver deliver, Finished finished) {
  std::FILE* diag = options.diagnostics;
  std::string buffer;
  bool discarding = false;  // inside a line that is already over the limit

  const auto handle_line = [&](std::string_view raw) -> LineOutcome {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!support::is_valid_utf8(raw)) {
      fmt::print(diag, "[acp] stdin reader stopped: stream did not contain valid UTF-8\n");
      std::fflush(diag);
      return LineOutcome::Stop;
    }
    const std::string_view line = support::trim_unicode(raw);
    if (line.empty()) return LineOutcome::Next;
    auto request = read_request(line);
    if (!request) {
      fmt::print(diag, "[acp] dropping malformed line ({}): {}\n", request.error().message, line);
      std::fflush(diag);
      return LineOutcome::Next;
    }
    return deliver(std::move(*request)) ? LineOutcome::Next : LineOutcome::Stop;
  };

  const auto report_oversized = [&](std::string_view start) {
    fmt::print(diag, "[acp] dropping malformed line (line longer than {} bytes): {}…\n", options.max_line_bytes,
               support::utf8_prefix(start, kShownPrefixBytes));
    std::fflush(diag);
  };

  std::array<char, 65536> chunk{};
  for (;;) {
    pollfd fds[2] = {{options.fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake_read_ ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fmt::print(diag, "[acp] stdin reader stopped: {}\n", support::os_error_text(errno));
      break;
    }
    if (wake_read_ && (fds[1].revents & POLLIN) != 0) break;
    if (fds[0].revents == 0) continue;

    const ssize_t n = ::read(options.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fmt::print(diag, "[acp] stdin reader stopped: {}\n", support::os_error_text(errno));
      break;
    }
    if (n == 0) {
      // The last line may come without its line end.
      if (!discarding && !buffer.empty()) handle_line(buffer);
      break;
    }

    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    bool stop_now = false;
    while (!data.empty() && !stop_now) {
      const auto newline = data.find('\n');
      const std::string_view piece = data.substr(0, newline);
      if (discarding) {
        if (newline != std::string_view::npos) discarding = false;
      } else if (buffer.size() + piece.size() > options.max_line_bytes) {
        buffer.append(piece.substr(0, kShownPrefixBytes));
        report_oversized(buffer);
        buffer.clear();
        discarding = newline == std::string_view::npos;
      } else {
        buffer.append(piece);
        if (newline != std::string_view::npos) {
          stop_now = handle_line(buffer) == LineOutcome::Stop;
          buffer.clear();
        }
      }
      if (newline == std::string_view::npos) break;
      data.remove_prefix(newline + 1);
    }
    if (stop_now) break;
  }
  finished();
}

}  // namespace runtime::acp_server
