// A tool call's input text as the scheduler reads it and writes it back.
// Writing what was read, reading that and writing again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/tool_input.hpp"
#include "fuzz_util.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nlohmann::json value = runtime::parse_input(text);
  const std::string written = runtime::render_compact(value);
  fuzz::check(support::is_valid_utf8(written), "written input is UTF-8");
  fuzz::check(runtime::render_compact(runtime::parse_input(written)) == written, "writing read input is stable");
  return 0;
}
