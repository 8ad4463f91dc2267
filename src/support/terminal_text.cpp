#include "support/terminal_text.hpp"

#include <unistd.h>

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
