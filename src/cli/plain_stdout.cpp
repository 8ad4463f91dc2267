#include "cli/plain_stdout.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace tarvik {

namespace {

struct Sink {
  int fd;
  EscapeStripper stripper;
};

ssize_t write_stripped(void* cookie, const char* data, std::size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  // Fed in pieces (the stripper follows a sequence across them), so a line
  // of megabytes (a JSON result carrying a tool's answer) costs a piece's
  // copy, not its own.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::string text = sink->stripper.feed(std::string_view(data + at, std::min(kPiece, size - at)));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(sink->fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::size_t>(n);
    }
  }
  // The caller's bytes are taken whole: the dropped ones count as written.
  return static_cast<ssize_t>(size);
}

int close_sink(void* cookie) {
  delete static_cast<Sink*>(cookie);
  return 0;
}

}  // namespace

std::FILE* open_escape_free_stream(int fd) {
  auto sink = std::make_unique<Sink>(Sink{fd, {}});
  cookie_io_functions_t functions{};
  functions.write = write_stripped;
  functions.close = close_sink;
  std::FILE* stream = ::fopencookie(sink.get(), "w", functions);
  if (stream == nullptr) return nullptr;
  sink.release();
  return stream;
}

void strip_escapes_from_piped_stdout() {
  if (::isatty(STDOUT_FILENO) != 0) return;
  std::FILE* plain = open_escape_free_stream(STDOUT_FILENO);
  if (plain == nullptr) return;
  std::fflush(stdout);
  // glibc lets `stdout` be assigned; every writer that names it, here and in
  // the components, then writes through the filter. The old stream stays
  // open (its descriptor is the one the filter writes to).
  stdout = plain;
}

}  // namespace tarvik
