// A tool call's input text as the scheduler reads it and writes it back.
// Writing what was read, reading that and writing again gives the same text.
// The head of a large input, read for a preview with its long strings cut,
// is the head of the whole input's text (the input is made large with white
// space after it, so that the preview reads it the way a whole file to
// write is read).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/tool_input.hpp"
#include "fuzz_util.hpp"
#include "support/json_pieces.hpp"
#include "support/utf8.hpp"

namespace {

// The first `bytes` of `value` as a large input's head is written.
std::string head_of(const nlohmann::json& value, std::size_t bytes) {
  support::JsonPieces pieces;
  pieces.value(value);
  const auto cursor = pieces.open();
  std::string head(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const std::size_t n = cursor->read(head.data() + got, bytes - got);
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  return head;
}

}  // namespace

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
  fuzz::check(input.compact_head(bytes) == head_of(runtime::parse_input(large), bytes),
              "a large input's head is the head of its whole text");
  return 0;
}
