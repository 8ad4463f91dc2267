#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Terminal input bytes decoded into key presses and pastes. The decoder is
// pure: it is fed whatever a read returned and hands back the events that are
// complete, keeping an unfinished escape sequence for the next read.
namespace tarvik::input {

enum class KeyCode {
  Char,
  Enter,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Insert,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Esc,
  Function,
  Other,
};

enum class KeyKind { Press, Repeat, Release };

inline constexpr unsigned kShift = 1;
inline constexpr unsigned kAlt = 2;
inline constexpr unsigned kControl = 4;

struct KeyEvent {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;      // the character of a Char key; the number of a Function key
  unsigned mods = 0;    // kShift | kAlt | kControl
  KeyKind kind = KeyKind::Press;

  bool operator==(const KeyEvent&) const = default;
};

/// Text the terminal delivered as one bracketed paste: it is text to insert,
/// never keys to act on.
struct PasteEvent {
  std::string text;

  bool operator==(const PasteEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent>;

class KeyDecoder {
 public:
  /// Appends `bytes` and returns every event they complete, in order. Focus
  /// and mouse reports give no event.
  std::vector<InputEvent> feed(std::string_view bytes);

  /// True while bytes are held that a later read may complete: an escape
  /// that may begin a sequence, a partial sequence or character, or an
  /// unfinished paste.
  bool has_pending() const { return !pending_.empty() || in_paste_; }
  /// True while the held bytes can only be finished by the terminal (a
  /// paste), so waiting for more must not time out.
  bool in_paste() const { return in_paste_; }

  /// Called when no byte followed the held ones within the escape time-out:
  /// a lone escape becomes the Esc key, the rest of an unfinished sequence is
  /// read as ordinary keys. A paste in progress is kept.
  std::vector<InputEvent> timeout();

 private:
  enum class Step { Done, NeedMore };
  Step decode_one(std::vector<InputEvent>& out, bool at_timeout);
  void feed_paste(std::vector<InputEvent>& out);

  std::string pending_;
  std::size_t head_ = 0;  // bytes of pending_ already decoded
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace tarvik::input
