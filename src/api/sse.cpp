#include "api/sse.hpp"

#include <array>
#include <string>
#include <utility>

#include "support/utf8.hpp"

namespace api {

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
    for (char32_t c = 0; c < 128; ++c) out[c] = support::is_unicode_whitespace(c);
    return out;
  }();
  return table[c];
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return support::trim_start_unicode(text.substr(i));
    if (!is_ascii_whitespace(c)) break;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t n = text.size();
  for (; n > 0; --n) {
    const auto c = static_cast<unsigned char>(text[n - 1]);
    if (c >= 0x80) return support::trim_end_unicode(text.substr(0, n));
    if (!is_ascii_whitespace(c)) break;
  }
  return text.substr(0, n);
}

}  // namespace

SseBatch SseParser::push(std::string_view chunk) {
  buffer_.append(chunk);
  // Both separators end in LF, so a chunk without one completes no frame;
  // only frames left behind by a failed frame may still be waiting.
  if (!frames_left_ && chunk.find('\n') == std::string_view::npos) return {};
  return drain();
}

SseBatch SseParser::finish() {
  SseBatch batch = drain();
  if (batch.error || head_ == buffer_.size()) return batch;
  const std::string_view raw = std::string_view(buffer_).substr(head_);
  std::string lossy;
  if (!support::is_valid_utf8(raw)) lossy = support::utf8_lossy(raw);
  auto parsed = parse_frame(lossy.empty() ? raw : std::string_view(lossy));
  buffer_.clear();
  head_ = 0;
  scan_ = 0;
  if (!parsed) {
    batch.error = std::move(parsed.error());
  } else if (*parsed) {
    batch.events.push_back(std::move(**parsed));
  }
  return batch;
}

SseBatch SseParser::drain() {
  SseBatch batch;
  frames_left_ = false;
  while (const auto separator = find_separator()) {
    const auto [start, length] = *separator;
    // Read in place unless invalid bytes must be replaced first; nothing
    // changes the buffer before the next separator is looked for.
    const std::string_view raw = std::string_view(buffer_).substr(head_, start - head_);
    std::string lossy;
    if (!support::is_valid_utf8(raw)) lossy = support::utf8_lossy(raw);
    head_ = start + length;
    scan_ = head_;
    auto parsed = parse_frame(lossy.empty() ? raw : std::string_view(lossy));
    if (!parsed) {
      batch.error = std::move(parsed.error());
      frames_left_ = true;
      break;
    }
    if (*parsed) batch.events.push_back(std::move(**parsed));
  }
  // Cut once per call, not once per frame: a chunk holding thousands of
  // small frames would otherwise move the rest of the buffer each time.
  buffer_.erase(0, head_);
  scan_ -= head_;
  head_ = 0;
  return batch;
}

// Resumes where the last search stopped, so a large frame arriving in tiny
// chunks is scanned once rather than once per chunk.
std::optional<std::pair<std::size_t, std::size_t>> SseParser::find_separator() {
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

tl::expected<std::optional<StreamEvent>, ApiError> parse_frame(std::string_view frame) {
  std::string_view rest = trim_end(trim_start(frame));
  if (rest.empty()) return std::nullopt;

  std::optional<std::string_view> event_name;
  // A frame nearly always has one data line, read where it lies; only a
  // second one makes the joined copy.
  std::size_t data_lines = 0;
  std::string_view data;
  std::string joined;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    if (starts_with(line, "event:")) {
      event_name = trim_end(trim_start(line.substr(6)));
    } else if (starts_with(line, "data:")) {
      const std::string_view value = trim_start(line.substr(5));
      if (data_lines == 0) {
        data = value;
      } else {
        if (data_lines == 1) joined.assign(data);
        joined += '\n';
        joined += value;
        data = joined;
      }
      ++data_lines;
    }
  }
  if (event_name == "ping" || data_lines == 0) return std::nullopt;
  if (data == "[DONE]") return std::nullopt;

  auto event = read_stream_event(data);
  if (!event) return tl::make_unexpected(ApiError{ApiError::Json{std::move(event.error().message)}});
  return std::optional<StreamEvent>(std::move(*event));
}

}  // namespace api
