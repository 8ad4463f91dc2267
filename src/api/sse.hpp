#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "api/error.hpp"
#include "api/types.hpp"
#include "support/sse.hpp"

// Server-sent-event framing of a streamed answer: byte chunks in, one
// StreamEvent per frame out. Only a frame's data and the event name "ping"
// matter; ids and retry fields are ignored.
namespace api {

/// What one push or finish produced: the events of the frames it completed,
/// in order, and, when a frame failed to read, that failure. The events came
/// before the failing frame and are meant to be delivered before the error.
struct SseBatch {
  std::vector<StreamEvent> events;
  std::optional<ApiError> error;
};

/// Collects the chunks of one streamed body and cuts them into frames. Used
/// by one stream at a time; no locking.
class SseParser {
 public:
  /// Appends `chunk` and reads every frame it completes, at the first LF LF
  /// or CR LF CR LF, whichever comes first. Stops at the first frame that
  /// fails; the frames after it stay buffered for the next call.
  SseBatch push(std::string_view chunk);

  /// Reads what is left once the body has ended: the complete frames still
  /// buffered and then the unterminated rest as one last frame. The buffer is
  /// empty afterwards unless a frame failed.
  SseBatch finish();

 private:
  // Reads the complete frames buffered, up to the first that fails.
  SseBatch drain();

  support::SseDecoder decoder_;
  bool frames_left_ = false;  // the last drain stopped at a failed frame
};

/// Nothing for a frame without data, a "ping" frame, a comment-only frame or
/// "[DONE]"; the event its data holds; or the Json error when the data does
/// not read as a StreamEvent.
tl::expected<std::optional<StreamEvent>, ApiError> parse_frame(std::string_view frame);

}  // namespace api
