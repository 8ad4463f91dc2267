#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Text that came from the model or a tool must not drive the terminal it is
// shown on: an escape sequence in it could move the cursor, retitle the
// window or hide what was written. Where the text goes to a file or a pipe it
// passes unchanged, so a program reading the answer gets it byte for byte.
namespace support {

/// `text` with every control character other than line feed and tab (C0,
/// DEL and C1) replaced by U+FFFD; text that is not UTF-8 is made lossy.
std::string neutralize_controls(std::string_view text);

/// Columns the character takes on a terminal: 2 for wide East Asian
/// characters (CJK, most emoji), 0 for combining marks and a zero-width
/// space, else 1. The line editor and the Markdown renderer both count with
/// it, so what one lines up the other does too.
std::size_t cell_width(char32_t cp);

/// Columns of `text` on a terminal, by `cell_width` of each character.
std::size_t display_width(std::string_view text);

/// The most bytes of a control string (OSC, DCS, SOS, PM, APC) that are
/// dropped while its end is awaited. What follows is text again: a stray
/// ESC "]" in an answer costs at most this much of it.
inline constexpr std::size_t kMaxControlStringBytes = 4096;

/// The most bytes of a CSI or other escape sequence dropped while its final
/// byte is awaited; real ones are a few dozen.
inline constexpr std::size_t kMaxEscapeSequenceBytes = 256;

/// Drops terminal escape sequences from text that arrives in pieces: a
/// sequence cut between two pieces is recognised across them. Drops what a
/// terminal would take as a sequence and show nothing of:
/// - ESC "[" parameters and intermediates up to a final byte (0x40-0x7E);
/// - ESC, intermediates (0x20-0x2F) and a final byte (0x30-0x7E);
/// - ESC "]", "P", "X", "^" or "_" and the string after it, up to BEL or
///   ESC "\".
/// A sequence left unfinished ends, and text resumes, at CAN or SUB (which
/// cancel it and are dropped with it), at ESC (which starts the next
/// sequence), at any other C0 control or newline (which passes), at a byte
/// that cannot belong to it, or past its length bound. Everything else
/// passes unchanged.
class EscapeStripper {
 public:
  /// The part of `piece` that is not escape sequences.
  std::string feed(std::string_view piece);

 private:
  enum class State { Text, Escape, EscapeIntermediate, Csi, String, StringEscape };
  void step(unsigned char byte, std::string& out);
  // Whether the sequence under way takes `byte`; when not, it has ended
  // and the byte is text.
  bool take(unsigned char byte);

  State state_ = State::Text;
  // Bytes of the sequence so far, against its bound.
  std::size_t length_ = 0;
};

/// `text` from a workspace (a name, a description, a path) as it may be
/// shown on a terminal: escape sequences dropped whole by `EscapeStripper`,
/// any control left but line feed and tab replaced by U+FFFD.
std::string strip_terminal_controls(std::string_view text);

/// `text` neutralised when `stream` is a terminal, else unchanged.
std::string terminal_safe(std::FILE* stream, std::string_view text);

/// Writes `terminal_safe(stream, text)` to `stream` and flushes it.
void write_model_text(std::FILE* stream, std::string_view text);

}  // namespace support
