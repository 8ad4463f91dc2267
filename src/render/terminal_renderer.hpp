#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "render/markdown_cutter.hpp"
#include "render/style.hpp"

// Turns the Markdown a model writes into text for a colour terminal:
// styled headings and emphasis, list bullets, quote bars, links, inline
// code, box-drawn tables and framed, highlighted code blocks. Text from the
// model never carries control characters through; only the renderer's own
// sequences reach the terminal.
namespace tarvik::render {

class SyntaxSet;

/// A failed write or flush of the terminal, as text.
struct WriteError {
  std::string message;
};

struct LinkState {
  std::string destination;
  std::string text;
};

struct TableState {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> current_row;
  std::string current_cell;
  bool in_head = false;

  /// Moves a non-empty `current_row` into `headers` (inside the head) or
  /// `rows`; an empty row is dropped.
  void finish_row();
};

/// What one rendering tracks while it walks the document.
struct RenderState {
  std::vector<std::optional<std::uint64_t>> list_stack;  // next number, or none for bullets
  std::vector<LinkState> link_stack;
  std::optional<TableState> table;
  unsigned emphasis = 0;
  unsigned strong = 0;
  unsigned quote_depth = 0;
  std::optional<int> heading;
  bool in_code_block = false;
  std::string code_language;
  std::string code_buffer;
};

class TerminalRenderer {
 public:
  /// A renderer that colours code with `syntaxes` (the embedded set when
  /// none is given). With `no_color` (the user's NO_COLOR), palette colours
  /// are written as ESC[m; attributes and code colours stay.
  explicit TerminalRenderer(bool no_color = false, const SyntaxSet* syntaxes = nullptr);

  const ColorTheme& color_theme() const { return theme_; }
  bool no_color() const { return no_color_; }

  /// The terminal's width in columns; 0 (the default) for no limit. A table
  /// wider than this gets narrower columns whose cells wrap inside them,
  /// instead of lines the terminal wraps across the borders.
  void set_width(std::size_t columns) { width_ = columns; }
  std::size_t width() const { return width_; }

  /// The rendering of a whole document, without trailing white space.
  /// Never fails: malformed Markdown renders as the parser reads it. The
  /// document goes to the parser in the pieces a stream of it would be cut
  /// into (`MarkdownStreamState`), so streamed and whole text render alike.
  std::string render_markdown(std::string_view markdown) const;

  /// One piece of a longer document, as the parser reads it alone, trailing
  /// white space kept; `follows_output` when earlier pieces rendered
  /// something (a heading then starts on a new line).
  std::string render_piece(std::string_view markdown, bool follows_output) const;

  /// Renders `markdown`, writes it to `out` followed by a newline unless it
  /// already ends in one, and flushes; the first write or flush error.
  tl::expected<void, WriteError> stream_markdown(std::string_view markdown, std::FILE* out) const;

  /// One table line: each cell (empty past the row's end) padded to its
  /// column's width, header cells in the heading colour and bold.
  std::string render_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
                               bool is_header) const;

 private:
  friend class DocumentWalker;
  ColorTheme theme_;
  bool no_color_;
  const SyntaxSet* syntaxes_;
  std::size_t width_ = 0;
};

/// Renders the pieces of one document in order and joins them as one
/// rendering of the whole: white space at the end of a piece's rendering is
/// held back until more follows (the end of a whole rendering has none), and
/// a heading after earlier output starts on a new line as it would there.
class PieceJoiner {
 public:
  /// Appends to `out` what `piece` adds to the rendering so far.
  void add(const TerminalRenderer& renderer, const MarkdownPiece& piece, std::string& out);

 private:
  std::string held_space_;
  bool any_output_ = false;
};

/// `line` on the code-block background (palette 236): resets inside it keep
/// the background, and a trailing newline stays outside the coloured part.
std::string apply_code_block_background(std::string_view line);

/// Writes all of `text` to `out` and flushes; the error of the first failing step.
tl::expected<void, WriteError> write_and_flush(std::FILE* out, std::string_view text);

}  // namespace tarvik::render
