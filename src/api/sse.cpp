#include "api/sse.hpp"

#include <string>
#include <utility>

namespace api {

SseBatch SseParser::push(std::string_view chunk) {
  decoder_.push(chunk);
  // Both separators end in LF, so a chunk without one completes no frame;
  // only frames left behind by a failed frame may still be waiting.
  if (!frames_left_ && chunk.find('\n') == std::string_view::npos) return {};
  return drain();
}

SseBatch SseParser::finish() {
  SseBatch batch = drain();
  if (batch.error) return batch;
  const auto rest = decoder_.take_rest();
  if (!rest) return batch;
  auto parsed = parse_frame(*rest);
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
  while (const auto frame = decoder_.next_frame()) {
    auto parsed = parse_frame(*frame);
    if (!parsed) {
      batch.error = std::move(parsed.error());
      frames_left_ = true;
      break;
    }
    if (*parsed) batch.events.push_back(std::move(**parsed));
  }
  return batch;
}

tl::expected<std::optional<StreamEvent>, ApiError> parse_frame(std::string_view frame) {
  // The data is read where it lies in the frame: an event can carry a tool's
  // whole input.
  std::string joined;
  const support::SseFieldViews fields = support::read_sse_field_views(frame, joined);
  if (fields.event == "ping" || !fields.data || *fields.data == "[DONE]") return std::nullopt;
  auto event = read_stream_event(*fields.data);
  if (!event) return tl::make_unexpected(ApiError{ApiError::Json{std::move(event.error().message)}});
  return std::optional<StreamEvent>(std::move(*event));
}

}  // namespace api
