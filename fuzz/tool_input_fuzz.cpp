// A tool call's input text as the scheduler reads it and writes it back.
// Writing what was read, reading that and writing again gives the same text.
// The head of a large input, read for a preview with its long strings cut,
// is the head of the whole input's text (the input is made large with white
// space after it, so that the preview reads it the way a whole file to
// write is read).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/tool_input.hpp"
#include "fuzz_util.hpp"
#include "support/json_pieces.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = runtime::parse_input(text);
  const std::string written = runtime::render_compact(value);
  fuzz::check(support::is_valid_utf8(written), "written input is UTF-8");
  fuzz::check(runtime::render_compact(runtime::parse_input(written)) == written, "writing read input is stable");

  // The preview's size comes from the first byte, so that strings both
  // shorter and longer than what it keeps of them are met.
  const std::size_t bytes = size > 0 ? data[0] % 64 + 1 : 8;
  const std::string large = text + std::string(std::size_t{1} << 20, ' ');
  const auto input = runtime::ToolInput::from_text(support::SharedText(large));
  // The pieces view the value's long strings: it is kept while they are read.
  const nlohmann::json large_value = runtime::parse_input(large);
  support::JsonPieces whole;
  whole.value(large_value);
  fuzz::check(input.compact_head(bytes) == whole.head(bytes),
              "a large input's head is the head of its whole text");
  return 0;
}
