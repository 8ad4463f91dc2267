// Action messages a front end receives, on arbitrary text: reading one must
// give an Action or an error naming what was wrong, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "events/action.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto action = events::read_action(text);
  if (!action) fuzz::check(!action.error().message.empty(), "a refused action says why");
  return 0;
}
