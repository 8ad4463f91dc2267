// Glob patterns on arbitrary pattern and path text. A pattern without
// wildcards matches exactly its own text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exec/glob_pattern.hpp"
#include "fuzz_util.hpp"
#include "support/utf8.hpp"

// Splits the input into a pattern and a path, matches one against the other, and checks the answer
// where the pattern is literal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Fields input(data, size);
  // Must run before rest(): `a*\|b` gives pattern `a*` and path `b`.
  const std::string pattern_text = input.next(256);
  const std::string path = input.rest();

  auto pattern = runtime::compile_glob(pattern_text);
  if (!pattern) {
    // A position equal to the size, just past the last byte, is accepted.
    fuzz::check(pattern.error().position <= pattern_text.size(), "the error position is inside the pattern");
    return 0;
  }
  const bool matched = runtime::glob_matches(*pattern, path);
  if (const auto literal = runtime::glob_literal(*pattern)) {
    fuzz::check(runtime::glob_matches(*pattern, *literal), "a literal pattern matches its text");
    // A path that is not UTF-8 is still matched above, but its result is not compared.
    if (support::is_valid_utf8(path)) fuzz::check(matched == (path == *literal), "a literal pattern matches only its text");
  }
  return 0;
}
