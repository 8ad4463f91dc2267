#include "api/sse.hpp"

#include <string>
#include <utility>

#include "support/utf8.hpp"

namespace api {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

SseBatch SseParser::push(std::string_view chunk) {
  buffer_.append(chunk);
  return drain();
}

SseBatch SseParser::finish() {
  SseBatch batch = drain();
  if (batch.error || head_ == buffer_.size()) return batch;
  const std::string frame = support::utf8_lossy(std::string_view(buffer_).substr(head_));
  buffer_.clear();
  head_ = 0;
  scan_ = 0;
  auto parsed = parse_frame(frame);
  if (!parsed) {
    batch.error = std::move(parsed.error());
  } else if (*parsed) {
    batch.events.push_back(std::move(**parsed));
  }
  return batch;
}

SseBatch SseParser::drain() {
  SseBatch batch;
  while (const auto separator = find_separator()) {
    const auto [start, length] = *separator;
    const std::string frame = support::utf8_lossy(std::string_view(buffer_).substr(head_, start - head_));
    head_ = start + length;
    scan_ = head_;
    auto parsed = parse_frame(frame);
    if (!parsed) {
      batch.error = std::move(parsed.error());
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
  std::string_view rest = support::trim_unicode(frame);
  if (rest.empty()) return std::nullopt;

  std::optional<std::string_view> event_name;
  std::vector<std::string_view> data_lines;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ':') continue;
    if (starts_with(line, "event:")) {
      event_name = support::trim_unicode(line.substr(6));
    } else if (starts_with(line, "data:")) {
      data_lines.push_back(support::trim_start_unicode(line.substr(5)));
    }
  }
  if (event_name == "ping" || data_lines.empty()) return std::nullopt;

  std::string data;
  for (std::size_t i = 0; i < data_lines.size(); ++i) {
    if (i > 0) data += '\n';
    data += data_lines[i];
  }
  if (data == "[DONE]") return std::nullopt;

  auto event = read_stream_event(data);
  if (!event) return tl::make_unexpected(ApiError{ApiError::Json{std::move(event.error().message)}});
  return std::optional<StreamEvent>(std::move(*event));
}

}  // namespace api
