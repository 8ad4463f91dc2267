/*
 * Passes streamed text through the cutter and one joiner, which carries the white space between
 * pieces from call to call.
 */
#include "render/markdown_stream.hpp"

namespace tarvik::render {

std::optional<std::string> MarkdownStreamState::push(const TerminalRenderer& renderer, std::string_view delta) {
  pieces_.clear();
  cutter_.push(delta, pieces_);
  if (pieces_.empty()) return std::nullopt;
  std::string out;
  for (const auto& piece : pieces_) joiner_.add(renderer, piece, out);
  return out;
}

std::optional<std::string> MarkdownStreamState::finish(const TerminalRenderer& renderer) {
  std::string out;
  if (auto rest = cutter_.finish()) joiner_.add(renderer, *rest, out);
  // Drops the trailing white space still held, so the next stream doesn't open with it.
  joiner_ = PieceJoiner();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tarvik::render
