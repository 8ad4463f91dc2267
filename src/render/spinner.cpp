/*
 * Draws a one-line indicator by rewriting the current terminal line, with one flushed write per
 * call. Ticks step through the frames; a closing mark ends the line and restarts them.
 */
#include "render/spinner.hpp"

#include <string>

#include "support/terminal_text.hpp"

namespace tarvik::render {

namespace {

constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

tl::expected<void, WriteError> Spinner::tick(std::string_view label, const ColorTheme& theme, std::FILE* out) {
  // The counter runs on between marks, so count 10 shows the first frame again.
  const std::string_view frame = kFrames[frame_index_ % std::size(kFrames)];
  ++frame_index_;
  // ESC 7 saves the cursor for the ESC 8 at the end. The literal is split because \x1b7 would be
  // read as one longer hex escape. Erasing the line leaves nothing of a longer label.
  std::string text = "\x1b" "7\x1b[1G\x1b[2K";
  text += color_on(theme.spinner_active, no_color_);
  text += frame;
  text += ' ';
  text += support::neutralize_controls(label);
  text += "\x1b[0m\x1b" "8";
  return write_and_flush(out, text);
}

tl::expected<void, WriteError> Spinner::final_mark(std::string_view mark, PaletteColor color, std::string_view label,
                                                   std::FILE* out) {
  frame_index_ = 0;
  std::string text = "\x1b[1G\x1b[2K";
  text += color_on(color, no_color_);
  text += mark;
  text += support::neutralize_controls(label);
  text += "\n\x1b[0m";
  return write_and_flush(out, text);
}

tl::expected<void, WriteError> Spinner::finish(std::string_view label, const ColorTheme& theme, std::FILE* out) {
  return final_mark("✔ ", theme.spinner_done, label, out);
}

tl::expected<void, WriteError> Spinner::fail(std::string_view label, const ColorTheme& theme, std::FILE* out) {
  return final_mark("✘ ", theme.spinner_failed, label, out);
}

}  // namespace tarvik::render
