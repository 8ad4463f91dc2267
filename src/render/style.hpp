#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the renderer paints text: the fixed colours of its elements, and the
// one way every styled piece is written, so a terminal sees the same
// sequences whatever element produced them.
namespace tarvik::render {

/// A colour of the terminal's 256-colour palette.
struct PaletteColor {
  std::uint8_t index = 0;
  friend bool operator==(PaletteColor, PaletteColor) = default;
};

struct ColorTheme {
  PaletteColor heading{14};
  PaletteColor emphasis{13};
  PaletteColor strong{11};
  PaletteColor inline_code{10};
  PaletteColor link{12};
  PaletteColor quote{8};
  PaletteColor table_border{6};
  PaletteColor code_block_border{8};
  PaletteColor spinner_active{12};
  PaletteColor spinner_done{10};
  PaletteColor spinner_failed{9};
};

struct Style {
  std::optional<PaletteColor> color;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

/// The sequence that sets `color` as foreground: ESC[38;5;Nm, or ESC[m when
/// colours are off (`no_color`).
std::string color_on(PaletteColor color, bool no_color);

/// The sequence that ends a colour without attributes: ESC[39m, or ESC[m
/// when colours are off.
std::string color_off(bool no_color);

/// Appends `text` written in `style`: colour, then bold/italic/underline,
/// the text, then ESC[0m when an attribute was set, else the colour's end.
/// Plain text gets no sequence at all.
void append_styled(std::string& out, std::string_view text, const Style& style, bool no_color);

/// `append_styled` into a new string.
std::string styled(std::string_view text, const Style& style, bool no_color);

/// Terminal columns of `text` with escape sequences left out (ESC '[' up to
/// the first ASCII letter; a lone ESC alone): a wide character counts two, a
/// combining mark none, as the line editor counts them.
std::size_t visible_width(std::string_view text);

/// `text` (which may hold styling sequences) broken into lines of at most
/// `width` columns: at spaces where a word fits, inside a word that is wider
/// than a line. Styling open at a break is ended at the line's end and opened
/// again on the next line, so nothing bleeds into what is drawn beside it.
std::vector<std::string> wrap_styled(std::string_view text, std::size_t width);

/// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

/// `text` without Unicode white space at its end.
std::string_view trim_end_unicode(std::string_view text);

/// `text` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);

}  // namespace tarvik::render
