// `.mcp.json` files on arbitrary text: one file, the user's and the
// project's merged, and an entry as the settings reader reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/mcp_json.hpp"
#include "fuzz_util.hpp"
#include "support/env.hpp"
#include "support/json_decode.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The user file lives in the settings home; keep it in the scratch folder.
  support::set_env("TARVIK_CONFIG_HOME", (fuzz::scratch_dir() / "home").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto file = fuzz::write_scratch("home/.mcp.json", text);
  const auto servers = runtime::load_mcp_json_file(file);
  if (servers) {
    for (const auto& [name, entry] : *servers) fuzz::check(entry.transport == "stdio", "file entries are stdio");
  }

  fuzz::write_scratch("project/.tarvik/.mcp.json", text);
  const auto merged = runtime::load_mcp_json(fuzz::scratch_dir() / "project");
  // The same file on both sides merges to itself.
  fuzz::check(merged == servers.value_or(runtime::McpServerMap{}), "a file merged with itself is unchanged");

  (void)support::decode_text<runtime::McpServerEntry>(text);
  (void)support::decode_text<runtime::McpServerMap>(text);
  return 0;
}
