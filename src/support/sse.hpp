#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Server-sent-event framing, shared by every reader of an event stream:
// byte chunks in, the text of one frame at a time out, and the fields of a
// frame read from its text. What a frame's data means is the caller's.
namespace support {

/// The fields of one frame that matter to a reader. Comment lines and the
/// `id` and `retry` fields are skipped.
struct SseFields {
  /// The value of the last "event:" line, trimmed; none without one.
  std::optional<std::string> event;
  /// The values of the "data:" lines (white space after the colon dropped)
  /// joined with "\n"; none when the frame has no data line.
  std::optional<std::string> data;
  bool operator==(const SseFields&) const = default;
};

/// Reads one frame's text, without its separator. Lines may end in "\n" or
/// "\r\n"; field names are case-sensitive and end at the colon.
SseFields read_sse_fields(std::string_view frame);

/// The same fields, not copied out of the frame: `data` views the frame
/// when one line gives it (an event can carry megabytes), else `joined`,
/// which then holds the lines joined.
struct SseFieldViews {
  std::optional<std::string_view> event;
  std::optional<std::string_view> data;
};
SseFieldViews read_sse_field_views(std::string_view frame, std::string& joined);

/// Collects the chunks of one stream and cuts them into frames, each ending
/// at the first LF LF or CR LF CR LF. Used by one stream at a time.
class SseDecoder {
 public:
  /// Appends `chunk`.
  void push(std::string_view chunk);

  /// The next complete frame without its separator, bytes that are not
  /// UTF-8 replaced by U+FFFD; none while no complete frame is buffered.
  /// The text stays valid until the next call on the decoder.
  std::optional<std::string_view> next_frame();

  /// Once the stream has ended and `next_frame` has none left: the
  /// unterminated rest as one last frame, replaced the same way; none when
  /// nothing is left. The decoder is empty afterwards.
  std::optional<std::string_view> take_rest();

 private:
  // The next separator at or after `scan_` as (start, length).
  std::optional<std::pair<std::size_t, std::size_t>> find_separator();
  std::string_view checked(std::string_view raw);

  std::string buffer_;
  std::size_t head_ = 0;  // start of the first frame not yet handed out
  std::size_t scan_ = 0;  // bytes before this hold no separator start
  std::string lossy_;     // a frame whose bytes had to be replaced
  std::string rest_;      // the last, unterminated frame once taken
};

}  // namespace support
