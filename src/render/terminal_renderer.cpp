/*
 * Turns Markdown into terminal text. A document is split by the cutter, each piece is parsed into
 * a cmark tree and walked, and a joiner adds up the results with the white space between them.
 * During the walk, inline text goes to the innermost open link, else to the open table cell, else
 * to the output, because a link's label and a table's column widths must be complete before they
 * can be written. Strings taken from the tree pass through `safe` before they are styled or
 * measured, so the sequences in the result are the renderer's own.
 */
#include "render/terminal_renderer.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "render/highlighter.hpp"
#include "support/terminal_text.hpp"

namespace tarvik::render {

namespace {

constexpr PaletteColor kWhite{15};
constexpr PaletteColor kLightBlue{12};
constexpr PaletteColor kGrey{7};

// Levels of nested lists that indent their items further.
constexpr std::size_t kMaxListIndentLevels = 8;

// Pipes a line may hold for its text to be read with tables.
constexpr std::size_t kMaxTableColumns = 128;

// Objects of cmark's C interface must go back to its own free functions; these deleters do that on
// each way out of a scope.
struct DocumentDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};

// Whether a line holds more than `kMaxTableColumns` pipes. The table
// parser's cost grows with the square of a row's cells, so such text is read
// without tables: no table that wide fits a terminal anyway.
bool has_overwide_row(std::string_view markdown) {
  std::size_t pipes = 0;
  for (const char c : markdown) {
    if (c == '\n') {
      pipes = 0;
    } else if (c == '|' && ++pipes > kMaxTableColumns) {
      // The 129th pipe on one line decides for the whole text, even inside a code span or a fence,
      // since nothing is parsed yet.
      return true;
    }
  }
  return false;
}

std::unique_ptr<cmark_node, DocumentDeleter> parse(std::string_view markdown) {
  // A static initializer runs once, even when several threads arrive together; the comma
  // expression only gives it a value to store.
  static const bool registered = (cmark_gfm_core_extensions_ensure_registered(), true);
  (void)registered;
  // The footnote option makes references arrive as nodes of their own, which the walker handles.
  // The smart option turns straight quotes and runs of hyphens in text into typographic ones.
  std::unique_ptr<cmark_parser, ParserDeleter> parser(
      cmark_parser_new(CMARK_OPT_SMART | CMARK_OPT_FOOTNOTES | CMARK_OPT_UNSAFE));
  const bool tables = !has_overwide_row(markdown);
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    // Only tables are left out for an overwide row; the other extensions still apply.
    if (!tables && std::strcmp(name, "table") == 0) continue;
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // Finishing hands the tree to the caller, so it outlives the parser, which is freed on return.
  return std::unique_ptr<cmark_node, DocumentDeleter>(cmark_parser_finish(parser.get()));
}

// Model text that reaches the terminal: no control characters but newline
// and tab, so it can't move the cursor, retitle the window or ring.
std::string safe(const char* text) { return text ? support::neutralize_controls(text) : std::string(); }

// Extension nodes get their type numbers at registration, so they can't be case labels and are
// told apart by name.
bool type_is(cmark_node* node, const char* name) {
  const char* type = cmark_node_get_type_string(node);
  return type && std::strcmp(type, name) == 0;
}

// A paragraph of a tight list item stands for its text alone: no blank
// line after it.
bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

}  // namespace

// Files the collected cells as the header or as a body row, depending on `in_head`, which the
// walker sets around the header. A row without cells is dropped. The final clear is needed because
// a moved-from vector has no specified content.
void TableState::finish_row() {
  if (current_row.empty()) return;
  if (in_head) {
    headers = std::move(current_row);
  } else {
    rows.push_back(std::move(current_row));
  }
  current_row.clear();
}

// Renders one tree. What `enter` opens in the state, `leave` closes, so the state describes the
// nodes around the current one. Block structure such as bullets and blank lines is written
// straight to `out_`, while inline content goes through `sink`. It keeps a reference to the
// renderer, which must outlive it.
class DocumentWalker {
 public:
  DocumentWalker(const TerminalRenderer& renderer, bool follows_output)
      : r_(renderer), follows_output_(follows_output) {}

  std::string walk(cmark_node* document) {
    std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document));
    cmark_event_type event;
    // Leaf nodes such as text, code and line breaks get an enter event only, so they are handled
    // whole in `enter`.
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (event == CMARK_EVENT_ENTER) {
        enter(node);
      } else {
        leave(node);
      }
    }
    // A plain return would copy the member. After the move the walker is spent and can't serve a
    // second document.
    return std::move(out_);
  }

 private:
  void sink(std::string_view text) {
    // The order matters for a link in a table cell: its text gathers in the link first, and the
    // finished link then goes to the cell.
    if (!s_.link_stack.empty()) {
      s_.link_stack.back().text += text;
    } else if (s_.table) {
      s_.table->current_cell += text;
    } else {
      out_ += text;
    }
  }

  void styled_to_sink(std::string_view text, const Style& style) {
    std::string piece;
    append_styled(piece, text, style, r_.no_color_);
    sink(piece);
  }

  // One colour is chosen while bold and italic add up. A heading's colour wins over strong, strong
  // over emphasis, and a quote over all of them: strong text in a level 3 heading is bold light
  // blue, and inside a quote it is bold in the quote colour.
  Style text_style() const {
    Style style;
    style.bold = s_.strong > 0 || (s_.heading && *s_.heading <= 2);
    style.italic = s_.emphasis > 0;
    if (s_.heading) {
      switch (*s_.heading) {
        case 1: style.color = r_.theme_.heading; break;
        case 2: style.color = kWhite; break;
        case 3: style.color = kLightBlue; break;
        default: style.color = kGrey; break;
      }
    } else if (s_.strong > 0) {
      style.color = r_.theme_.strong;
    } else if (s_.emphasis > 0) {
      style.color = r_.theme_.emphasis;
    }
    if (s_.quote_depth > 0) style.color = r_.theme_.quote;
    return style;
  }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HEADING:
        s_.heading = cmark_node_get_heading_level(node);
        // The walker sees only its own piece in `out_`, so `follows_output_` tells it of earlier
        // ones. Without it, the line above a heading would depend on where the text was cut.
        if (!out_.empty() || follows_output_) out_ += '\n';
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        // A quote that is the first block of a list item stays on the line of the bullet.
        if (cmark_node_previous(node)) start_on_own_line();
        ++s_.quote_depth;
        append_styled(out_, "│ ", Style{r_.theme_.quote}, r_.no_color_);
        return;
      case CMARK_NODE_LIST:
        if (cmark_node_get_list_type(node) == CMARK_ORDERED_LIST) {
          // The entry holds the number of the next item to come; a bullet list has an empty entry.
          s_.list_stack.emplace_back(static_cast<std::uint64_t>(cmark_node_get_list_start(node)));
        } else {
          s_.list_stack.emplace_back(std::nullopt);
        }
        return;
      case CMARK_NODE_ITEM:
        start_item(node);
        return;
      case CMARK_NODE_EMPH: ++s_.emphasis; return;
      case CMARK_NODE_STRONG: ++s_.strong; return;
      case CMARK_NODE_TEXT:
        styled_to_sink(safe(cmark_node_get_literal(node)), text_style());
        return;
      case CMARK_NODE_CODE:
        styled_to_sink(std::string("`").append(safe(cmark_node_get_literal(node))).append("`"), Style{r_.theme_.inline_code});
        return;
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
        sink(safe(cmark_node_get_literal(node)));
        return;
      case CMARK_NODE_FOOTNOTE_REFERENCE:
        // The parser keeps a reference's number in order of use, not the
        // label as written; for the usual numeric labels they agree.
        sink(std::string("[").append(safe(cmark_node_get_literal(node))).append("]"));
        return;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        sink("\n");
        return;
      case CMARK_NODE_THEMATIC_BREAK:
        start_on_own_line();
        out_ += "---\n";
        return;
      case CMARK_NODE_LINK:
        // From here on `sink` collects the label in this entry, until `end_link` writes the link
        // as a whole.
        s_.link_stack.push_back(LinkState{safe(cmark_node_get_url(node)), {}});
        return;
      case CMARK_NODE_IMAGE:
        // The image's children are still visited after this, so its description follows the tag as
        // ordinary text.
        styled_to_sink("[image:" + safe(cmark_node_get_url(node)) + "]", Style{r_.theme_.link});
        return;
      case CMARK_NODE_CODE_BLOCK:
        code_block(node);
        return;
      default:
        break;
    }
    if (type_is(node, "table")) {
      s_.table = TableState{};
    } else if (type_is(node, "table_header")) {
      if (s_.table) s_.table->in_head = true;
    } else if (type_is(node, "table_row")) {
      if (s_.table) {
        s_.table->current_row.clear();
        s_.table->current_cell.clear();
      }
    } else if (type_is(node, "table_cell")) {
      if (s_.table) s_.table->current_cell.clear();
    }
  }

  void leave(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_PARAGRAPH:
        // In a tight item the line is ended by the item itself when it is left.
        if (!in_tight_item(node)) out_ += "\n\n";
        return;
      case CMARK_NODE_HEADING:
        s_.heading.reset();
        out_ += "\n\n";
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        if (s_.quote_depth > 0) --s_.quote_depth;
        out_ += '\n';
        return;
      case CMARK_NODE_LIST:
        if (!s_.list_stack.empty()) s_.list_stack.pop_back();
        // A nested list ends where its parent item goes on: its last item
        // ended the line already, and a blank line there would split the
        // parent list.
        if (!s_.list_stack.empty()) return;
        out_ += '\n';
        return;
      case CMARK_NODE_ITEM:
        // An item whose last block (a nested list, a loose paragraph)
        // ended its line needs no newline of its own.
        if (s_.table || !s_.link_stack.empty() || out_.empty() || out_.back() != '\n') sink("\n");
        return;
      case CMARK_NODE_EMPH:
        if (s_.emphasis > 0) --s_.emphasis;
        return;
      case CMARK_NODE_STRONG:
        if (s_.strong > 0) --s_.strong;
        return;
      case CMARK_NODE_LINK: end_link(); return;
      default: break;
    }
    if (type_is(node, "table")) {
      end_table();
    } else if (type_is(node, "table_header")) {
      if (s_.table) {
        s_.table->finish_row();
        s_.table->in_head = false;
      }
    } else if (type_is(node, "table_row")) {
      if (s_.table) s_.table->finish_row();
    } else if (type_is(node, "table_cell")) {
      if (s_.table) {
        // The trimmed text is a view into `current_cell`, so it must be copied into the row before
        // the buffer is cleared.
        s_.table->current_row.emplace_back(trim_unicode(s_.table->current_cell));
        s_.table->current_cell.clear();
      }
    }
  }

  // A block that follows text of the same item (a nested list after the
  // item's tight paragraph, a code block after its first line) starts on a
  // line of its own instead of running into that text.
  void start_on_own_line() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }

  void start_item(cmark_node* node) {
    start_on_own_line();
    // Past a few levels deeper items keep the deepest indentation: each
    // level adding its own would make a list nested thousands deep (a few
    // bytes a level in the text) render to a text the square of its size.
    const std::size_t depth = std::min(s_.list_stack.size(), kMaxListIndentLevels + 1);
    // The outermost list gets no indentation and a third level gets four spaces. From the ninth
    // level on it stays at sixteen.
    for (std::size_t i = 1; i < depth; ++i) out_ += "  ";
    if (depth > 0 && s_.list_stack.back()) {
      out_ += std::to_string(*s_.list_stack.back()) + ". ";
      // The count lives in the list's own entry, so a nested list between two items doesn't
      // disturb it.
      s_.list_stack.back() = *s_.list_stack.back() + 1;
    } else {
      out_ += "• ";
    }
    if (type_is(node, "tasklist")) sink(cmark_gfm_extensions_get_tasklist_item_checked(node) ? "[x] " : "[ ] ");
  }

  void end_link() {
    if (s_.link_stack.empty()) return;
    // The entry has to be off the stack before the link is written, or `sink` would add the link
    // to its own text.
    LinkState link = std::move(s_.link_stack.back());
    s_.link_stack.pop_back();
    // A link without text shows its destination twice, as label and as target.
    const std::string& label = link.text.empty() ? link.destination : link.text;
    Style style{r_.theme_.link};
    style.underline = true;
    styled_to_sink("[" + label + "](" + link.destination + ")", style);
  }

  void end_table() {
    if (!s_.table) return;
    // The table is taken out of the state first, so text after it goes to the output again.
    TableState table = std::move(*s_.table);
    s_.table.reset();
    // These pointers lead into `table`, whose rows must not change while they are in use.
    std::vector<const std::vector<std::string>*> lines;
    if (!table.headers.empty()) lines.push_back(&table.headers);
    for (const auto& row : table.rows) lines.push_back(&row);
    std::string text;
    start_on_own_line();
    if (!lines.empty()) {
      std::size_t columns = 0;
      for (const auto* row : lines) columns = std::max(columns, row->size());
      std::vector<std::size_t> widths(columns, 0);
      for (const auto* row : lines) {
        // Cells already hold styling sequences and may hold wide characters, so columns are
        // measured, not bytes.
        for (std::size_t i = 0; i < row->size(); ++i) widths[i] = std::max(widths[i], visible_width((*row)[i]));
      }
      const bool narrowed = fit_to_width(widths);
      if (!table.headers.empty()) {
        const std::string border = styled("│", Style{r_.theme_.table_border}, r_.no_color_);
        const std::string cross = styled("┼", Style{r_.theme_.table_border}, r_.no_color_);
        text += table_row(table.headers, widths, true, narrowed);
        text += '\n';
        text += border;
        for (std::size_t i = 0; i < widths.size(); ++i) {
          if (i > 0) text += cross;
          // The two extra dashes cover the space on either side of a cell, which keeps the crosses
          // under the borders.
          for (std::size_t n = 0; n < widths[i] + 2; ++n) text += "─";
        }
        text += border;
        if (!table.rows.empty()) text += '\n';
      }
      for (std::size_t i = 0; i < table.rows.size(); ++i) {
        if (i > 0) text += '\n';
        text += table_row(table.rows[i], widths, false, narrowed);
      }
    }
    out_ += text;
    out_ += "\n\n";
  }

  // Narrows the columns so the table fits the renderer's width: the widest
  // columns give up columns first, down to a common cap. False when the
  // table fits as it is.
  bool fit_to_width(std::vector<std::size_t>& widths) const {
    if (r_.width_ == 0 || widths.empty()) return false;
    // Each column takes a border and two spaces, and one more border closes the row: two columns
    // need 7.
    const std::size_t frame = 3 * widths.size() + 1;  // borders and padding
    std::size_t total = frame;
    for (std::size_t w : widths) total += w;
    if (total <= r_.width_) return false;
    // Each column keeps at least one place, even when the borders leave no room for it; such a
    // table stays wider than the terminal.
    const std::size_t room = r_.width_ > frame + widths.size() ? r_.width_ - frame : widths.size();
    auto used = [&](std::size_t cap) {
      std::size_t sum = 0;
      for (std::size_t w : widths) sum += std::min(w, cap);
      return sum;
    };
    // `lo` is a cap that fits throughout: a cap of 1 needs at most one place per column, and
    // `room` is never less.
    std::size_t lo = 1, hi = *std::max_element(widths.begin(), widths.end());
    while (lo < hi) {  // the largest cap that fits
      // Rounding up makes the search end: with 4 and 5 left, rounding down would try 4 again and
      // change nothing.
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (used(mid) <= room) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    // Less is left over than there are capped columns, or a larger cap would have fitted. Widths
    // 30, 10 and 30 with room for 51 get cap 20, which uses 50; the spare one goes to the first
    // column, giving 21, 10 and 20.
    std::size_t spare = room > used(lo) ? room - used(lo) : 0;
    for (std::size_t& w : widths) {
      const bool capped = w > lo;
      w = std::min(w, lo);
      if (capped && spare > 0) {
        ++w;
        --spare;
      }
    }
    return true;
  }

  // One table row, as several lines when its cells wrap in narrowed columns.
  std::string table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths, bool is_header,
                        bool narrowed) const {
    // Cells that were not narrowed fit their columns, so the row is a single line.
    if (!narrowed) return r_.render_table_row(cells, widths, is_header);
    std::vector<std::vector<std::string>> wrapped;
    std::size_t height = 1;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      // A cell missing from a short row counts as one empty line.
      wrapped.push_back(i < cells.size() ? wrap_styled(cells[i], widths[i]) : std::vector<std::string>{""});
      height = std::max(height, wrapped.back().size());
    }
    std::string out;
    for (std::size_t line = 0; line < height; ++line) {
      std::vector<std::string> pieces;
      // Cells with fewer lines than the tallest are filled up with empty text, so the borders run
      // down the full height of the row.
      for (const auto& cell : wrapped) pieces.push_back(line < cell.size() ? cell[line] : std::string());
      if (line > 0) out += '\n';
      out += r_.render_table_row(pieces, widths, is_header);
    }
    return out;
  }

  void code_block(cmark_node* node) {
    // A code block is one leaf in this parser: its start, text and end are
    // handled together.
    int fence_length = 0, fence_offset = 0;
    char fence_char = 0;
    const bool fenced = cmark_node_get_fenced(node, &fence_length, &fence_offset, &fence_char) != 0;
    // Indented code is labelled "text". A fence without an info string leaves the language empty:
    // the border then says "code", but the highlighter is given the empty name.
    s_.code_language = fenced ? safe(cmark_node_get_fence_info(node)) : std::string("text");
    s_.code_buffer = safe(cmark_node_get_literal(node));
    s_.in_code_block = true;
    start_on_own_line();
    Style border{r_.theme_.code_block_border};
    border.bold = true;
    append_styled(out_, "╭─ " + (s_.code_language.empty() ? std::string("code") : s_.code_language), border,
                  r_.no_color_);
    out_ += '\n';
    LineHighlighter highlighter(r_.syntaxes_ ? *r_.syntaxes_ : SyntaxSet::embedded(), s_.code_language);
    std::string_view rest = s_.code_buffer;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      // The newline stays with its line, because the background step looks for it; the last line
      // may come without one.
      const std::size_t len = nl == std::string_view::npos ? rest.size() : nl + 1;
      const std::string_view line = rest.substr(0, len);
      rest.remove_prefix(len);
      auto coloured = highlighter.highlight(line);
      // When the highlighter returns nothing, the line is written uncoloured but still on the code
      // background.
      out_ += apply_code_block_background(coloured ? std::string_view(*coloured) : line);
    }
    append_styled(out_, "╰─", border, r_.no_color_);
    out_ += "\n\n";
    s_.in_code_block = false;
    s_.code_buffer.clear();
    s_.code_language.clear();
  }

  const TerminalRenderer& r_;
  const bool follows_output_;
  RenderState s_;
  std::string out_;
};

TerminalRenderer::TerminalRenderer(bool no_color, const SyntaxSet* syntaxes) : no_color_(no_color), syntaxes_(syntaxes) {}

std::string TerminalRenderer::render_markdown(std::string_view markdown) const {
  MarkdownCutter cutter;
  std::vector<MarkdownPiece> pieces;
  cutter.push(markdown, pieces);
  // The end of the document completes the last piece, which has no cut after it.
  if (auto rest = cutter.finish()) pieces.push_back(std::move(*rest));
  PieceJoiner joiner;
  std::string out;
  for (const auto& piece : pieces) joiner.add(*this, piece, out);
  return out;
}

// Writes a piece without its trailing white space and keeps that space until a later piece has
// something to show. "one" and then "two", each rendered with two newlines after it, give "one", a
// blank line and "two", with two newlines still held.
void PieceJoiner::add(const TerminalRenderer& renderer, const MarkdownPiece& piece, std::string& out) {
  const std::string rendered = renderer.render_piece(piece.text, any_output_);
  // Set only after rendering, so the first piece is told that nothing came before it.
  if (!rendered.empty()) any_output_ = true;
  const std::string_view body = trim_end_unicode(rendered);
  if (!body.empty()) {
    out += held_space_;
    out += body;
    held_space_.clear();
  }
  // The joint replaces the blank line that the walker wrote after the cut paragraph, so the two
  // halves read as one.
  if (piece.joint) {
    // A paragraph cut in the middle goes on as the text it was cut at.
    held_space_ = *piece.joint;
  } else {
    // Appended, not assigned: a piece of nothing but white space adds to what is already held.
    held_space_.append(rendered, body.size(), std::string::npos);
  }
}

std::string TerminalRenderer::render_piece(std::string_view markdown, bool follows_output) const {
  auto document = parse(markdown);
  if (!document) return {};
  return DocumentWalker(*this, follows_output).walk(document.get());
}

tl::expected<void, WriteError> write_and_flush(std::FILE* out, std::string_view text) {
  // A short count means that part of the text was not taken. Empty text skips the write but is
  // still flushed.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return tl::make_unexpected(WriteError{std::string("write to the terminal: ") + std::strerror(errno)});
  }
  // Output may sit in the stdio buffer, so a failed write may show up only here.
  if (std::fflush(out) != 0) {
    return tl::make_unexpected(WriteError{std::string("flush the terminal: ") + std::strerror(errno)});
  }
  return {};
}

tl::expected<void, WriteError> TerminalRenderer::stream_markdown(std::string_view markdown, std::FILE* out) const {
  std::string text = render_markdown(markdown);
  // The joiner leaves the last line without its newline. An empty document prints one empty line.
  if (text.empty() || text.back() != '\n') text += '\n';
  return write_and_flush(out, text);
}

// Draws one terminal line. `widths` sets the number of columns: missing cells are drawn empty and
// cells beyond it are left out.
std::string TerminalRenderer::render_table_row(const std::vector<std::string>& cells,
                                               const std::vector<std::size_t>& widths, bool is_header) const {
  const std::string border = styled("│", Style{theme_.table_border}, no_color_);
  std::string line = border;
  Style header{theme_.heading};
  header.bold = true;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const std::string empty;
    const std::string& cell = i < cells.size() ? cells[i] : empty;
    line += ' ';
    if (is_header) {
      append_styled(line, cell, header, no_color_);
    } else {
      line += cell;
    }
    const std::size_t width = visible_width(cell);
    // A cell of 3 in a column of 5 gets three spaces, two to fill and one before the border. A
    // cell wider than its column gets just that one, as the unsigned subtraction would wrap
    // around.
    line.append(widths[i] >= width ? widths[i] - width + 1 : 1, ' ');
    line += border;
  }
  return line;
}

// Puts one line of code on a grey background. All newlines at the end are taken off first and at
// most one is put back.
std::string apply_code_block_background(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == '\n') --end;
  const bool had_newline = end < line.size();
  std::string out = "\x1b[48;5;236m";
  const std::string_view body = line.substr(0, end);
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t reset = body.find("\x1b[0m", pos);
    if (reset == std::string_view::npos) {
      out.append(body.substr(pos));
      break;
    }
    out.append(body.substr(pos, reset - pos));
    // A reset from the highlighter would end the background too, so it is replaced by one that
    // sets the background again in the same sequence.
    out += "\x1b[0;48;5;236m";
    // Skips the four bytes of the reset that was replaced.
    pos = reset + 4;
  }
  out += "\x1b[0m";
  // The newline comes after the reset, so the background doesn't run on into the next line.
  if (had_newline) out += '\n';
  return out;
}

}  // namespace tarvik::render
