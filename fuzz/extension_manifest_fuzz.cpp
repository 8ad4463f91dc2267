// An extension's manifest text, arbitrary: read, and a refusal names the
// manifest's path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "discovery/extensions.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto manifest = runtime::parse_manifest(text, "/ext/manifest.json");
  if (!manifest) fuzz::check(manifest.error().find("/ext/manifest.json") != std::string::npos, "a refusal names the file");
  return 0;
}
