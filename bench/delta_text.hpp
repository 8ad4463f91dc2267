#pragma once

#include <string>

// Text pieces the size of real streamed deltas, with the escapes and
// multi-byte characters real answers carry; the same seed gives the same
// pieces, so runs compare.
namespace bench {

inline std::string delta_piece(unsigned& seed, unsigned min_words, unsigned spread) {
  static const char* const kWords[] = {"the ",    "function ", "returns ", "a ",      "value\n",  "\"quoted\" ",
                                       "café ",   "naïve ",    "日本語 ",  "x = 1; ", "\\path\\ ", "{braces} ",
                                       "error: ", "\t",        "lines ",   "of ",     "code ",     "and "};
  std::string out;
  seed = seed * 1103515245u + 12345u;
  const unsigned words = min_words + (seed >> 16) % spread;
  for (unsigned i = 0; i < words; ++i) {
    seed = seed * 1103515245u + 12345u;
    out += kWords[(seed >> 16) % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

}  // namespace bench
