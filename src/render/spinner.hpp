#pragma once

#include <cstdio>
#include <string_view>

#include <tl/expected.hpp>

#include "render/style.hpp"
#include "render/terminal_renderer.hpp"

// The one-line activity indicator: a braille frame and a label drawn in
// place on the current line, replaced at the end by a final mark. Each frame
// is drawn by an explicit `tick`; nothing animates on its own.
namespace tarvik::render {

class Spinner {
 public:
  /// With `no_color` (the user's NO_COLOR) colours are written as ESC[m.
  explicit Spinner(bool no_color = false) : no_color_(no_color) {}

  /// Draws the next frame and `label` over the current line, keeping the
  /// cursor where it was; the first write or flush error.
  tl::expected<void, WriteError> tick(std::string_view label, const ColorTheme& theme, std::FILE* out);

  /// Replaces the line by "✔ " and `label` and ends it; frames start over.
  tl::expected<void, WriteError> finish(std::string_view label, const ColorTheme& theme, std::FILE* out);

  /// Replaces the line by "✘ " and `label` and ends it; frames start over.
  tl::expected<void, WriteError> fail(std::string_view label, const ColorTheme& theme, std::FILE* out);

  unsigned frame_index() const { return frame_index_; }

 private:
  tl::expected<void, WriteError> final_mark(std::string_view mark, PaletteColor color, std::string_view label,
                                            std::FILE* out);

  unsigned frame_index_ = 0;
  bool no_color_;
};

}  // namespace tarvik::render
