#pragma once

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

/// `text` neutralised when `stream` is a terminal, else unchanged.
std::string terminal_safe(std::FILE* stream, std::string_view text);

/// Writes `terminal_safe(stream, text)` to `stream` and flushes it.
void write_model_text(std::FILE* stream, std::string_view text);

}  // namespace support
