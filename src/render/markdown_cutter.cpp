#include "render/markdown_cutter.hpp"

#include <algorithm>
#include <cstring>

#include "support/utf8.hpp"

namespace tarvik::render {

namespace {

bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The first byte of a character outside ASCII.
bool is_lead_byte(char c) { return static_cast<unsigned char>(c) >= 0xC0; }

}  // namespace

void MarkdownCutter::push(std::string_view delta, std::vector<MarkdownPiece>& pieces) {
  buf_.append(delta);
  const std::uint64_t end = base_ + buf_.size();
  while (scan_ < end) {
    // Inside a line whose kind is known nothing is decided before its
    // newline, except where a long paragraph reaches its bound.
    if (indent_done_ && line_safe_ != Safe::Unknown && !candidate_) {
      std::uint64_t limit = end;
      if (plain_ && !in_fence_ && line_safe_ == Safe::Yes) {
        limit = std::min(limit, std::max(scan_, chunk_start_ + kParagraphBound + 1));
      }
      // Only up to the limit: searching a long line to its end at every
      // cut would make it quadratic.
      const char* from = buf_.data() + (scan_ - base_);
      const void* nl = std::memchr(from, '\n', limit - scan_);
      const std::uint64_t stop = nl ? scan_ + (static_cast<const char*>(nl) - from) : limit;
      if (stop > scan_) {
        scan_ = stop;
        check_forced_cut(pieces);
        continue;
      }
    }
    step(pieces);
  }
  // Everything before the held text is handed out: drop it once per push,
  // so a large push cut many times stays linear.
  buf_.erase(0, chunk_start_ - base_);
  base_ = chunk_start_;
}

std::optional<MarkdownPiece> MarkdownCutter::finish() {
  std::optional<MarkdownPiece> rest;
  if (chunk_start_ < base_ + buf_.size()) rest = MarkdownPiece{std::string(pending()), std::nullopt};
  reset();
  return rest;
}

void MarkdownCutter::reset() { *this = MarkdownCutter(); }

void MarkdownCutter::step(std::vector<MarkdownPiece>& pieces) {
  const std::uint64_t pos = scan_;
  const char c = at(pos);
  ++scan_;
  if (c == '\n') {
    end_line(scan_);
    start_line(scan_);
  } else if (!indent_done_ && !is_blank_byte(c)) {
    indent_done_ = true;
    first_ = pos;
  }
  if (indent_done_ && line_safe_ == Safe::Unknown) line_safe_ = classify_line_start(scan_, false);
  if (candidate_) decide_next_line(pieces);
  check_forced_cut(pieces);
}

void MarkdownCutter::start_line(std::uint64_t pos) {
  line_start_ = pos;
  first_ = pos;
  indent_done_ = false;
  line_safe_ = Safe::Unknown;
}

void MarkdownCutter::start_chunk(std::uint64_t pos) {
  const std::uint64_t old_start = chunk_start_;
  chunk_start_ = pos;
  plain_ = true;
  has_list_ = false;
  referenced_.clear();
  defined_.clear();
  forced_at_.reset();
  forced_joint_.clear();
  forced_known_ = false;
  candidate_.reset();
  // A paragraph cut in the middle: the lines it keeps may still reference
  // footnotes.
  if (pos < line_start_ && pos >= old_start) scan_footnotes(pos, line_start_);
}

void MarkdownCutter::end_line(std::uint64_t end) {
  const std::uint64_t content_end = end - 1;
  if (line_start_ < chunk_start_) {
    // The rest of a paragraph line whose start was rendered already.
    scan_footnotes(chunk_start_, content_end);
    return;
  }
  const bool blank = !indent_done_;
  // A fence line: a run of three or more backticks or tildes after the
  // indentation; a closing one has the opening character, a run at least
  // as long and nothing but spaces after it.
  std::size_t run = 0;
  char run_char = 0;
  bool rest_blank = true, rest_has_backtick = false;
  if (!blank && (at(first_) == '`' || at(first_) == '~')) {
    run_char = at(first_);
    std::uint64_t i = first_;
    while (i < content_end && at(i) == run_char) ++i;
    run = i - first_;
    for (; i < content_end; ++i) {
      if (!is_blank_byte(at(i))) rest_blank = false;
      if (at(i) == '`') rest_has_backtick = true;
    }
  }
  if (in_fence_) {
    if (run_char == fence_char_ && run >= fence_len_ && rest_blank) {
      in_fence_ = false;
      candidate_ = end;
    }
    return;
  }
  if (blank) {
    plain_ = false;
    candidate_ = end;
    return;
  }
  if (run >= 3 && !(run_char == '`' && rest_has_backtick)) {
    in_fence_ = true;
    fence_char_ = run_char;
    fence_len_ = run;
    plain_ = false;
    return;
  }
  if (line_safe_ == Safe::Unknown) line_safe_ = classify_line_start(content_end, true);
  if (line_safe_ != Safe::Yes) plain_ = false;
  if (first_ - line_start_ < 4) {
    if (auto marker = list_marker_at_line_start(content_end, true); marker && *marker) has_list_ = true;
  }
  scan_footnotes(first_, content_end);
}

void MarkdownCutter::decide_next_line(std::vector<MarkdownPiece>& pieces) {
  bool undefined_footnote = false;
  for (const auto& label : referenced_) {
    if (!defined_.count(label)) undefined_footnote = true;
  }
  if (undefined_footnote && line_start_ - chunk_start_ < kFootnoteHoldBound) {
    candidate_.reset();
    return;
  }
  // Only a list item or a footnote definition can go on past a blank line
  // (or a fence inside it); without one the cut needs no look ahead.
  if (has_list_ || !defined_.empty()) {
    if (!indent_done_) return;
    // An indented line may continue an item or a definition.
    if (first_ != line_start_) {
      candidate_.reset();
      return;
    }
    const auto marker = list_marker_at_line_start(scan_, false);
    if (!marker) return;  // more of the line is needed
    if (*marker && has_list_) {
      candidate_.reset();
      return;
    }
  }
  cut(*candidate_, std::nullopt, pieces);
}

MarkdownCutter::Safe MarkdownCutter::classify_line_start(std::uint64_t limit, bool complete) const {
  // Can this line only be paragraph text? Unsure cases say no: they only
  // lose the bound on a long paragraph.
  if (line_start_ == chunk_start_ && first_ - line_start_ >= 4) return Safe::No;  // indented code
  const char c = at(first_);
  const Safe undecided = complete ? Safe::Yes : Safe::Unknown;
  if (is_ascii_letter(c) || static_cast<unsigned char>(c) >= 0x80) return Safe::Yes;
  std::uint64_t i = first_;
  if (is_digit(c)) {  // "1." or "1)" may start a list; a list number has at most nine digits
    while (i < limit && is_digit(at(i)) && i - first_ < 10) ++i;
    if (i - first_ >= 10) return Safe::Yes;
    if (i == limit) return undecided;
    return at(i) == '.' || at(i) == ')' ? Safe::No : Safe::Yes;
  }
  if (c == '*' || c == '_' || c == '`') {  // a list, a rule or a fence, or emphasis or code
    while (i < limit && at(i) == c && i - first_ < 16) ++i;
    if (c == '`') {
      if (i - first_ >= 3) return Safe::No;
      return i == limit ? undecided : Safe::Yes;
    }
    if (i == limit) return complete ? Safe::No : Safe::Unknown;
    return is_blank_byte(at(i)) || at(i) == c ? Safe::No : Safe::Yes;
  }
  if (c == '[') {  // "[^label]:" defines a footnote
    if (first_ + 1 == limit) return undecided;
    return at(first_ + 1) == '^' ? Safe::No : Safe::Yes;
  }
  if (c == '(' || c == '"' || c == '\'' || c == '!') return Safe::Yes;
  return Safe::No;
}

std::optional<bool> MarkdownCutter::list_marker_at_line_start(std::uint64_t limit, bool complete) const {
  const char c = at(first_);
  std::uint64_t i = first_;
  if (c == '-' || c == '+' || c == '*') {
    ++i;
  } else if (is_digit(c)) {
    while (i < limit && is_digit(at(i)) && i - first_ < 10) ++i;
    if (i == limit) return complete ? std::optional<bool>(false) : std::nullopt;
    if (at(i) != '.' && at(i) != ')') return false;
    ++i;
  } else {
    return false;
  }
  if (i == limit) return complete ? std::optional<bool>(true) : std::nullopt;
  return is_blank_byte(at(i));
}

void MarkdownCutter::scan_footnotes(std::uint64_t from, std::uint64_t to) {
  // Whether "[^label]" opens its line and is followed by ':' (a definition)
  // or stands in text (a reference).
  for (std::uint64_t i = from; i + 1 < to; ++i) {
    if (at(i) != '[' || at(i + 1) != '^') continue;
    std::uint64_t j = i + 2;
    while (j < to && at(j) != ']' && !is_blank_byte(at(j)) && j - i < 1000) ++j;
    if (j >= to || at(j) != ']' || j == i + 2) continue;
    std::string label = support::unicode_lower(std::string_view(buf_).substr(i + 2 - base_, j - i - 2));
    const bool definition = i == first_ && j + 1 < to && at(j + 1) == ':';
    (definition ? defined_ : referenced_).insert(std::move(label));
    i = j;
  }
}

void MarkdownCutter::check_forced_cut(std::vector<MarkdownPiece>& pieces) {
  if (!plain_ || in_fence_ || candidate_ || scan_ - chunk_start_ <= kParagraphBound) return;
  if (!forced_known_) find_forced_cut();
  // The line reaching past the bound must be known paragraph text too.
  if (!indent_done_ || line_safe_ != Safe::Yes || !forced_at_) return;
  cut(*forced_at_, forced_joint_, pieces);
}

void MarkdownCutter::find_forced_cut() {
  forced_known_ = true;
  const std::uint64_t lo = chunk_start_ + kParagraphBound / 2;
  const std::uint64_t hi = chunk_start_ + kParagraphBound;
  // Best: a line end, then the end of a sentence, then any space; each
  // outside a code span and a link's text, where cutting breaks no markup.
  int best_score = -1;
  std::uint64_t best = 0;
  int ticks = 0, depth = 0;
  std::uint64_t fallback = 0;
  for (std::uint64_t p = chunk_start_; p <= hi; ++p) {
    const char c = at(p);
    if (p >= lo) {
      if ((c & 0xC0) != 0x80) fallback = p;
      const char prev = at(p - 1);
      if ((is_ascii_letter(c) || is_lead_byte(c)) && (is_blank_byte(prev) || prev == '\n')) {
        std::uint64_t q = p;
        bool newline = false;
        while (q > chunk_start_ && (is_blank_byte(at(q - 1)) || at(q - 1) == '\n')) {
          newline = newline || at(q - 1) == '\n';
          --q;
        }
        const char before = q > chunk_start_ ? at(q - 1) : 0;
        int score = newline ? 3 : (std::strchr(".!?:;", before) && before ? 2 : 1);
        if (ticks % 2 == 0 && depth == 0) score += 10;
        if (score >= best_score) {
          best_score = score;
          best = p;
        }
      }
    }
    if (c == '`') ++ticks;
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
  }
  const std::uint64_t at_pos = best_score >= 0 ? best : fallback;
  if (at_pos <= chunk_start_) return;
  forced_at_ = at_pos;
  std::uint64_t q = at_pos;
  std::string joint;
  bool newline = false;
  while (q > chunk_start_ && (is_blank_byte(at(q - 1)) || at(q - 1) == '\n')) {
    newline = newline || at(q - 1) == '\n';
    --q;
  }
  forced_joint_ = newline ? std::string("\n") : std::string(std::string_view(buf_).substr(q - base_, at_pos - q));
}

void MarkdownCutter::cut(std::uint64_t pos, std::optional<std::string> joint, std::vector<MarkdownPiece>& pieces) {
  pieces.push_back(
      MarkdownPiece{std::string(std::string_view(buf_).substr(chunk_start_ - base_, pos - chunk_start_)), std::move(joint)});
  start_chunk(pos);
}

}  // namespace tarvik::render
