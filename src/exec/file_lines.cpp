#include "exec/file_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "support/utf8.hpp"

namespace runtime {

namespace {

// Bytes in the sequence a lead byte starts; 1 for what starts none (ASCII,
// a continuation byte, a byte no sequence starts with), which the check
// then judges on its own.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Checks a text given in pieces as `support::is_valid_utf8` checks it whole.
// A sequence cut by a piece's end is held until the next piece completes
// it: what comes before its lead byte is then a whole run of sequences, so
// each piece is judged from a boundary of the whole text.
class Utf8Check {
 public:
  bool feed(std::string_view piece) {
    if (held_size_ > 0) {
      std::size_t taken = 0;
      while (held_size_ < held_need_ && taken < piece.size()) held_[held_size_++] = piece[taken++];
      if (held_size_ < held_need_) return true;
      if (!support::is_valid_utf8(std::string_view(held_, held_size_))) return false;
      held_size_ = 0;
      piece.remove_prefix(taken);
    }
    const std::size_t whole = whole_sequences(piece);
    if (!support::is_valid_utf8(piece.substr(0, whole))) return false;
    held_size_ = piece.size() - whole;
    if (held_size_ > 0) {
      std::memcpy(held_, piece.data() + whole, held_size_);
      held_need_ = sequence_length(static_cast<unsigned char>(held_[0]));
    }
    return true;
  }

  /// At the end no sequence may be left unfinished.
  bool finish() const { return held_size_ == 0; }

 private:
  // The length of `piece` up to a multi-byte sequence its end cuts, if any:
  // the last lead byte among its last three bytes starts one that needs
  // more bytes than are left.
  static std::size_t whole_sequences(std::string_view piece) {
    const std::size_t back = std::min<std::size_t>(3, piece.size());
    for (std::size_t k = 1; k <= back; ++k) {
      const auto byte = static_cast<unsigned char>(piece[piece.size() - k]);
      if ((byte & 0xC0) == 0x80) continue;
      return sequence_length(byte) > k ? piece.size() - k : piece.size();
    }
    return piece.size();
  }

  char held_[4] = {};
  std::size_t held_size_ = 0;
  std::size_t held_need_ = 0;
};

// The lines of a text given in pieces, keeping those of a window.
class LineKeeper {
 public:
  explicit LineKeeper(const LineWindow& window)
      : first_(window.offset),
        end_(!window.limit ? std::numeric_limits<std::size_t>::max()
             : *window.limit > std::numeric_limits<std::size_t>::max() - window.offset
                 ? std::numeric_limits<std::size_t>::max()
                 : window.offset + *window.limit),
        max_bytes_(window.max_bytes) {}

  // False once the kept lines pass the bound and the line where they did
  // has been read to its end: error() then says which way they passed it.
  bool feed(std::string_view piece) {
    while (!piece.empty()) {
      const void* found = std::memchr(piece.data(), '\n', piece.size());
      const std::size_t length =
          found ? static_cast<std::size_t>(static_cast<const char*>(found) - piece.data()) : piece.size();
      if (passed_) {
        // Only measured: whether that line alone passes the bound.
        passed_length_ += length;
        if (length > 0) passed_cr_ = piece[length - 1] == '\r';
        passed_ended_ = found != nullptr;
        return !found;
      }
      if (length > 0) in_line_ = true;
      if (keeping()) {
        start_line();
        content_.append(piece.data(), length);
        // A "\r" the line end is about to drop is not counted.
        const std::size_t counted =
            content_.size() - (!content_.empty() && content_.back() == '\r' ? 1 : 0);
        if (counted > max_bytes_) {
          passed_ = true;
          passed_length_ = content_.size() - line_start_;
          passed_cr_ = content_.back() == '\r';
          std::string().swap(content_);
          passed_ended_ = found != nullptr;
          return !found;
        }
      }
      if (!found) return true;
      if (keeping()) {
        start_line();  // an empty line is kept too
        if (content_.size() > line_start_ && content_.back() == '\r') content_.pop_back();
      }
      ++line_;
      in_line_ = false;
      started_ = false;
      piece.remove_prefix(length + 1);
    }
    return true;
  }

  // Why the kept lines passed the bound: one line longer than it on its own
  // (asking for fewer lines cannot help), or the lines together.
  LineReadError error() const {
    // A line's "\r" before its "\n" is dropped, so not counted.
    const std::size_t length = passed_length_ - (passed_ended_ && passed_cr_ ? 1 : 0);
    if (length > max_bytes_) return LineReadError{LineReadError::Kind::LineTooLong, 0, line_ + 1};
    return LineReadError{LineReadError::Kind::TooLarge, 0};
  }

  // The lines once the text has ended: a last line without "\n" is whole
  // as it is, its "\r" kept.
  tl::expected<SelectedLines, LineReadError> finish() {
    if (passed_) return tl::make_unexpected(error());
    if (content_.size() > max_bytes_) {
      // Only by the last line's "\r", kept as the text ends there.
      if (started_ && content_.size() - line_start_ > max_bytes_) {
        return tl::make_unexpected(LineReadError{LineReadError::Kind::LineTooLong, 0, line_ + 1});
      }
      return tl::make_unexpected(LineReadError{LineReadError::Kind::TooLarge, 0});
    }
    SelectedLines out;
    out.total = line_ + (in_line_ ? 1 : 0);
    out.first = std::min(first_, out.total);
    out.count = std::min(end_, out.total) - out.first;
    out.content = std::move(content_);
    return out;
  }

 private:
  bool keeping() const { return line_ >= first_ && line_ < end_; }

  void start_line() {
    if (started_) return;
    if (line_ > first_) content_ += '\n';
    line_start_ = content_.size();
    started_ = true;
  }

  const std::size_t first_;
  const std::size_t end_;
  const std::size_t max_bytes_;
  std::size_t line_ = 0;     // lines ended so far
  bool in_line_ = false;     // bytes of a line not yet ended were seen
  bool started_ = false;     // the current line has its place in `content_`
  std::size_t line_start_ = 0;
  std::string content_;
  bool passed_ = false;            // the kept lines passed the bound
  std::size_t passed_length_ = 0;  // the bytes of the line where they did
  bool passed_cr_ = false;         // that line's last byte so far is "\r"
  bool passed_ended_ = false;      // and its "\n" was read
};

}  // namespace

tl::expected<SelectedLines, LineReadError> read_selected_lines(int fd, const LineWindow& window,
                                                               std::size_t read_bytes) {
  read_bytes = std::max<std::size_t>(read_bytes, 1);
  const auto buffer = std::make_unique_for_overwrite<char[]>(read_bytes);
  Utf8Check utf8;
  LineKeeper lines(window);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), read_bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(LineReadError{LineReadError::Kind::Read, errno});
    }
    if (n == 0) break;
    const std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
    if (!utf8.feed(piece)) return tl::make_unexpected(LineReadError{LineReadError::Kind::NotUtf8, 0});
    if (!lines.feed(piece)) return tl::make_unexpected(lines.error());
  }
  if (!utf8.finish()) return tl::make_unexpected(LineReadError{LineReadError::Kind::NotUtf8, 0});
  return lines.finish();
}

}  // namespace runtime
