// Terminal input bytes, arbitrary, through the key decoder: fed whole, then
// in pieces the first byte picks. Reads cut sequences anywhere, so both must
// give the same events once the escape time-out has passed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "repl/keys.hpp"

namespace {

std::vector<tarvik::input::InputEvent> decode(std::string_view bytes, std::size_t piece) {
  tarvik::input::KeyDecoder decoder;
  std::vector<tarvik::input::InputEvent> events;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto more = decoder.feed(bytes.substr(at, piece));
    events.insert(events.end(), more.begin(), more.end());
  }
  auto rest = decoder.timeout();
  events.insert(events.end(), rest.begin(), rest.end());
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::max<std::size_t>(1, data[0] % 9);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::check(decode(bytes, bytes.size() + 1) == decode(bytes, piece), "cut input decodes as whole input");
  return 0;
}
