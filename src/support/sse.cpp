#include "support/sse.hpp"

#include <array>

#include "support/utf8.hpp"

namespace support {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The trims below take the common ASCII case byte by byte and hand anything
// else to the Unicode trims. ASCII bytes always decode as characters of
// their own, even next to ill-formed bytes, so the result is the same as
// trimming the whole text the Unicode way, which decodes every character of
// a frame just to find its last one.
bool is_ascii_whitespace(unsigned char c) {
  static const auto table = [] {
    std::array<bool, 128> out{};
    for (char32_t c = 0; c < 128; ++c) out[c] = is_unicode_whitespace(c);
    return out;
  }();
  return table[c];
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return trim_start_unicode(text.substr(i));
    if (!is_ascii_whitespace(c)) break;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t n = text.size();
  for (; n > 0; --n) {
    const auto c = static_cast<unsigned char>(text[n - 1]);
    if (c >= 0x80) return trim_end_unicode(text.substr(0, n));
    if (!is_ascii_whitespace(c)) break;
  }
  return text.substr(0, n);
}

}  // namespace

SseFieldViews read_sse_field_views(std::string_view frame, std::string& joined) {
  SseFieldViews fields;
  bool joining = false;
  std::string_view rest = trim_end(trim_start(frame));
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    if (starts_with(line, "event:")) {
      fields.event = trim_end(trim_start(line.substr(6)));
    } else if (starts_with(line, "data:")) {
      const std::string_view value = trim_start(line.substr(5));
      if (!fields.data) {
        fields.data = value;
        continue;
      }
      // A second data line: the value is joined, and no longer a view.
      if (!joining) {
        joined.assign(*fields.data);
        joining = true;
      }
      joined += '\n';
      joined += value;
    }
  }
  if (joining) fields.data = std::string_view(joined);
  return fields;
}

SseFields read_sse_fields(std::string_view frame) {
  std::string joined;
  const SseFieldViews views = read_sse_field_views(frame, joined);
  SseFields fields;
  if (views.event) fields.event = std::string(*views.event);
  if (views.data) fields.data = std::string(*views.data);
  return fields;
}

void SseDecoder::push(std::string_view chunk) {
  // Frames already handed out are dropped once per push, not once per
  // frame: a chunk holding thousands of small frames would otherwise move
  // the rest of the buffer each time.
  if (head_ > 0) {
    buffer_.erase(0, head_);
    scan_ -= head_;
    head_ = 0;
  }
  buffer_.append(chunk);
}

std::string_view SseDecoder::checked(std::string_view raw) {
  if (is_valid_utf8(raw)) return raw;
  lossy_ = utf8_lossy(raw);
  return lossy_;
}

std::optional<std::string_view> SseDecoder::next_frame() {
  const auto separator = find_separator();
  if (!separator) return std::nullopt;
  const auto [start, length] = *separator;
  const std::string_view raw = std::string_view(buffer_).substr(head_, start - head_);
  head_ = start + length;
  scan_ = head_;
  return checked(raw);
}

std::optional<std::string_view> SseDecoder::take_rest() {
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = scan_ = 0;
    return std::nullopt;
  }
  rest_ = buffer_.substr(head_);
  buffer_.clear();
  head_ = scan_ = 0;
  return checked(rest_);
}

// Resumes where the last search stopped, so a large frame arriving in tiny
// chunks is scanned once rather than once per chunk.
std::optional<std::pair<std::size_t, std::size_t>> SseDecoder::find_separator() {
  std::size_t i = scan_;
  for (;;) {
    i = buffer_.find('\n', i);
    if (i == std::string::npos) {
      scan_ = buffer_.size();
      return std::nullopt;
    }
    if (i + 1 >= buffer_.size()) break;
    if (buffer_[i + 1] == '\n') return std::pair{i, std::size_t{2}};
    if (i > head_ && buffer_[i - 1] == '\r' && buffer_[i + 1] == '\r') {
      if (i + 2 >= buffer_.size()) break;
      if (buffer_[i + 2] == '\n') return std::pair{i - 1, std::size_t{4}};
    }
    ++i;
  }
  // The LF at `i` may still start or finish a separator once more bytes come.
  scan_ = i;
  return std::nullopt;
}

}  // namespace support
