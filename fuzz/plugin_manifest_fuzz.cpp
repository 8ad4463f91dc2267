// A plugin's manifest file, arbitrary, read as discovery reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_util.hpp"
#include "plugins/manifest.hpp"

// Writes the input once as plugin.json, then loads that folder twice, with path checks deferred
// and then immediate. Both results are dropped, so only a crash or hang fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::write_scratch("plugin/plugin.json", text);
  (void)plugins::load_plugin_from_directory(fuzz::scratch_dir() / "plugin", plugins::PathCheck::Deferred);
  (void)plugins::load_plugin_from_directory(fuzz::scratch_dir() / "plugin", plugins::PathCheck::Now);
  return 0;
}
