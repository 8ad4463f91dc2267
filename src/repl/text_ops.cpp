/*
 * Steps a byte offset through UTF-8 text by character and by line, keeping no state between calls.
 * The vertical move and the delete range are built on the two line-boundary searches, and the
 * vertical move counts columns with the forward character step. An offset past the end is treated
 * as the end.
 */
#include "repl/text_ops.hpp"

#include <algorithm>

namespace tarvik::input {
namespace {

// UTF-8 bytes after a character's first have 10 as their top bits: 0xA9 & 0xC0 is 0x80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t previous_char_start(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  if (offset == 0) return 0;
  std::size_t pos = offset - 1;
  // At most three continuation bytes belong to one character; more means the
  // text is ill-formed there and each stray byte counts on its own.
  for (int i = 0; i < 3 && pos > 0 && is_continuation(text[pos]); ++i) --pos;
  return is_continuation(text[pos]) ? offset - 1 : pos;
}

std::size_t next_char_end(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  std::size_t pos = offset + 1;
  for (int i = 0; i < 3 && pos < text.size() && is_continuation(text[pos]); ++i) ++pos;
  return pos;
}

void remove_previous_char(std::string& text, std::size_t& offset) {
  if (offset == 0) return;
  std::size_t start = previous_char_start(text, offset);
  text.erase(start, offset - start);
  offset = start;
}

std::size_t line_start(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  if (offset == 0) return 0;
  // The search starts before `offset`, so a cursor on a newline stays on the line it ends: in
  // "ab\ncd", 2 gives 0 and 3 gives 3.
  std::size_t nl = text.rfind('\n', offset - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

std::size_t line_end(std::string_view text, std::size_t offset) {
  std::size_t nl = text.find('\n', std::min(offset, text.size()));
  return nl == std::string_view::npos ? text.size() : nl;
}

// Only the sign of `delta` counts. In "abcd\nxy", moving down from 3 (column 3) stops at 7, the
// shorter line's end.
std::size_t move_vertical(std::string_view text, std::size_t offset, int delta) {
  offset = std::min(offset, text.size());
  std::size_t start = line_start(text, offset);
  std::size_t column = 0;
  for (std::size_t pos = start; pos < offset; pos = next_char_end(text, pos)) ++column;

  std::size_t target_start = 0;
  if (delta > 0) {
    std::size_t end = line_end(text, offset);
    if (end == text.size()) return offset;  // already on the last line
    target_start = end + 1;
  } else if (delta < 0) {
    if (start == 0) return offset;  // already on the first line
    // `start - 1` is the newline ending the previous line, so this finds that line's start.
    target_start = line_start(text, start - 1);
  } else {
    return offset;
  }
  std::size_t target_end = line_end(text, target_start);
  std::size_t pos = target_start;
  for (std::size_t i = 0; i < column && pos < target_end; ++i) pos = next_char_end(text, pos);
  return pos;
}

LineDeleteRange current_line_delete_range(std::string_view text, std::size_t offset) {
  LineDeleteRange range;
  range.line_start = line_start(text, offset);
  std::size_t end = line_end(text, offset);
  range.line_end = end == text.size() ? end : end + 1;
  // In "a\nb" at offset 2 this gives 1, so deleting up to 3 leaves "a" without a dangling newline.
  range.removal_start =
      range.line_start > 0 && range.line_end == text.size() ? range.line_start - 1 : range.line_start;
  return range;
}

}  // namespace tarvik::input
