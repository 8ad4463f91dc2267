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

/// `text` neutralised when `stream` is a terminal, else unchanged.
std::string terminal_safe(std::FILE* stream, std::string_view text);

/// Writes `terminal_safe(stream, text)` to `stream` and flushes it.
void write_model_text(std::FILE* stream, std::string_view text);

}  // namespace support
