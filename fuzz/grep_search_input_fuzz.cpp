// The grep tool's input record on arbitrary text, read from the text and from
// the value it parses to; both readers must agree on whether it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exec/grep_search_input.hpp"
#include "fuzz_util.hpp"
#include "support/json_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto from_text = support::decode_text<runtime::GrepSearchInput>(text);
  if (auto value = support::parse_value(text)) {
    const auto from_value = support::decode_value<runtime::GrepSearchInput>(*value);
    if (from_text) fuzz::check(from_value.has_value(), "an input read from text reads from its value");
  }
  return 0;
}
