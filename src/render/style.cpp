/*
 * Builds the escape sequences of styled text, and measures, wraps and trims text. Measuring and
 * wrapping skip a sequence by the same rule, ESC '[' up to the first ASCII letter, so widths and
 * break points agree. Wrapping first splits the text into units, then places them while it tracks
 * the styling in force. Trimming looks at characters alone and knows nothing of sequences.
 */
#include "render/style.hpp"

#include <vector>

#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik::render {

std::string color_on(PaletteColor color, bool no_color) {
  if (no_color) return "\x1b[m";
  return "\x1b[38;5;" + std::to_string(color.index) + "m";
}

std::string color_off(bool no_color) { return no_color ? "\x1b[m" : "\x1b[39m"; }

void append_styled(std::string& out, std::string_view text, const Style& style, bool no_color) {
  if (style.color) out += color_on(*style.color, no_color);
  if (style.bold) out += "\x1b[1m";
  if (style.italic) out += "\x1b[3m";
  if (style.underline) out += "\x1b[4m";
  out += text;
  // ESC[0m ends the colour together with the attributes, so no separate colour end is needed.
  if (style.bold || style.italic || style.underline) {
    out += "\x1b[0m";
  } else if (style.color) {
    out += color_off(no_color);
  }
}

std::string styled(std::string_view text, const Style& style, bool no_color) {
  std::string out;
  append_styled(out, text, style, no_color);
  return out;
}

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == '\x1b') {
      if (pos + 1 < text.size() && text[pos + 1] == '[') {
        pos += 2;
        while (pos < text.size() && !((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= 'a' && text[pos] <= 'z'))) ++pos;
        if (pos < text.size()) ++pos;
      } else {
        ++pos;  // the character after a lone ESC still counts
      }
      continue;
    }
    // Decoding moves `pos` past the character, which is what advances the loop here.
    width += support::cell_width(support::decode_utf8_at(text, pos));
  }
  return width;
}

namespace {

// One piece of styled text: an escape sequence (no width), a space, or one
// other character.
struct Unit {
  std::string_view bytes;
  std::size_t width = 0;
  bool sequence = false;
  bool space = false;
};

// The views point into `text`, which must outlive the units; joined in order they give `text`
// back.
std::vector<Unit> units_of(std::string_view text) {
  std::vector<Unit> units;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (text[pos] == '\x1b') {
      ++pos;
      if (pos < text.size() && text[pos] == '[') {
        ++pos;
        while (pos < text.size() && !((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= 'a' && text[pos] <= 'z'))) ++pos;
        if (pos < text.size()) ++pos;
      }
      units.push_back(Unit{text.substr(start, pos - start), 0, true, false});
      continue;
    }
    const char32_t cp = support::decode_utf8_at(text, pos);
    units.push_back(Unit{text.substr(start, pos - start), support::cell_width(cp), false, cp == U' '});
  }
  return units;
}

// ESC[m means the same as ESC[0m. With colours off it is also what `color_on` writes, so it clears
// the tracked styling.
bool is_reset(std::string_view sequence) { return sequence == "\x1b[0m" || sequence == "\x1b[m"; }

}  // namespace

std::vector<std::string> wrap_styled(std::string_view text, std::size_t width) {
  if (width == 0) width = 1;
  const std::vector<Unit> units = units_of(text);
  std::vector<std::string> lines(1);
  std::size_t used = 0;
  std::string active;  // styling sequences in force since the last reset
  auto new_line = [&] {
    // The reset goes to the finished line only: `active` is kept and replayed at the start of the
    // next one.
    if (!active.empty()) lines.back() += "\x1b[0m";
    lines.emplace_back(active);
    used = 0;
  };
  auto put = [&](const Unit& u) {
    lines.back() += u.bytes;
    used += u.width;
    if (u.sequence) {
      if (is_reset(u.bytes)) {
        active.clear();
      } else {
        active += u.bytes;
      }
    }
  };
  std::size_t i = 0;
  while (i < units.size()) {
    if (units[i].space) {
      // Spaces that would end a line are dropped with the break.
      std::size_t j = i;
      // Sequences between the spaces belong to the run but add no width.
      std::size_t spaces = 0;
      while (j < units.size() && (units[j].space || units[j].sequence)) spaces += units[j++].width;
      std::size_t word = 0;
      for (std::size_t k = j; k < units.size() && !units[k].space; ++k) word += units[k].width;
      // At width 10 with 6 columns used, one space and a word of 4 make 11, so the line breaks; a
      // word of 3 stays. A word wider than a whole line doesn't move down but starts here and is
      // broken inside.
      if (used > 0 && used + spaces + word > width && word <= width) {
        new_line();
        // Sequences among the dropped spaces are still written, as they may set the style of the
        // next word.
        for (std::size_t k = i; k < j; ++k) {
          if (units[k].sequence) put(units[k]);
        }
        i = j;
        continue;
      }
      for (; i < j; ++i) {
        if (units[i].space && used + units[i].width > width) {
          new_line();
          continue;
        }
        put(units[i]);
      }
      continue;
    }
    // Inside a word: only a word wider than the line is broken here.
    if (used > 0 && used + units[i].width > width) new_line();
    // On an empty line the unit is placed whatever its width, so the loop moves on even with a
    // two-column character at width 1.
    put(units[i]);
    ++i;
  }
  return lines;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

// Start of the UTF-8 sequence that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Needs `end` above 0. It steps back over at most three continuation bytes (10xxxxxx), as a
  // UTF-8 sequence has four bytes at most: from the end of E3 80 80 it stops at E3.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_start(text, end);
    std::size_t pos = start;
    const char32_t cp = support::decode_utf8_at(text, pos);
    // When decoding doesn't stop exactly at `end`, the bytes are not one whole character, and
    // trimming ends there.
    if (pos != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_end_unicode(text);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(support::decode_utf8_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

}  // namespace tarvik::render
