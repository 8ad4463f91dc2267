// A stdio MCP server's output, arbitrary, split into messages in both
// framings (JSON lines and Content-Length blocks). The bytes arrive in the
// pieces the first byte picks, as reads from a pipe would cut them; the
// messages must be the same as when they come in one piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_util.hpp"
#include "mcp/jsonrpc.hpp"

namespace {

// The messages as text (unreadable ones as a marker), and whether the
// stream failed; limited so a small size limit is also exercised.
std::vector<std::string> decode(std::string_view bytes, std::size_t piece, bool& failed) {
  runtime::mcp_bridge::FrameDecoder decoder(4096);
  std::vector<std::string> messages;
  failed = false;
  for (std::size_t at = 0; at < bytes.size() && !failed; at += piece) {
    decoder.feed(bytes.substr(at, piece));
    while (true) {
      auto next = decoder.next();
      if (!next) {
        failed = true;
        break;
      }
      if (!*next) break;
      if (const auto* json = std::get_if<nlohmann::json>(&**next)) {
        messages.push_back(json->dump());
        (void)runtime::mcp_bridge::take_reply(**next, 1);
      } else {
        messages.emplace_back("<unreadable>");
      }
    }
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::max<std::size_t>(1, data[0] % 17);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool whole_failed = false;
  bool cut_failed = false;
  const auto whole = decode(bytes, bytes.size() + 1, whole_failed);
  const auto cut = decode(bytes, piece, cut_failed);
  if (!whole_failed && !cut_failed) fuzz::check(whole == cut, "cut and whole streams give the same messages");
  (void)runtime::mcp_bridge::top_level_id(bytes);
  return 0;
}
