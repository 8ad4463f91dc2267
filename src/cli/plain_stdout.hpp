#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Standard output that is a file or a pipe is read by a program, which wants
// the answer, not the colours and cursor moves meant for a terminal.
namespace tarvik {

/// Drops terminal escape sequences from text that arrives in pieces: a
/// sequence cut between two pieces is recognised across them. ESC "[" up to
/// a final byte (0x40-0x7E), ESC "]" up to BEL or ESC "\", and ESC with one
/// more character are dropped; everything else passes unchanged.
class EscapeStripper {
 public:
  /// The part of `piece` that is not escape sequences.
  std::string feed(std::string_view piece);

 private:
  enum class State { Text, Escape, Csi, Osc, OscEscape };
  State state_ = State::Text;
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
