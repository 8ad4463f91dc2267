#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The line diff behind make_patch and the file tools' answers, kept as runs
// of changed lines so an answer can be measured before any of it is built.
namespace runtime {

/// Lines [old_begin, old_end) of the old text replaced by lines
/// [new_begin, new_end) of the new one (either range may be empty). Runs
/// come in text order; the lines between two runs are equal on both sides.
struct ChangeRun {
  std::size_t old_begin = 0;
  std::size_t old_end = 0;
  std::size_t new_begin = 0;
  std::size_t new_end = 0;
};

struct LineDiff {
  std::vector<ChangeRun> runs;
  std::size_t old_lines = 0;  // every line of each text
  std::size_t new_lines = 0;
  // The steps the search took (diagonals tried and lines compared along
  // them): what the diff cost, for a test to hold against the texts' size.
  std::uint64_t work = 0;
};

/// Past this many lines in the part of the two texts that differs (after
/// the lines they share at the start and the end), the diff is not searched:
/// that whole part counts as changed. Its tables cost some 30 bytes a line.
inline constexpr std::size_t kDiffMaxLines = std::size_t{2} << 20;

/// Each search for where two ranges' best edit paths meet stops after this
/// many steps outward and takes the furthest point either end reached; the
/// patch stays exact, only no longer the shortest, and the diff's cost grows
/// with the lines, not their square. Without it, texts whose lines recur (a
/// "}", a blank line) and differ a lot cost time quadratic in the lines
/// changed. Texts differing by fewer than twice as many lines get the
/// shortest diff.
inline constexpr long kDiffCostBound = 256;

/// The diff of two texts cut into lines ("\n" kept with its line): Myers'
/// search in linear space, bounded as above, over the lines both texts
/// hold (a line only one of them has is changed, wherever it is), then each
/// run of changes slid where its neighbours allow so adjacent runs merge.
LineDiff diff_lines(std::string_view old_text, std::string_view new_text);

/// diff_lines of a text and the text replace_text made of it (`from`
/// replaced by `to`, at the first place or at `all`), searched only where
/// the replacements fall: the lines around each, whole on both sides, each
/// region diffed on its own. The rest is the same on both sides and costs
/// a scan. An empty `from` replaced everywhere touches every line and is
/// diffed whole.
LineDiff diff_edited_lines(std::string_view old_text, std::string_view new_text, std::string_view from,
                           std::string_view to, bool all);

struct StructuredPatchHunk;

/// The hunks of `diff` as records, each line a string of its own.
std::vector<StructuredPatchHunk> patch_hunks(const LineDiff& diff, std::string_view old_text,
                                             std::string_view new_text);

/// One line of a hunk as the answer shows it: " ", "-" or "+", then the
/// line without its "\n".
struct PatchLine {
  char prefix;
  std::string_view text;
};

/// Walks the hunks of `diff` (three lines of context, hunks split where more
/// than six lines are equal) in order: sink.hunk(old_start, old_lines,
/// new_start, new_lines) before each hunk's lines, sink.line(PatchLine) for
/// each. Lines are looked up in the texts as the walk goes, so nothing is
/// held per line.
template <class Sink>
void walk_patch(const LineDiff& diff, std::string_view old_text, std::string_view new_text, Sink& sink);

namespace line_diff_detail {

// Reads a text line by line, forward only.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}

  std::string_view next() {
    const std::size_t nl = text_.find('\n', pos_);
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end;
    ++index_;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
  }
  void skip_to(std::size_t line) {
    while (index_ < line) next();
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t index_ = 0;
};

inline constexpr std::size_t kContext = 3;

}  // namespace line_diff_detail

template <class Sink>
void walk_patch(const LineDiff& diff, std::string_view old_text, std::string_view new_text, Sink& sink) {
  using line_diff_detail::kContext;
  const std::vector<ChangeRun>& runs = diff.runs;
  line_diff_detail::LineCursor old_lines(old_text);
  line_diff_detail::LineCursor new_lines(new_text);
  std::size_t first = 0;
  while (first < runs.size()) {
    // A gap of more than twice the context splits the hunk.
    std::size_t last = first;
    while (last + 1 < runs.size() && runs[last + 1].old_begin - runs[last].old_end <= 2 * kContext) ++last;
    const ChangeRun& a = runs[first];
    const ChangeRun& b = runs[last];
    const std::size_t gap_before = a.old_begin - (first > 0 ? runs[first - 1].old_end : 0);
    const std::size_t gap_after = (last + 1 < runs.size() ? runs[last + 1].old_begin : diff.old_lines) - b.old_end;
    const std::size_t before = gap_before < kContext ? gap_before : kContext;
    const std::size_t after = gap_after < kContext ? gap_after : kContext;
    const std::size_t old_from = a.old_begin - before;
    const std::size_t new_from = a.new_begin - before;
    // The first line's number on a side it is not from reads 1.
    const bool starts_removed = before == 0 && a.old_begin != a.old_end;
    const bool starts_inserted = before == 0 && a.old_begin == a.old_end;
    sink.hunk(starts_inserted ? 1 : old_from + 1, b.old_end + after - old_from, starts_removed ? 1 : new_from + 1,
              b.new_end + after - new_from);
    old_lines.skip_to(old_from);
    new_lines.skip_to(new_from);
    const auto equal = [&](std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        sink.line(PatchLine{' ', old_lines.next()});
        new_lines.next();
      }
    };
    equal(before);
    for (std::size_t k = first; k <= last; ++k) {
      const ChangeRun& run = runs[k];
      for (std::size_t i = run.old_begin; i < run.old_end; ++i) sink.line(PatchLine{'-', old_lines.next()});
      for (std::size_t j = run.new_begin; j < run.new_end; ++j) sink.line(PatchLine{'+', new_lines.next()});
      equal(k < last ? runs[k + 1].old_begin - run.old_end : after);
    }
    first = last + 1;
  }
}

}  // namespace runtime
