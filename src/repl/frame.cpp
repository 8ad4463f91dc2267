#include "repl/frame.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "repl/text_ops.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace tarvik::input {
namespace {

constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::size_t kMaxPosition = 65535;

// What the terminal is shown for a character of the input: a typed or pasted
// control character must not act on the terminal.
char32_t display_char(char32_t cp) {
  if (cp == U'\t') return U' ';
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return U'\uFFFD';
  return cp;
}

struct Selection {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<Selection> visual_selection(const EditSession& s) {
  if (s.mode != EditorMode::Visual || !s.visual_anchor || s.buffer.empty()) return std::nullopt;
  const std::string& text = s.buffer;
  std::size_t anchor = std::min(*s.visual_anchor, text.size());
  std::size_t cursor = std::min(s.cursor, text.size());
  Selection sel;
  if (cursor < anchor) {
    sel = {cursor, next_char_end(text, anchor)};
  } else if (cursor < text.size()) {
    sel = {anchor, next_char_end(text, cursor)};
  } else {
    sel = {anchor, text.size()};
  }
  if (sel.begin >= text.size()) return std::nullopt;
  return sel;
}

// Rows and columns of one line of the input as the terminal lays it out.
class RowWalker {
 public:
  explicit RowWalker(std::size_t width) : width_(width) {}

  void place(std::size_t cells) {
    if (width_ != 0 && col_ > 0 && col_ + cells > width_) {
      ++row_;
      col_ = 0;
    }
    col_ += cells;
  }
  // The row a character of `cells` would be drawn on.
  std::size_t row_for(std::size_t cells) const {
    return width_ != 0 && col_ > 0 && col_ + cells > width_ ? row_ + 1 : row_;
  }
  // True when the row is filled to the last cell: the terminal waits to wrap,
  // so the line gets an empty row of its own after it.
  bool full() const { return width_ != 0 && col_ >= width_; }
  std::size_t row() const { return row_; }
  std::size_t col() const { return col_; }

 private:
  std::size_t width_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
};

struct Line {
  std::size_t begin = 0;  // byte offsets into the active text, newline excluded
  std::size_t end = 0;
  std::size_t rows = 1;
  std::size_t first_row = 0;  // in the frame's numbering, set once all are known
};

class Painter {
 public:
  Painter(const EditSession& s, std::string_view prompt, std::size_t width)
      : text_(s.active_text()), prompt_(prompt), width_(width), selection_(visual_selection(s)) {}

  Line layout(std::size_t begin) const {
    Line line{begin, line_end(text_, begin)};
    RowWalker walk(width_);
    walk_line(line, walk, line.end);
    line.rows = walk.row() + (walk.full() ? 2 : 1);
    return line;
  }

  // Row and column of the byte offset `at` inside `line`.
  std::pair<std::size_t, std::size_t> position(const Line& line, std::size_t at) const {
    RowWalker walk(width_);
    walk_line(line, walk, at);
    std::size_t next_cells = 0;
    if (at < line.end) {
      std::size_t pos = at;
      next_cells = cell_width(display_char(support::decode_utf8_at(text_, pos)));
    }
    if (walk.full() || walk.row_for(next_cells) > walk.row()) return {walk.row() + 1, 0};
    return {walk.row(), walk.col()};
  }

  // Writes the rows of `line` that fall in [top, bottom) of the frame.
  void paint(const Line& line, std::size_t top, std::size_t bottom, std::string& out) {
    auto visible = [&](std::size_t row) { return row >= top && row < bottom; };
    if (line.first_row > top && visible(line.first_row)) {
      mark_selection(line.begin - 1, out);  // the newline that ends the line above
      out.push_back('\n');
    }
    RowWalker walk(width_);
    if (line.begin == 0) {
      for (std::size_t pos = 0; pos < prompt_.size();) {
        std::size_t start = pos;
        walk.place(cell_width(support::decode_utf8_at(prompt_, pos)));
        if (visible(line.first_row + walk.row())) out.append(prompt_.substr(start, pos - start));
      }
    }
    for (std::size_t pos = line.begin; pos < line.end;) {
      std::size_t at = pos;
      char32_t shown = display_char(support::decode_utf8_at(text_, pos));
      walk.place(cell_width(shown));
      if (!visible(line.first_row + walk.row())) continue;
      mark_selection(at, out);
      support::append_utf8(out, shown);
    }
    std::size_t after = line.first_row + line.rows - 1;
    if (walk.full() && after > top && visible(after)) out.push_back('\n');
  }

  // Ends the reverse video that is still on when the drawing stops.
  void finish(std::string& out) {
    if (reverse_on_) out.append(kReset);
    reverse_on_ = false;
  }

 private:
  void walk_line(const Line& line, RowWalker& walk, std::size_t stop) const {
    if (line.begin == 0) {
      for (std::size_t pos = 0; pos < prompt_.size();) walk.place(cell_width(support::decode_utf8_at(prompt_, pos)));
    }
    for (std::size_t pos = line.begin; pos < stop;) {
      walk.place(cell_width(display_char(support::decode_utf8_at(text_, pos))));
    }
  }

  // Called before each character drawn (newlines included) with its offset.
  void mark_selection(std::size_t at, std::string& out) {
    if (!selection_) return;
    const Selection& sel = *selection_;
    if (at == sel.begin) {
      out.append(kReverse);
      reverse_on_ = sel.end != sel.begin;
      if (!reverse_on_) out.append(kReset);
    } else if (at == sel.end && reverse_on_) {
      out.append(kReset);
      reverse_on_ = false;
    } else if (at > sel.begin && at < sel.end && !reverse_on_) {
      // The drawing starts inside the selection.
      out.append(kReverse);
      reverse_on_ = true;
    }
  }

  const std::string& text_;
  std::string_view prompt_;
  std::size_t width_;
  std::optional<Selection> selection_;
  bool reverse_on_ = false;
};

}  // namespace

std::size_t cell_width(char32_t cp) { return support::cell_width(cp); }

std::string prompt_text(EditorMode mode, std::string_view prompt, bool vim_enabled) {
  if (!vim_enabled) return std::string(prompt);
  return fmt::format("[{}] {}", mode_name(mode), prompt);
}

std::string visible_buffer(const EditSession& session) {
  Painter painter(session, "", 0);
  const std::string& text = session.active_text();
  std::string out;
  std::size_t row = 0;
  for (std::size_t begin = 0;; ++row) {
    Line line = painter.layout(begin);
    line.first_row = row;
    painter.paint(line, 0, SIZE_MAX, out);
    if (line.end >= text.size()) break;
    begin = line.end + 1;
  }
  painter.finish(out);
  return out;
}

std::string clear_sequence(std::size_t rendered_cursor_row) {
  std::string out;
  if (rendered_cursor_row > 0) out += fmt::format("\x1b[{}A", rendered_cursor_row);
  out += "\x1b[1G\x1b[J";
  return out;
}

tl::expected<Frame, DrawError> render_frame(const EditSession& session, std::string_view prompt, bool vim_enabled,
                                            ScreenSize screen) {
  const std::string& text = session.active_text();
  const std::size_t cursor = std::min(session.active_cursor(), text.size());
  const std::string shown_prompt = prompt_text(session.mode, prompt, vim_enabled);
  const std::size_t limit = screen.height == 0 ? SIZE_MAX : screen.height;
  Painter painter(session, shown_prompt, screen.width);

  // The cursor's line, then whole lines above and below it until each side
  // could fill the screen on its own.
  Line current = painter.layout(line_start(text, cursor));
  std::vector<Line> above;  // nearest first
  std::size_t rows_above = 0;
  for (std::size_t begin = current.begin; begin > 0 && rows_above < limit;) {
    Line line = painter.layout(line_start(text, begin - 1));
    rows_above += line.rows;
    begin = line.begin;
    above.push_back(line);
  }
  std::vector<Line> below;
  std::size_t rows_below = 0;
  for (std::size_t end = current.end; end < text.size() && rows_below < limit;) {
    Line line = painter.layout(end + 1);
    rows_below += line.rows;
    end = line.end;
    below.push_back(line);
  }

  std::vector<Line> lines(above.rbegin(), above.rend());
  lines.push_back(current);
  lines.insert(lines.end(), below.begin(), below.end());
  std::size_t total = 0;
  for (auto& line : lines) {
    line.first_row = total;
    total += line.rows;
  }
  auto [row_in_line, column] = painter.position(current, cursor);
  const std::size_t cursor_row = rows_above + row_in_line;

  std::size_t top = cursor_row + 1 > limit ? cursor_row + 1 - limit : 0;
  std::size_t bottom = std::min(total, top == 0 ? limit : top + limit);
  if (limit != SIZE_MAX && bottom - top < limit) top = bottom > limit ? bottom - limit : 0;

  Frame frame;
  frame.bytes = clear_sequence(session.rendered_cursor_row);
  for (const auto& line : lines) {
    if (line.first_row + line.rows <= top || line.first_row >= bottom) continue;
    painter.paint(line, top, bottom, frame.bytes);
  }
  painter.finish(frame.bytes);

  const std::size_t last_row = bottom - 1 - top;
  const std::size_t row = cursor_row - top;
  const std::size_t up = last_row - row;
  if (up > kMaxPosition || column > kMaxPosition) {
    return tl::make_unexpected(DrawError{"terminal position overflowed u16"});
  }
  if (up > 0) frame.bytes += fmt::format("\x1b[{}A", up);
  frame.bytes += fmt::format("\x1b[{}G", column + 1);
  frame.cursor_row = row;
  return frame;
}

std::string finalize_frame(const EditSession& session, std::string_view prompt, bool vim_enabled) {
  std::string out = clear_sequence(session.rendered_cursor_row);
  out += prompt_text(session.mode, prompt, vim_enabled);
  out += visible_buffer(session);
  out.push_back('\n');
  return out;
}

}  // namespace tarvik::input
