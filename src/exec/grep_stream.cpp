#include "exec/grep_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "support/utf8.hpp"

// Lines are searched in blocks: whatever the buffer holds up to its last
// line end, each line tested on its own as before, so a block's answer is
// the whole text's. A line with no end within kGrepLineBytes (the buffer)
// is searched window by window, each window reaching a chunk back into the
// one before, so a match within such a line is found when it spans at most
// a chunk; the line is reported as its first kGrepLineBytes and a note of
// its length. Context lines before a block are kept as copies, only as many
// as a report may still need.
//
// Counting searches the text itself, and a match may cross line ends. A
// match is taken once the text held reaches kGrepLineBytes past its start
// (or the file's end), so every match that long or shorter is the whole
// text's; one reaching further is counted as the match found within that
// reach. The buffer holds twice that, so moving what is kept to its front
// copies each byte about once.
namespace runtime {

namespace {

constexpr std::size_t kFirstBuffer = std::size_t{64} << 10;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t utf8_length_at(const char* p, std::size_t left) {
  const auto c = static_cast<unsigned char>(*p);
  const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(len, left);
}

// How many bytes `text` takes written as a JSON string, quotes left out.
std::size_t escaped_size(std::string_view text) {
  std::size_t n = text.size();
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      n += 1;
    } else if (c < 0x20) {
      n += 5;
    }
  }
  return n;
}

std::size_t lines_in(std::string_view text) {
  const auto ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return ends + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

}  // namespace

GrepVerdict GrepFileReader::search(int fd, std::uint64_t size, const TextMatcher& matcher,
                                   const GrepFileRequest& request, GrepFileFound& found) {
  fd_ = fd;
  size_ = size;
  base_ = 0;
  end_ = 0;
  checked_ = 0;
  read_ = 0;
  eof_ = false;
  failed_ = false;
  matcher_ = &matcher;
  request_ = &request;
  found_ = &found;
  verdict_ = GrepVerdict::searched;
  done_ = false;
  line_index_ = 0;
  held_.clear();
  held_first_ = 0;
  held_bytes_ = 0;
  pending_.clear();
  long_text_.clear();
  own_held_.store(0, std::memory_order_relaxed);
  reported_bytes_ = 0;
  held_total_ = request.held != nullptr ? request.held : &own_held_;
  if (request.count) {
    search_count();
  } else {
    search_lines();
  }
  held_total_->fetch_sub(held_bytes_, std::memory_order_relaxed);
  held_.clear();
  held_bytes_ = 0;
  if (failed_) {
    // Its reports go: a file that is not text was never searched.
    held_total_->fetch_sub(reported_bytes_, std::memory_order_relaxed);
    return GrepVerdict::skipped;
  }
  return verdict_;
}

// Moves what is held from `keep_from` on to the front and reads on, as much
// as `capacity` leaves room for; checks what was read is UTF-8 up to a
// character still being read. False, with failed_ set, when the read fails
// or the text is not UTF-8.
bool GrepFileReader::fill(std::uint64_t keep_from, std::size_t capacity) {
  // A character still being read is kept whatever the caller is done with.
  const std::size_t keep = std::min(at(keep_from), checked_);
  if (keep > 0) {
    std::memmove(buf_.get(), buf_.get() + keep, end_ - keep);
    base_ += keep;
    end_ -= keep;
    checked_ -= keep;
  }
  if (eof_) return true;
  if (end_ == cap_ && cap_ < capacity) {
    const std::uint64_t whole = size_ - std::min(size_, read_) + end_ + 1;
    const std::size_t wanted = std::min<std::uint64_t>(capacity, std::max<std::uint64_t>({cap_ * 2, kFirstBuffer, whole}));
    auto bigger = std::make_unique_for_overwrite<char[]>(wanted);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ = wanted;
  }
  const std::size_t room = std::min(cap_, capacity) - std::min(end_, std::min(cap_, capacity));
  if (room == 0) return true;
  ssize_t n = 0;
  do {
    n = ::read(fd_, buf_.get() + end_, room);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    failed_ = true;
    return false;
  }
  end_ += static_cast<std::size_t>(n);
  read_ += static_cast<std::uint64_t>(n);
  // Asked for more than the file holds and got all of it: that was the end,
  // and the read that would say so can be saved (one system call per file
  // is a good part of the cost of a search of many small files).
  if (n == 0 || (static_cast<std::size_t>(n) < room && read_ == size_)) eof_ = true;

  // A character whose last bytes are still to be read is checked with them.
  std::size_t whole_to = end_;
  if (!eof_) {
    for (std::size_t back = 1; back <= 3 && back <= end_ - checked_; ++back) {
      const auto c = static_cast<unsigned char>(buf_[end_ - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > back) whole_to = end_ - back;
      break;
    }
  }
  if (!support::is_valid_utf8(std::string_view(buf_.get() + checked_, whole_to - checked_))) {
    failed_ = true;
    return false;
  }
  checked_ = whole_to;
  return true;
}

// The start of the last whole character before `before`, so that at least
// one character of what is held lies past it.
std::size_t GrepFileReader::last_char_start(std::size_t before) const {
  if (before == 0) return 0;
  std::size_t i = before - 1;
  while (i > 0 && is_continuation(buf_[i])) --i;
  return i;
}

void GrepFileReader::search_lines() {
  // Room for a line of bounds_.line bytes and its "\r\n".
  const std::size_t capacity = bounds_.line + 2;
  std::uint64_t begin = 0;  // where the line not yet searched starts
  if (!fill(0, capacity)) return;
  for (;;) {
    if (verdict_ != GrepVerdict::searched) return;
    const std::size_t b = at(begin);
    if (done_) {
      if (eof_) return;
      begin = base_ + end_;
    } else if (const void* nl = ::memrchr(buf_.get() + b, '\n', end_ - b)) {
      const std::size_t stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
      lines_of_block(b, stop, eof_ && stop == end_);
      begin = base_ + stop;
      if (eof_ && stop == end_) return;
      continue;  // what follows may be the file's last line, with no end
    } else if (end_ - b > bounds_.line) {
      begin = long_line(begin);
      if (failed_) return;
      if (eof_ && at(begin) >= end_) {
        lines_of_block(end_, end_, true);
        return;
      }
      continue;
    } else if (eof_) {
      lines_of_block(b, end_, true);
      return;
    }
    if (!fill(begin, capacity)) return;
  }
}

// Searches the line that starts at `begin` and holds no line end within
// the buffer, reading on to its end; reports it as its first bounds_.line
// bytes. Returns where the next line starts.
std::uint64_t GrepFileReader::long_line(std::uint64_t begin) {
  const std::size_t capacity = bounds_.line + 2;
  const bool content = request_->content;
  if (content) {
    long_text_.assign(support::utf8_prefix(std::string_view(buf_.get() + at(begin), end_ - at(begin)), bounds_.line));
  }
  bool matched = false;
  std::uint64_t context = begin;  // what "^" and "\b" see before the window
  std::uint64_t from = begin;     // the window's start
  for (;;) {
    const std::size_t c = at(context);
    const std::size_t f = at(from);
    const void* nl = ::memchr(buf_.get() + f, '\n', end_ - f);
    if (nl != nullptr || eof_) {
      const std::size_t line_end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.get()) : end_;
      std::size_t content_end = line_end;
      if (nl && line_end > c && buf_[line_end - 1] == '\r') --content_end;
      if (!matched) {
        const std::string_view held(buf_.get() + c, content_end - c);
        matched = matcher_->matches_in(held, std::min(f, content_end) - c, content_end - c);
      }
      const std::uint64_t length = base_ + content_end - begin;
      if (content) {
        long_text_ += "… [line cut: ";
        char digits[24];
        const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, length);
        long_text_.append(digits, stop);
        long_text_ += " bytes]";
      }
      hits_.clear();
      if (matched) hits_.push_back(0);
      if (content) {
        take_lines({long_text_}, hits_, false);
      } else if (matched) {
        found_->matched = true;
        done_ = true;
      }
      ++line_index_;
      return base_ + line_end + (nl ? 1 : 0);
    }
    // No end yet: search what is held but its last character, which is
    // what "$" and "\b" see after the window; the next window starts a
    // chunk before this one's end.
    if (!matched) {
      const std::size_t w_end = last_char_start(checked_);
      if (w_end > f) {
        matched = matcher_->matches_in(std::string_view(buf_.get() + c, end_ - c), f - c, w_end - c);
      }
      std::size_t next = w_end > f + bounds_.chunk ? w_end - bounds_.chunk : f;
      while (next > f && is_continuation(buf_[next])) --next;
      if (next > f) {
        from = base_ + next;
        context = base_ + next - 1;
      }
    }
    if (matched) from = context = base_ + end_;
    if (!fill(context, capacity)) return begin;
  }
}

void GrepFileReader::lines_of_block(std::size_t begin, std::size_t end, bool last) {
  const std::string_view text(buf_.get() + begin, end - begin);
  if (!request_->content) {
    hits_.clear();
    matcher_->matching_lines(text, hits_, 1);
    if (!hits_.empty()) {
      found_->matched = true;
      done_ = true;
    }
    return;
  }
  hits_.clear();
  matcher_->matching_lines(text, hits_);
  if (hits_.empty() && pending_.empty() && request_->before == 0) {
    line_index_ += lines_in(text);
    return;
  }
  const std::vector<std::string_view> lines = split_text_lines(text);
  take_lines(lines, hits_, last);
  line_index_ += lines.size();
}

// The next lines of the file (from line_index_ on) and which of them match:
// reports every window whose last line is among them (all, after the last
// lines of the file), then keeps what later windows may still report.
void GrepFileReader::take_lines(const std::vector<std::string_view>& lines, const std::vector<std::size_t>& hits,
                                bool last) {
  const std::uint64_t base = line_index_;
  const std::uint64_t next = base + lines.size();
  const std::size_t before = request_->before;
  const std::size_t after = request_->after;
  if (!hits.empty()) found_->matched = true;
  for (const std::size_t h : hits) pending_.push_back(base + h);
  while (!pending_.empty() && !done_ && verdict_ == GrepVerdict::searched) {
    const std::uint64_t hit = pending_.front();
    const std::uint64_t window_end = after >= next - hit ? next - 1 : hit + after;
    if (window_end < hit + after && !last) break;
    pending_.pop_front();
    for (std::uint64_t k = hit > before ? hit - before : 0; k <= window_end; ++k) {
      if (k < base && k < held_first_) {
        // Dropped to keep what is held within its bound: the report alone
        // would pass it.
        verdict_ = GrepVerdict::too_much;
        return;
      }
      report(k, k < base ? std::string_view(held_[k - held_first_]) : lines[k - base]);
      if (done_ || verdict_ != GrepVerdict::searched) return;
    }
  }
  if (done_ || last) return;
  std::uint64_t keep_from = next > before ? next - before : 0;
  if (!pending_.empty()) keep_from = std::min(keep_from, pending_.front() > before ? pending_.front() - before : 0);
  while (!held_.empty() && held_first_ < keep_from) drop_held();
  if (held_.empty()) held_first_ = std::max(keep_from, base);
  for (std::uint64_t k = std::max(keep_from, base); k < next; ++k) hold(lines[k - base]);
}

// Keeps a line a later report may need. Past the search's bound the oldest
// go first: a report that needs one of them would pass the bound itself.
void GrepFileReader::hold(std::string_view text) {
  held_.emplace_back(text);
  const std::size_t size = escaped_size(text);
  held_bytes_ += size;
  std::size_t total = held_total_->fetch_add(size, std::memory_order_relaxed) + size;
  while (total > bounds_.held && !held_.empty()) total = drop_held();
}

std::size_t GrepFileReader::drop_held() {
  const std::size_t size = escaped_size(held_.front());
  held_bytes_ -= size;
  held_.pop_front();
  ++held_first_;
  return held_total_->fetch_sub(size, std::memory_order_relaxed) - size;
}

void GrepFileReader::report(std::uint64_t index, std::string_view text) {
  std::string& out = found_->lines;
  const std::size_t start = out.size();
  if (found_->line_count++ > 0) out += '\n';
  out.append(request_->prefix);
  out += ':';
  if (request_->line_numbers) {
    char digits[24];
    const auto [stop, ec] = std::to_chars(digits, digits + sizeof digits, index + 1);
    out.append(digits, stop);
    out += ':';
  }
  out.append(text);
  const std::size_t sent = escaped_size(std::string_view(out).substr(start));
  reported_bytes_ += sent;
  if (held_total_->fetch_add(sent, std::memory_order_relaxed) + sent > bounds_.held) verdict_ = GrepVerdict::too_much;
  if (found_->line_count >= request_->max_lines) done_ = true;
}

void GrepFileReader::search_count() {
  // The reach a match is taken within, and as much again to move forward.
  const std::size_t reach = bounds_.line;
  const std::size_t capacity = 2 * reach + 2;
  // A literal match is whole wherever it is found.
  const bool literal = matcher_->literal() && matcher_->literal()->size() <= reach;
  std::uint64_t pos = 0;
  std::optional<std::uint64_t> last_end;
  std::uint64_t count = 0;
  if (!fill(0, capacity)) return;
  for (;;) {
    const std::size_t p = at(pos);
    if (p > end_) break;  // past an empty match at the very end
    // Short of the end, the last character held is left for "$" and "\b".
    std::size_t stop = eof_ ? end_ : last_char_start(checked_);
    stop = std::max(stop, p);
    const std::string_view held(buf_.get(), end_);
    const auto found = matcher_->find_in(held, p, stop);
    if (found && (eof_ || literal || stop - found->first >= reach)) {
      const auto [s, e] = *found;
      const std::uint64_t at_end = base_ + e;
      if (s == e) {
        pos = e < end_ ? at_end + utf8_length_at(buf_.get() + e, end_ - e) : at_end + 1;
        if (last_end == at_end) continue;
      } else {
        pos = at_end;
      }
      last_end = at_end;
      ++count;
      continue;
    }
    if (eof_) break;
    // No match here that is known whole: where only a longer match than
    // the reach could start, nothing more is looked for.
    std::size_t next = p;
    if (literal && !found) {
      const std::size_t size = matcher_->literal()->size();
      next = std::max(p, stop + 1 > size ? stop + 1 - size : 0);
    } else if (stop - p > reach) {
      next = stop - reach;
    }
    while (next > p && is_continuation(buf_[next])) --next;
    pos = base_ + next;
    if (!fill(pos > 0 ? pos - 1 : 0, capacity)) return;
  }
  found_->count = count;
  found_->matched = count > 0;
}

}  // namespace runtime
