/*
 * Splits a stream into a head, which stops growing once full, and a tail ring whose oldest bytes
 * are overwritten. Appending fills the head first, so head followed by the unrolled ring is in
 * stream order. Rendering trims the edges to whole characters only when bytes were dropped between
 * them.
 */
#include "support/output_capture.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace support {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of `text` without a character its last bytes only begin.
std::size_t whole_characters(std::string_view text) {
  // Looks back for the last byte that starts a character: a text ending in E2 82 finds E2 at back
  // 2, which needs 3 bytes, so both are cut.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

}  // namespace

// An odd cap gives the tail the extra byte: 5 splits into 2 and 3.
HeadTailCapture::HeadTailCapture(std::size_t cap) : head_cap_(cap / 2), tail_cap_(cap - cap / 2) {}

void HeadTailCapture::append(std::string_view data) {
  total_ += data.size();
  if (head_.size() < head_cap_) {
    const std::size_t take = std::min(data.size(), head_cap_ - head_.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  if (data.empty() || tail_cap_ == 0) return;
  // Only the last `tail_cap_` bytes of this piece can survive it.
  if (data.size() >= tail_cap_) {
    ring_.assign(data.substr(data.size() - tail_cap_));
    ring_start_ = 0;
    return;
  }
  if (ring_.size() < tail_cap_) {
    const std::size_t take = std::min(data.size(), tail_cap_ - ring_.size());
    ring_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  // Full: overwrite the oldest bytes, wrapping at the end of the ring.
  while (!data.empty()) {
    const std::size_t take = std::min(data.size(), tail_cap_ - ring_start_);
    ring_.replace(ring_start_, take, data.substr(0, take));
    data.remove_prefix(take);
    // With a tail cap of 4, a full ring abcd given ef becomes efcd with the start at 2, so tail()
    // reads cdef.
    ring_start_ = (ring_start_ + take) % tail_cap_;
  }
}

std::string HeadTailCapture::tail() const {
  std::string out;
  out.reserve(ring_.size());
  out.append(ring_, ring_start_, std::string::npos);
  out.append(ring_, 0, ring_start_);
  return out;
}

}  // namespace support

namespace support {

std::string HeadTailCapture::last(std::size_t max_bytes) const {
  std::string end = tail();
  if (end.size() >= max_bytes) return end.substr(end.size() - max_bytes);
  // The tail is shorter than max_bytes here, so the subtraction cannot wrap.
  const std::size_t from_head = std::min(head_.size(), max_bytes - end.size());
  return head_.substr(head_.size() - from_head) + end;
}

std::string HeadTailCapture::text() const { return head_tail_text(head_, omitted(), tail()); }

std::string head_tail_text(std::string_view head, std::uint64_t omitted, std::string_view tail) {
  if (omitted == 0) {
    // Joined before decoding, since a character may straddle the end of the head and the start of
    // the tail.
    std::string whole(head);
    whole.append(tail);
    return utf8_lossy(whole);
  }
  // A cut through a character would show as a replacement character that
  // the command never printed.
  const std::size_t head_kept = whole_characters(head);
  // A UTF-8 character has at most three continuation bytes, so the skip stops there even in binary
  // output.
  std::size_t tail_skip = 0;
  while (tail_skip < 3 && tail_skip < tail.size() && is_continuation(tail[tail_skip])) ++tail_skip;
  // Bytes trimmed at either edge count as omitted too.
  omitted += (head.size() - head_kept) + tail_skip;
  return fmt::format("{}\n[... {} bytes of output omitted ...]\n{}", utf8_lossy(head.substr(0, head_kept)), omitted,
                     utf8_lossy(tail.substr(tail_skip)));
}

}  // namespace support
