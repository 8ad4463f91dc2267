// Settings files on arbitrary text: the strict reader, one file as the loader
// reads it, and a user and a project layer merged. A file must load as what
// its text reads as, or as the defaults when it does not read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "config/settings_internal.hpp"
#include "fuzz_util.hpp"
#include "support/env.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The user layer is read from the settings home; keep it in the scratch
  // folder, never the real one.
  support::set_env("TARVIK_CONFIG_HOME", (fuzz::scratch_dir() / "home").string());
  support::set_env("HOME", fuzz::scratch_dir().string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = support::decode_text<runtime::Settings>(text);
  if (decoded) {
    auto value = support::parse_value(text);
    if (value) fuzz::check(support::decode_value<runtime::Settings>(*value).has_value(), "settings read from text read from their value");
  }

  const auto file = fuzz::write_scratch("home/settings.json", text);
  const runtime::Settings loaded = runtime::load_settings_file(file);
  const runtime::Settings expected = support::is_valid_utf8(text) && decoded ? *decoded : runtime::Settings{};
  fuzz::check(loaded == expected, "a settings file loads as its text reads");

  fuzz::write_scratch("project/.tarvik/settings.json", text);
  (void)runtime::load_settings(fuzz::scratch_dir() / "project", runtime::WorkspaceTrust::Trusted);
  (void)runtime::load_settings(fuzz::scratch_dir() / "project", runtime::WorkspaceTrust::Untrusted);
  return 0;
}
