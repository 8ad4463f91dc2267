#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/terminal_text.hpp"

// Standard output that is a file or a pipe is read by a program, which wants
// the answer, not the colours and cursor moves meant for a terminal.
namespace tarvik {

using support::EscapeStripper;
using support::kMaxControlStringBytes;
using support::kMaxEscapeSequenceBytes;

/// A stream that writes what it is given to `fd` without escape sequences;
/// null when the system can't make one. Closed by `std::fclose`.
std::FILE* open_escape_free_stream(int fd);

/// When standard output is not a terminal, replaces `stdout` with an
/// escape-free stream over the same descriptor, so every report of every
/// mode carries text only. Protocol modes lose nothing: JSON escapes the
/// escape character.
void strip_escapes_from_piped_stdout();

}  // namespace tarvik
