#include "support/terminal_text.hpp"

#include <unistd.h>

#include <unicode/uchar.h>

#include "support/utf8.hpp"

namespace support {

std::string neutralize_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = support::decode_utf8_at(text, pos);
    const bool control = (cp < 0x20 && cp != U'\n' && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F);
    support::append_utf8(out, control ? U'\uFFFD' : cp);
  }
  return out;
}

std::size_t cell_width(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  int category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || cp == 0x200B) return 0;
  int east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) width += cell_width(decode_utf8_at(text, pos));
  return width;
}

std::string terminal_safe(std::FILE* stream, std::string_view text) {
  if (stream && isatty(fileno(stream))) return neutralize_controls(text);
  return std::string(text);
}

void write_model_text(std::FILE* stream, std::string_view text) {
  const auto safe = terminal_safe(stream, text);
  std::fwrite(safe.data(), 1, safe.size(), stream);
  std::fflush(stream);
}

}  // namespace support
