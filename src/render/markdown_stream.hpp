#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/markdown_cutter.hpp"
#include "render/terminal_renderer.hpp"

// Streamed model text is rendered a block at a time, at the cuts of
// `MarkdownCutter`, so the terminal shows each finished block while the
// rest is still arriving, and the pieces add up to the whole rendering.
namespace tarvik::render {

class MarkdownStreamState {
 public:
  /// Appends `delta`; when the held text now has cuts, renders the text up to
  /// the last of them and returns it (possibly empty), else none.
  std::optional<std::string> push(const TerminalRenderer& renderer, std::string_view delta);

  /// Takes all held text (the end of a stream) and returns the rest of the
  /// rendering; none when nothing more is written. The state is then ready
  /// for a new stream.
  std::optional<std::string> finish(const TerminalRenderer& renderer);

  /// The text received and not yet rendered.
  std::string_view pending() const { return cutter_.pending(); }

 private:
  MarkdownCutter cutter_;
  PieceJoiner joiner_;
  std::vector<MarkdownPiece> pieces_;
};

}  // namespace tarvik::render
