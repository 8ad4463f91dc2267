#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// Standard output that is a file or a pipe is read by a program, which wants
// the answer, not the colours and cursor moves meant for a terminal.
namespace tarvik {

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

/// A stream that writes what it is given to `fd` without escape sequences;
/// null when the system can't make one. Closed by `std::fclose`.
std::FILE* open_escape_free_stream(int fd);

/// When standard output is not a terminal, replaces `stdout` with an
/// escape-free stream over the same descriptor, so every report of every
/// mode carries text only. Protocol modes lose nothing: JSON escapes the
/// escape character.
void strip_escapes_from_piped_stdout();

}  // namespace tarvik
