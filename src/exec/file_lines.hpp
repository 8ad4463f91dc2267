#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <tl/expected.hpp>

// The lines read_file returns, taken from a file read as a stream: every
// line is counted and the whole file checked to be UTF-8, but only the lines
// asked for are kept, so a peek at the head of a file of gigabytes holds a
// few kilobytes. The lines are those of the whole text read at once: a line
// ends at "\n", a "\r" just before it is dropped, and a final "\n" starts no
// empty last line.
namespace runtime {

/// Which lines to keep, and how many bytes of them at most.
struct LineWindow {
  std::size_t offset = 0;             // first line, 0-based
  std::optional<std::size_t> limit;   // how many; none: to the end
  std::size_t max_bytes = 0;          // the most the kept lines may come to
};

struct SelectedLines {
  std::string content;     // the kept lines joined with "\n"
  std::size_t first = 0;   // `offset` capped at `total`
  std::size_t count = 0;   // lines kept
  std::size_t total = 0;   // lines in the whole file
};

struct LineReadError {
  enum class Kind {
    Read,      // the system's read failed, with `code`
    NotUtf8,   // a byte sequence that is not UTF-8, anywhere in the file
    TooLarge,  // the kept lines would pass `max_bytes`; the read stopped there
    LineTooLong,  // one line, `line`, passes `max_bytes` alone
  };
  Kind kind = Kind::Read;
  int code = 0;
  std::size_t line = 0;  // 1-based, for LineTooLong
};

/// The default size of one read.
inline constexpr std::size_t kLineReadBytes = std::size_t{64} << 10;

/// Reads `fd` to its end in reads of `read_bytes`, keeping the lines of
/// `window`.
tl::expected<SelectedLines, LineReadError> read_selected_lines(int fd, const LineWindow& window,
                                                               std::size_t read_bytes = kLineReadBytes);

}  // namespace runtime
