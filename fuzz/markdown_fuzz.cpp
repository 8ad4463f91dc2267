// Markdown from a model, arbitrary: rendered whole, and streamed in the
// pieces the first byte picks, as deltas arrive. Either must finish within
// the per-input time limit (a slow reader is quadratic on long text).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "render/markdown_stream.hpp"
#include "render/terminal_renderer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::max<std::size_t>(1, data[0] % 64);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const tarvik::render::TerminalRenderer renderer;
  static const tarvik::render::TerminalRenderer narrow = [] {
    tarvik::render::TerminalRenderer r(true);
    r.set_width(20);
    return r;
  }();
  (void)renderer.render_markdown(text);
  (void)narrow.render_markdown(text);

  tarvik::render::MarkdownStreamState stream;
  for (std::size_t at = 0; at < text.size(); at += piece) (void)stream.push(renderer, text.substr(at, piece));
  (void)stream.finish(renderer);
  fuzz::check(stream.pending().empty(), "a finished stream holds nothing back");
  return 0;
}
