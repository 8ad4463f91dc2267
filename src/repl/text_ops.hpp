#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Cursor arithmetic over UTF-8 text. Every offset taken and returned is a byte
// offset on a character boundary; columns count characters, not screen cells.
namespace tarvik::input {

/// Offset of the character before `offset`; 0 stays 0.
std::size_t previous_char_start(std::string_view text, std::size_t offset);
/// Offset just past the character at `offset`; the end stays the end.
std::size_t next_char_end(std::string_view text, std::size_t offset);

/// Removes the character that ends at `offset` and moves `offset` back over
/// it; nothing at 0.
void remove_previous_char(std::string& text, std::size_t& offset);

/// Start of the line holding `offset`: just after the previous newline, or 0.
std::size_t line_start(std::string_view text, std::size_t offset);
/// End of the line holding `offset`: on its newline, or the end of the text.
std::size_t line_end(std::string_view text, std::size_t offset);

/// The offset one line down (`delta` +1) or up (-1) at the same column in
/// characters, held at the target line's end; unchanged at the first or last
/// line.
std::size_t move_vertical(std::string_view text, std::size_t offset, int delta);

struct LineDeleteRange {
  std::size_t line_start = 0;     // just after the previous newline, or 0
  std::size_t line_end = 0;       // just after the line's newline, or the end
  std::size_t removal_start = 0;  // where deleting the line starts
};

/// The range a whole-line delete or yank of the line holding `offset` covers.
/// The last line takes the newline before it along.
LineDeleteRange current_line_delete_range(std::string_view text, std::size_t offset);

}  // namespace tarvik::input
