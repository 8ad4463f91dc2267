#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "repl/edit_session.hpp"

// The bytes that draw an input on the terminal. Each drawing goes back to the
// first row of the previous one, erases to the end of the screen and writes
// the prompt and the text again. Only the rows that fit on the screen around
// the cursor are laid out and written, so a key costs the same however long
// the input is.
namespace tarvik::input {

/// The terminal's size in cells; 0 where it is unknown (no wrapping, or no
/// limit on the rows drawn).
struct ScreenSize {
  std::size_t width = 0;
  std::size_t height = 0;
};

struct Frame {
  std::string bytes;
  std::size_t cursor_row = 0;  // rows from the frame's first row to the cursor
};

struct DrawError {
  std::string message;
};

/// Cells the character takes on a terminal: 2 for wide East Asian
/// characters, 0 for combining marks, else 1.
std::size_t cell_width(char32_t cp);

/// "[MODE] prompt" with vim on; the prompt alone otherwise.
std::string prompt_text(EditorMode mode, std::string_view prompt, bool vim_enabled);

/// The active text as drawn: control characters other than newline shown as
/// U+FFFD (a tab as one blank, so columns stay exact), and in Visual mode the
/// selection wrapped in reverse video.
std::string visible_buffer(const EditSession& session);

/// Moves to the first row of the previous drawing and erases to the end of
/// the screen.
std::string clear_sequence(std::size_t rendered_cursor_row);

/// One drawing of the session, with the terminal cursor placed; fails with
/// "terminal position overflowed u16" when a movement does not fit 16 bits.
tl::expected<Frame, DrawError> render_frame(const EditSession& session, std::string_view prompt, bool vim_enabled,
                                            ScreenSize screen);

/// The last drawing of a submitted input: all of it, then a newline.
std::string finalize_frame(const EditSession& session, std::string_view prompt, bool vim_enabled);

}  // namespace tarvik::input
