// `.env` parsing on arbitrary text. Every entry is a non-empty, trimmed name
// without "=" or a line break, and both name and value lie inside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/oauth.hpp"
#include "fuzz_util.hpp"
#include "support/utf8.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const runtime::DotenvEntry& entry : runtime::parse_dotenv(text)) {
    fuzz::check(!entry.name.empty(), "names are not empty");
    fuzz::check(entry.name.find_first_of("=\n") == std::string_view::npos, "names hold no = or line break");
    fuzz::check(support::trim_unicode(entry.name) == entry.name, "names are trimmed");
    fuzz::check(entry.value.find('\n') == std::string_view::npos, "values hold no line break");
    fuzz::check(inside(entry.name, text) && inside(entry.value, text), "entries point into the text");
  }
  return 0;
}
