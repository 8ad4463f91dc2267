#include "support/terminal_text.hpp"

#include <unistd.h>

#include <cstring>

#include <unicode/uchar.h>

#include "support/utf8.hpp"

namespace support {

namespace {

constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1a;
constexpr unsigned char kEsc = 0x1b;

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The bytes after ESC that open a control string: OSC, DCS, SOS, PM, APC.
bool opens_string(unsigned char byte) {
  return byte == ']' || byte == 'P' || byte == 'X' || byte == '^' || byte == '_';
}

}  // namespace

std::string EscapeStripper::feed(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  std::size_t i = 0;
  while (i < piece.size()) {
    if (state_ == State::Text) {
      // Text up to the next ESC passes as it is, in one piece.
      const void* esc = std::memchr(piece.data() + i, kEsc, piece.size() - i);
      const std::size_t end = esc == nullptr ? piece.size() : static_cast<std::size_t>(static_cast<const char*>(esc) - piece.data());
      out.append(piece.data() + i, end - i);
      i = end;
      if (i == piece.size()) break;
    }
    step(static_cast<unsigned char>(piece[i++]), out);
  }
  return out;
}

void EscapeStripper::step(unsigned char byte, std::string& out) {
  if (state_ != State::Text && take(byte)) return;
  if (byte == kEsc) {
    state_ = State::Escape;
    length_ = 1;
    return;
  }
  out.push_back(static_cast<char>(byte));
}

bool EscapeStripper::take(unsigned char byte) {
  ++length_;
  const auto finish = [this] {
    state_ = State::Text;
    return true;
  };
  // Past its bound, or at a byte no sequence of its kind holds (a control,
  // an ESC that starts the next one), the sequence is given up there.
  const auto keep_if = [this](bool belongs, std::size_t bound) {
    if (belongs && length_ <= bound) return true;
    state_ = State::Text;
    return false;
  };
  // CAN and SUB cancel any sequence under way; a terminal shows nothing for
  // them.
  if (byte == kCan || byte == kSub) return finish();
  switch (state_) {
    case State::String:
      if (byte == kEsc) {
        state_ = State::StringEscape;
        return true;
      }
      if (byte == kBel) return finish();
      return keep_if(byte >= 0x20, kMaxControlStringBytes);
    case State::StringEscape:
      if (byte == '\\') return finish();
      // The ESC ended the string and opened the next sequence, whose
      // second byte this is.
      state_ = State::Escape;
      length_ = 2;
      [[fallthrough]];
    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        return true;
      }
      if (opens_string(byte)) {
        state_ = State::String;
        return true;
      }
      if (in_range(byte, 0x20, 0x2f)) {
        state_ = State::EscapeIntermediate;
        return true;
      }
      if (in_range(byte, 0x30, 0x7e)) return finish();
      return keep_if(byte == 0x7f, kMaxEscapeSequenceBytes);
    case State::EscapeIntermediate:
      if (in_range(byte, 0x30, 0x7e)) return finish();
      return keep_if(in_range(byte, 0x20, 0x2f) || byte == 0x7f, kMaxEscapeSequenceBytes);
    case State::Csi:
      if (in_range(byte, 0x40, 0x7e)) return finish();
      return keep_if(in_range(byte, 0x20, 0x3f) || byte == 0x7f, kMaxEscapeSequenceBytes);
    case State::Text:
      break;
  }
  return false;
}

std::string strip_terminal_controls(std::string_view text) {
  EscapeStripper stripper;
  return neutralize_controls(stripper.feed(text));
}


std::string neutralize_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = support::decode_utf8_at(text, pos);
    const bool control = (cp < 0x20 && cp != U'\n' && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F);
    support::append_utf8(out, control ? U'\uFFFD' : cp);
  }
  return out;
}

std::size_t cell_width(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  int category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || cp == 0x200B) return 0;
  int east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) width += cell_width(decode_utf8_at(text, pos));
  return width;
}

std::string terminal_safe(std::FILE* stream, std::string_view text) {
  if (stream && isatty(fileno(stream))) return neutralize_controls(text);
  return std::string(text);
}

void write_model_text(std::FILE* stream, std::string_view text) {
  const auto safe = terminal_safe(stream, text);
  std::fwrite(safe.data(), 1, safe.size(), stream);
  std::fflush(stream);
}

}  // namespace support
