/*
 * Turns raw terminal bytes into key and paste events. Bytes gather in a buffer, and a loop decodes
 * one key at a time from a head offset until the rest is incomplete. Plain bytes and UTF-8
 * characters take one path and escape sequences another, where numeric parameters are parsed first
 * and then mapped to a key, its modifiers and its kind. A paste start marker switches the loop to
 * collecting text until the end marker arrives. The caller must report an elapsed wait through the
 * timeout call, since an escape byte alone may be a key or the start of a sequence.
 */
#include "repl/keys.hpp"

#include <charconv>
#include <optional>

#include "support/utf8.hpp"

namespace tarvik::input {
namespace {

// Only the parameter text, because the start marker is recognised after its sequence has been
// split; the end marker is searched for in raw bytes and so is spelled out whole.
constexpr std::string_view kPasteStart = "200";
constexpr std::string_view kPasteEnd = "\x1b[201~";
// A sequence this long without its final byte is noise, not a key.
constexpr std::size_t kMaxSequence = 64;

KeyEvent key(KeyCode code, unsigned mods = 0) { return KeyEvent{code, 0, mods, KeyKind::Press}; }
KeyEvent char_key(char32_t ch, unsigned mods = 0) { return KeyEvent{KeyCode::Char, ch, mods, KeyKind::Press}; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes that cannot begin a character (stray continuations, 0xC0, 0xC1, 0xF5 and up) count as
// length 1, so the decoder never waits for more after them.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The key a single byte (or UTF-8 character) at the front of `s` stands for,
// and how many bytes it takes; std::nullopt when a character is cut short.
std::optional<std::pair<KeyEvent, std::size_t>> plain_key(std::string_view s, bool at_timeout) {
  auto b = static_cast<unsigned char>(s[0]);
  switch (b) {
    case 0x0D: return std::pair{key(KeyCode::Enter), 1};
    // Line feed is what Control+J sends; only carriage return is Enter.
    case 0x0A: return std::pair{char_key(U'j', kControl), 1};
    case 0x09: return std::pair{key(KeyCode::Tab), 1};
    case 0x7F:
    case 0x08: return std::pair{key(KeyCode::Backspace), 1};
    case 0x00: return std::pair{char_key(U' ', kControl), 1};
    default: break;
  }
  // Control+letter arrives as the letter's place in the alphabet: 0x03 gives 'a' + 2, Control+C.
  // Tab, Enter, Backspace and line feed share this range and must be taken by the switch first.
  if (b >= 0x01 && b <= 0x1A) return std::pair{char_key(U'a' + (b - 1), kControl), 1};
  // 0x1C to 0x1F become Control+4 to Control+7.
  if (b >= 0x1C && b <= 0x1F) return std::pair{char_key(U'4' + (b - 0x1C), kControl), 1};
  if (b < 0x80) return std::pair{char_key(b), 1};
  std::size_t want = utf8_length(b);
  // Waiting makes sense only while the bytes so far could still form a character: E2 82 is held,
  // but E2 41 is decoded at once.
  if (s.size() < want && !at_timeout) {
    bool so_far_valid = true;
    for (std::size_t i = 1; i < s.size(); ++i) so_far_valid = so_far_valid && is_continuation(s[i]);
    if (so_far_valid) return std::nullopt;
  }
  std::size_t pos = 0;
  char32_t cp = support::decode_utf8_at(s, pos);
  return std::pair{char_key(cp), pos};
}

struct CsiParams {
  std::vector<std::vector<unsigned>> groups;  // ';'-separated, each ':'-separated

  // The fallback covers absent fields only; a field that is present but empty was parsed as 0 and
  // is returned as 0.
  unsigned at(std::size_t group, std::size_t sub, unsigned fallback) const {
    if (group >= groups.size() || sub >= groups[group].size()) return fallback;
    return groups[group][sub];
  }
  // Modifier bits from the second parameter (1 + shift/alt/control bits).
  unsigned mods() const {
    // A parameter of 6 gives 5, Shift and Control. Zero is handled apart because subtracting 1
    // would wrap around and set every bit.
    unsigned m = at(1, 0, 1);
    return m == 0 ? 0 : (m - 1) & (kShift | kAlt | kControl);
  }
  KeyKind kind() const {
    switch (at(1, 1, 1)) {
      case 2: return KeyKind::Repeat;
      case 3: return KeyKind::Release;
      default: return KeyKind::Press;
    }
  }
};

// "1;5:3" becomes {{1}, {5, 3}}: Control held, key released. Empty text gives {{0}}, so there is
// at least one group, and text that is not a number leaves 0.
CsiParams parse_params(std::string_view text) {
  CsiParams params;
  params.groups.emplace_back();
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != ';' && text[j] != ':') ++j;
    unsigned value = 0;
    std::string_view digits = text.substr(i, j - i);
    if (!digits.empty()) std::from_chars(digits.data(), digits.data() + digits.size(), value);
    params.groups.back().push_back(value);
    if (j >= text.size()) break;
    if (text[j] == ';') params.groups.emplace_back();
    i = j + 1;
  }
  return params;
}

// A key reported by its code point (the keyboard protocols that report
// modifiers with every key).
KeyEvent code_key(unsigned code, unsigned mods) {
  switch (code) {
    case 13:
    case 57414: return key(KeyCode::Enter, mods);  // 57414: keypad Enter
    // Shift is already part of BackTab's meaning, so its bit is removed; the 'Z' sequence does the
    // same, and both forms compare equal.
    case 9: return (mods & kShift) ? key(KeyCode::BackTab, mods & ~kShift) : key(KeyCode::Tab, mods);
    case 27: return key(KeyCode::Esc, mods);
    case 127:
    case 8: return key(KeyCode::Backspace, mods);
    default: break;
  }
  // Control codes get the same meaning as the raw byte. A single byte below 0x80 is never
  // incomplete, so the result can be dereferenced.
  if (code < 0x20) {
    auto plain = plain_key(std::string(1, static_cast<char>(code)), true);
    KeyEvent k = plain->first;
    k.mods |= mods;
    return k;
  }
  // Private-use codes, surrogates and values past Unicode's end are no text to insert. Keypad
  // Enter lies in the private range and has to be matched earlier.
  if ((code >= 0xE000 && code <= 0xF8FF) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return key(KeyCode::Other, mods);
  }
  return char_key(code, mods);
}

KeyEvent function_key(unsigned number, unsigned mods) {
  return KeyEvent{KeyCode::Function, static_cast<char32_t>(number), mods, KeyKind::Press};
}

KeyEvent tilde_key(const CsiParams& p) {
  unsigned mods = p.mods();
  unsigned n = p.at(0, 0, 0);
  switch (n) {
    case 1:
    case 7: return key(KeyCode::Home, mods);
    case 2: return key(KeyCode::Insert, mods);
    case 3: return key(KeyCode::Delete, mods);
    case 4:
    case 8: return key(KeyCode::End, mods);
    case 5: return key(KeyCode::PageUp, mods);
    case 6: return key(KeyCode::PageDown, mods);
    case 27: return code_key(p.at(2, 0, 0), mods);  // modifyOtherKeys: 27;mods;code~
    default: break;
  }
  // The numbering has gaps, hence the three offsets: 15 is F5, 17 is F6, 21 is F10 and 23 is F11.
  // The skipped 16 and 22 end up as Other.
  if (n >= 11 && n <= 15) return function_key(n - 10, mods);
  if (n >= 17 && n <= 21) return function_key(n - 11, mods);
  if (n >= 23 && n <= 24) return function_key(n - 12, mods);
  return key(KeyCode::Other, mods);
}

std::optional<KeyEvent> ss3_key(char c) {
  switch (c) {
    case 'A': return key(KeyCode::Up);
    case 'B': return key(KeyCode::Down);
    case 'C': return key(KeyCode::Right);
    case 'D': return key(KeyCode::Left);
    case 'H': return key(KeyCode::Home);
    case 'F': return key(KeyCode::End);
    case 'M': return key(KeyCode::Enter);
    case 'P':
    case 'Q':
    case 'R':
    case 'S': return function_key(static_cast<unsigned>(c - 'P' + 1), 0);
    default: return key(KeyCode::Other);
  }
}

// "a\r\nb\rc" becomes "a\nb\nc": a pair counts as one line break, a lone carriage return as
// another.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::vector<InputEvent> out;
  for (;;) {
    if (in_paste_) {
      feed_paste(out);
      // Still in the paste means its end marker has not arrived; otherwise the bytes behind the
      // marker are decoded as keys.
      if (in_paste_) break;
      continue;
    }
    if (head_ >= pending_.size() || decode_one(out, false) == Step::NeedMore) break;
  }
  // Consumed bytes go in one step, so a long burst of keys costs linear time.
  pending_.erase(0, head_);
  head_ = 0;
  return out;
}

std::vector<InputEvent> KeyDecoder::timeout() {
  std::vector<InputEvent> out;
  // Only the first held key is forced; what follows it may be complete.
  if (!in_paste_ && head_ < pending_.size()) decode_one(out, true);
  // Feeding nothing decodes what follows the forced key and drops the consumed bytes from the
  // buffer.
  auto rest = feed("");
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void KeyDecoder::feed_paste(std::vector<InputEvent>& out) {
  std::size_t end = pending_.find(kPasteEnd, head_);
  if (end == std::string::npos) {
    // Keep back what could be the start of the end marker.
    std::size_t keep = std::min(pending_.size() - head_, kPasteEnd.size() - 1);
    // The marker has 6 bytes, so up to 5 stay behind: with 8 undecoded bytes, 3 move to the paste.
    paste_.append(pending_, head_, pending_.size() - keep - head_);
    head_ = pending_.size() - keep;
    return;
  }
  paste_.append(pending_, head_, end - head_);
  head_ = end + kPasteEnd.size();
  in_paste_ = false;
  // Newlines are converted on the whole text, so a CR LF pair split between two reads still gives
  // one line break.
  out.push_back(PasteEvent{normalize_newlines(paste_)});
  paste_.clear();
}

// Needs at least one undecoded byte. Done means bytes were consumed, though not necessarily that
// an event was added; NeedMore leaves the head where it was.
KeyDecoder::Step KeyDecoder::decode_one(std::vector<InputEvent>& out, bool at_timeout) {
  std::string_view s = std::string_view(pending_).substr(head_);
  auto emit = [&](KeyEvent k, std::size_t used) {
    out.push_back(k);
    head_ += used;
    return Step::Done;
  };
  // Consumes the escape byte alone, so the rest of a broken-off sequence is decoded next as
  // ordinary keys.
  auto lone_escape = [&] { return emit(key(KeyCode::Esc), 1); };

  if (s[0] != '\x1b') {
    auto plain = plain_key(s, at_timeout);
    if (!plain) return Step::NeedMore;
    return emit(plain->first, plain->second);
  }
  if (s.size() == 1) return at_timeout ? lone_escape() : Step::NeedMore;

  char second = s[1];
  if (second == '[') {
    std::size_t i = 2;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3F) ++i;
    // Cut at the same length however the reads split the bytes, so that a
    // long run decodes alike whether its final byte came in the same read.
    if (i > kMaxSequence) return emit(key(KeyCode::Other), kMaxSequence + 1);
    if (i >= s.size()) return at_timeout ? lone_escape() : Step::NeedMore;
    auto final_byte = static_cast<unsigned char>(s[i]);
    std::string_view params_text = s.substr(2, i - 2);
    std::size_t used = i + 1;
    if (final_byte < 0x40 || final_byte > 0x7E) return emit(key(KeyCode::Other), used);  // malformed
    // Mouse and focus reports are not keys.
    if (!params_text.empty() && params_text[0] == '<') {
      head_ += used;
      return Step::Done;
    }
    if (params_text.empty() && (final_byte == 'I' || final_byte == 'O')) {
      head_ += used;
      return Step::Done;
    }
    if (final_byte == '~' && params_text == kPasteStart) {
      head_ += used;
      in_paste_ = true;
      paste_.clear();
      return Step::Done;
    }
    CsiParams params = parse_params(params_text);
    KeyEvent k;
    switch (final_byte) {
      case 'A': k = key(KeyCode::Up, params.mods()); break;
      case 'B': k = key(KeyCode::Down, params.mods()); break;
      case 'C': k = key(KeyCode::Right, params.mods()); break;
      case 'D': k = key(KeyCode::Left, params.mods()); break;
      case 'H': k = key(KeyCode::Home, params.mods()); break;
      case 'F': k = key(KeyCode::End, params.mods()); break;
      case 'Z': k = key(KeyCode::BackTab, params.mods() & ~kShift); break;
      case 'P':
      case 'Q':
      case 'R':
      case 'S': k = function_key(final_byte - 'P' + 1, params.mods()); break;
      case '~': k = tilde_key(params); break;
      case 'u': k = code_key(params.at(0, 0, 0), params.mods()); break;
      default: k = key(KeyCode::Other, params.mods()); break;
    }
    // The key builders above all set Press, so the reported repeat or release is filled in last.
    k.kind = params.kind();
    return emit(k, used);
  }
  if (second == 'O') {
    if (s.size() < 3) return at_timeout ? lone_escape() : Step::NeedMore;
    return emit(*ss3_key(s[2]), 3);
  }
  // The second escape may open a sequence of its own: ESC ESC [ A gives Esc, then Up.
  if (second == '\x1b') return lone_escape();
  // Escape followed by a key is that key with Alt held.
  auto plain = plain_key(s.substr(1), at_timeout);
  if (!plain) return at_timeout ? lone_escape() : Step::NeedMore;
  KeyEvent k = plain->first;
  k.mods |= kAlt;
  return emit(k, 1 + plain->second);
}

}  // namespace tarvik::input
