#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Streamed model text is rendered a block at a time: a fence or a table cut
// in the middle renders wrongly, so text is held until a point where the
// parser reads the text before it the same whatever follows.
//
// Where the text is cut depends on the text alone, never on how it arrived:
// each decision is taken at the byte that settles it. A whole document is
// rendered through the same cuts (`TerminalRenderer::render_markdown`), so
// any split of a stream renders the bytes of the whole text.
//
// Cuts:
// - after a blank line outside a fence, and after a closing fence line,
//   unless a footnote referenced in the held text is still undefined (its
//   definition would be dropped from a piece without the reference). Where
//   the held text has a list item or a footnote definition, which an
//   indented line may continue past the blank line, the cut waits for the
//   next line to show a new block: it begins in column 0 and is no item of
//   that list (a loose list stays one list);
// - inside one long paragraph, after `kParagraphBound` bytes, at a line end
//   or a space, preferably outside code spans and link texts. The parser's
//   cost grows with the square of a paragraph's length, so this keeps
//   rendering linear and shows a long paragraph while it streams. The
//   pieces are joined by the line break or spaces they were cut at.
namespace tarvik::render {

/// Text of a document up to a cut. `joint` is set for a paragraph cut in the
/// middle: what goes between its rendering and the next piece's, in place
/// of the blank line that ends a paragraph.
struct MarkdownPiece {
  std::string text;
  std::optional<std::string> joint;
};

/// Paragraph text held at most before a cut inside the paragraph.
inline constexpr std::size_t kParagraphBound = 4096;

/// Text held at most for an undefined footnote before blank lines cut again.
inline constexpr std::size_t kFootnoteHoldBound = 64 * 1024;

class MarkdownCutter {
 public:
  /// Appends `delta` and adds the pieces it completes to `pieces`. Each byte
  /// is examined a bounded number of times however small the deltas are.
  void push(std::string_view delta, std::vector<MarkdownPiece>& pieces);

  /// Takes all held text (the end of a document), none when there is none.
  /// The cutter is then ready for a new document.
  std::optional<MarkdownPiece> finish();

  /// The text received and not yet rendered.
  std::string_view pending() const { return std::string_view(buf_).substr(chunk_start_ - base_); }

 private:
  enum class Safe : std::uint8_t { Unknown, Yes, No };

  void step(std::vector<MarkdownPiece>& pieces);
  void end_line(std::uint64_t end);
  void decide_next_line(std::vector<MarkdownPiece>& pieces);
  void check_forced_cut(std::vector<MarkdownPiece>& pieces);
  void find_forced_cut();
  Safe classify_line_start(std::uint64_t limit, bool complete) const;
  std::optional<bool> list_marker_at_line_start(std::uint64_t limit, bool complete) const;
  void scan_footnotes(std::uint64_t from, std::uint64_t to);
  void cut(std::uint64_t pos, std::optional<std::string> joint, std::vector<MarkdownPiece>& pieces);
  void start_chunk(std::uint64_t pos);
  void start_line(std::uint64_t pos);
  void reset();
  char at(std::uint64_t pos) const { return buf_[pos - base_]; }

  // Held text: `buf_` starts at absolute offset `base_` of the stream.
  std::string buf_;
  std::uint64_t base_ = 0;
  std::uint64_t scan_ = 0;         // next byte to examine
  std::uint64_t chunk_start_ = 0;  // start of the text not yet rendered

  // The line being read.
  std::uint64_t line_start_ = 0;
  std::uint64_t first_ = 0;   // its first byte past the indentation, once seen
  bool indent_done_ = false;  // that byte was seen
  Safe line_safe_ = Safe::Unknown;

  // Fences.
  bool in_fence_ = false;
  char fence_char_ = 0;
  std::size_t fence_len_ = 0;

  // A cut waiting for the next non-blank line to show a new block starts.
  std::optional<std::uint64_t> candidate_;

  // Facts of the held text since `chunk_start_`.
  bool plain_ = true;       // one paragraph so far
  bool has_list_ = false;   // a line began with a list marker
  std::set<std::string> referenced_, defined_;  // footnote labels
  std::optional<std::uint64_t> forced_at_;      // where a long paragraph is cut
  std::string forced_joint_;
  bool forced_known_ = false;
};

}  // namespace tarvik::render
