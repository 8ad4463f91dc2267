#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

/// How much of each output stream of a command the tools that run commands
/// (shell, ExecuteCode, REPL, PowerShell, a worker's shell) keep in memory,
/// whatever it prints: half from the start of the stream, half from its end.
inline constexpr std::size_t kMaxToolOutputBytes = std::size_t{1} << 20;

/// What a command may print is not ours to decide, so its output is kept in
/// a fixed amount of memory: the first and the last bytes up to `cap`, with
/// everything between them read, counted and dropped. The start usually
/// says what the command did and the end how it finished.
class HeadTailCapture {
 public:
  /// Keeps at most `cap` bytes: the first half of it from the start of the
  /// stream, the rest from its end.
  explicit HeadTailCapture(std::size_t cap);

  void append(std::string_view data);

  /// Every byte appended so far, kept or not.
  std::uint64_t total() const { return total_; }
  /// Bytes dropped between the head and the tail.
  std::uint64_t omitted() const { return total_ - head_.size() - ring_.size(); }
  /// Bytes held now; never more than the cap.
  std::size_t retained() const { return head_.size() + ring_.size(); }

  /// The start of the stream (all of it while nothing was dropped).
  const std::string& head() const { return head_; }
  /// The end of the stream that followed the head, in order.
  std::string tail() const;
  /// The last `max_bytes` (or fewer) bytes kept, head and tail together.
  std::string last(std::size_t max_bytes) const;
  /// head_tail_text of what is kept.
  std::string text() const;

 private:
  std::size_t head_cap_;
  std::size_t tail_cap_;
  std::string head_;
  // The tail as a ring once it is full: the oldest byte is at `ring_start_`.
  std::string ring_;
  std::size_t ring_start_ = 0;
  std::uint64_t total_ = 0;
};

/// The text of a stream kept as a head and a tail, each decoded with invalid
/// UTF-8 replaced. When bytes were dropped between them, the head is cut
/// back and the tail starts at whole characters, and a line naming the
/// bytes left out stands between them ("[... 123 bytes of output omitted
/// ...]"); otherwise it is the stream's text exactly.
std::string head_tail_text(std::string_view head, std::uint64_t omitted, std::string_view tail);

}  // namespace support
