#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Lines of a byte stream, read the way every protocol front end reads its
// peer: a line ends at "\n" (a "\r" before it is dropped), the last line
// may come without one, no line is held past a byte cap, and every line is
// checked to be UTF-8. Waiting can be cut short by a stop descriptor or a
// deadline, so a silent peer never holds a thread for ever.
namespace support {

/// The bound every protocol front end puts on one input line.
inline constexpr std::size_t kMaxProtocolLineBytes = std::size_t{16} << 20;

/// How much of a bad line a diagnostic shows.
inline constexpr std::size_t kShownLineBytes = 200;

/// `line` for a diagnostic: whole when it has at most `kShownLineBytes`
/// bytes, else its longest UTF-8 prefix within them followed by "…".
std::string line_for_diagnostic(std::string_view line);

struct LineReaderOptions {
  int fd = 0;
  std::size_t max_line_bytes = kMaxProtocolLineBytes;
  /// Readable (or closed at the other end) means stop waiting; -1: none.
  int stop_fd = -1;
};

/// One line, without its line end.
struct Line {
  std::string text;
};
/// A line longer than the cap. `start` holds its first bytes (at least
/// `kShownLineBytes` of them when it has that many); the rest of it is
/// skipped, and the next call reads the line after it.
struct LineTooLong {
  std::string start;
};
/// A line that is not UTF-8. Reading may go on, but the stream can no
/// longer be trusted to be text.
struct LineNotUtf8 {};
struct EndOfInput {};
/// The stop descriptor became readable.
struct ReadStopped {};
/// The deadline passed before a whole line came; what arrived of the line
/// is kept for the next call.
struct ReadTimedOut {};
/// Reading failed; `code` is the system's error number.
struct ReadFailed {
  int code = 0;
};

using LineResult = std::variant<Line, LineTooLong, LineNotUtf8, EndOfInput, ReadStopped, ReadTimedOut, ReadFailed>;

/// Reads lines from a descriptor it does not own. One reader per stream,
/// used by one thread at a time.
class LineReader {
 public:
  explicit LineReader(LineReaderOptions options);

  /// The next line, or why there is none. Lines already received are handed
  /// out before the stop descriptor or the deadline is looked at. After
  /// `EndOfInput` or `ReadFailed` every further call returns the same.
  LineResult next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  // A complete line waiting in the buffer, if any.
  std::optional<LineResult> take_buffered();
  LineResult finish_line(std::size_t end, std::size_t skip);

  LineReaderOptions options_;
  std::string buffer_;
  std::size_t head_ = 0;     // start of the first byte not handed out
  std::size_t scanned_ = 0;  // bytes from head_ on known to hold no "\n"
  bool skipping_ = false;    // inside a line already reported too long
  std::optional<LineResult> final_;  // end of input or a read failure, once met
};

}  // namespace support
