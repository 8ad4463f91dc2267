#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace support {

/// The index of the first byte at or after `from` that a JSON string cannot
/// hold as it is (a quote, a backslash or a control character), or
/// `text.size()` when there is none. Looks at eight bytes at a time: strings
/// of megabytes (a tool result, and a request carrying one) are read and
/// written through here, and most of their bytes need nothing.
inline std::size_t next_json_special(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = from;
  while (size - i >= 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    const std::uint64_t quote = v ^ (kOnes * '"');
    const std::uint64_t slash = v ^ (kOnes * '\\');
    // The high bit of a lane is set in a term exactly when, for some lane,
    // the byte is zero (the quote or backslash terms) or below 0x20 (the
    // last one): exact for "any lane", which is all that is asked here.
    const std::uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((v - kOnes * 0x20) & ~v);
    if ((hit & kHigh) != 0) break;
    i += 8;
  }
  while (i < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++i;
  }
  return i;
}

}  // namespace support
