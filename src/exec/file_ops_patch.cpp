#include "exec/file_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "exec/line_diff.hpp"

// The line diff behind make_patch: Myers' O(ND) algorithm in its linear-space
// form (forward and reverse searches meeting in the middle), each search
// bounded in cost, then the compaction pass that slides each run of changes
// as GNU diff does, then grouping into hunks.
namespace runtime {

namespace {

std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    ++lines;
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

// Where each line of `text` starts, and one past the end.
std::vector<std::uint32_t> line_starts(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(count_lines(text) + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    out.push_back(static_cast<std::uint32_t>(pos));
    const std::size_t nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  out.push_back(static_cast<std::uint32_t>(text.size()));
  return out;
}

class Differ {
 public:
  Differ(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::vector<char>& a_changed,
         std::vector<char>& b_changed)
      : a_(a), b_(b), a_changed_(a_changed), b_changed_(b_changed) {}

  void run() { compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size())); }
  std::uint64_t work() const { return work_; }

 private:
  // The larger half is taken in the loop and the smaller one recursed into,
  // so the depth stays logarithmic whichever way the searches split.
  void compare(long alo, long ahi, long blo, long bhi) {
    for (;;) {
      while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) ++alo, ++blo, ++work_;
      while (alo < ahi && blo < bhi && a_[ahi - 1] == b_[bhi - 1]) --ahi, --bhi, ++work_;
      if (alo == ahi) {
        for (long j = blo; j < bhi; ++j) b_changed_[j] = 1;
        return;
      }
      if (blo == bhi) {
        for (long i = alo; i < ahi; ++i) a_changed_[i] = 1;
        return;
      }
      long x = 0, y = 0;
      const bool split = middle(alo, ahi, blo, bhi, x, y);
      // A split at either corner would recurse on the same ranges forever.
      if (!split || (x == 0 && y == 0) || (x == ahi - alo && y == bhi - blo)) {
        for (long i = alo; i < ahi; ++i) a_changed_[i] = 1;
        for (long j = blo; j < bhi; ++j) b_changed_[j] = 1;
        return;
      }
      if (x + y <= (ahi - alo) + (bhi - blo) - x - y) {
        compare(alo, alo + x, blo, blo + y);
        alo += x;
        blo += y;
      } else {
        compare(alo + x, ahi, blo + y, bhi);
        ahi = alo + x;
        bhi = blo + y;
      }
    }
  }

  // Finds a point (x, y), relative to (alo, blo), where the forward and
  // reverse searches overlap: on a shortest edit path. Past the cost bound
  // the search gives up and returns the point furthest from its end that
  // either search reached. False when no point was found.
  bool middle(long alo, long ahi, long blo, long bhi, long& out_x, long& out_y) {
    const long n = ahi - alo;
    const long m = bhi - blo;
    const long max_d = (n + m + 1) / 2;
    const long steps = std::min(max_d, kDiffCostBound);
    const long offset = steps + 1;
    const long length = 2 * offset + 2;
    forward_.assign(static_cast<std::size_t>(length), -1);
    reverse_.assign(static_cast<std::size_t>(length), -1);
    forward_[offset + 1] = 0;
    reverse_[offset + 1] = 0;
    const long delta = n - m;
    const bool front = (delta % 2) != 0;
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    const auto A = [&](long i) { return a_[alo + i]; };
    const auto B = [&](long j) { return b_[blo + j]; };
    long d = 0;
    for (; d < steps; ++d) {
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const long k1o = offset + k1;
        long x1 = (k1 == -d || (k1 != d && forward_[k1o - 1] < forward_[k1o + 1])) ? forward_[k1o + 1]
                                                                                    : forward_[k1o - 1] + 1;
        long y1 = x1 - k1;
        ++work_;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1, ++work_;
        forward_[k1o] = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          const long k2o = offset + delta - k1;
          if (k2o >= 0 && k2o < length && reverse_[k2o] != -1 && x1 >= n - reverse_[k2o]) {
            out_x = x1;
            out_y = y1;
            return true;
          }
        }
      }
      for (long k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const long k2o = offset + k2;
        long x2 = (k2 == -d || (k2 != d && reverse_[k2o - 1] < reverse_[k2o + 1])) ? reverse_[k2o + 1]
                                                                                    : reverse_[k2o - 1] + 1;
        long y2 = x2 - k2;
        ++work_;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2, ++work_;
        reverse_[k2o] = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const long k1o = offset + delta - k2;
          if (k1o >= 0 && k1o < length && forward_[k1o] != -1) {
            const long x1 = forward_[k1o];
            const long y1 = offset + x1 - k1o;
            if (x1 >= n - x2) {
              out_x = x1;
              out_y = y1;
              return true;
            }
          }
        }
      }
    }
    if (d < max_d) return furthest(n, m, d, offset, out_x, out_y);
    return false;
  }

  // The point on the diagonals searched so far that lies furthest along,
  // from the start for the forward search and from the end for the reverse
  // one; the better of the two.
  bool furthest(long n, long m, long d, long offset, long& out_x, long& out_y) const {
    // The diagonal of `reached` that got furthest (x + y), as -1 when none.
    const auto best_of = [&](const std::vector<long>& reached, long& best, long& at_x) {
      for (long k = -(d - 1); k <= d - 1; ++k) {
        const long value = reached[offset + k];
        if (value < 0) continue;
        long x = std::min(value, n);
        long y = x - k;
        if (y > m) x = m + k, y = m;
        if (y < 0 || x < 0) continue;
        if (x + y > best) best = x + y, at_x = x;
      }
    };
    long best_forward = -1, fx = 0;
    long best_reverse = -1, rx = 0;
    best_of(forward_, best_forward, fx);
    best_of(reverse_, best_reverse, rx);
    if (best_forward < 0 && best_reverse < 0) return false;
    if (best_forward >= best_reverse) {
      out_x = fx;
      out_y = best_forward - fx;
    } else {
      // Counted from the end.
      out_x = n - rx;
      out_y = m - (best_reverse - rx);
    }
    return true;
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::vector<char>& a_changed_;
  std::vector<char>& b_changed_;
  std::vector<long> forward_;
  std::vector<long> reverse_;
  std::uint64_t work_ = 0;
};

// Slides each run of changed lines of one side up while the line before it
// equals the run's last line, then down while the line after it equals the
// run's first line, merging with neighbouring runs as they meet; finally it
// moves the run back to where it lines up with a run of the other side, if
// it passed one. `changed` and `other` carry a zero sentinel at each end.
void shift_boundaries(const std::vector<std::uint32_t>& equivs, std::vector<char>& changed_flags,
                      const std::vector<char>& other_flags) {
  char* changed = changed_flags.data() + 1;
  const char* other = other_flags.data() + 1;
  const long end = static_cast<long>(equivs.size());
  long i = 0;
  long j = 0;
  for (;;) {
    while (i < end && !changed[i]) {
      while (other[j++]) {
      }
      ++i;
    }
    if (i == end) break;
    long start = i;
    while (changed[++i]) {
    }
    while (other[j]) ++j;

    long corresponding = end;
    long run_length = 0;
    do {
      run_length = i - start;
      while (start > 0 && equivs[start - 1] == equivs[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (changed[start - 1]) --start;
        while (other[--j]) {
        }
      }
      corresponding = other[j - 1] ? i : end;
      while (i != end && equivs[start] == equivs[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (changed[i]) ++i;
        while (other[++j]) corresponding = i;
      }
    } while (run_length != i - start);

    while (corresponding < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      while (other[--j]) {
      }
    }
  }
}


// Lines of the two middles by number: the old ones first, then the new.
class Lines {
 public:
  Lines(std::string_view a, std::string_view b) : a_(a), b_(b), a_starts_(line_starts(a)), b_starts_(line_starts(b)) {}
  std::size_t a_count() const { return a_starts_.size() - 1; }
  std::size_t b_count() const { return b_starts_.size() - 1; }
  std::string_view operator[](std::size_t index) const {
    if (index < a_count()) return a_.substr(a_starts_[index], a_starts_[index + 1] - a_starts_[index]);
    index -= a_count();
    return b_.substr(b_starts_[index], b_starts_[index + 1] - b_starts_[index]);
  }

 private:
  std::string_view a_, b_;
  std::vector<std::uint32_t> a_starts_, b_starts_;
};

// Numbers each distinct line: equal lines, equal numbers. An open table of
// four bytes a slot, since a map node per line would cost ten times that.
void number_lines(const Lines& lines, std::vector<std::uint32_t>& a, std::vector<std::uint32_t>& b) {
  const std::size_t total = lines.a_count() + lines.b_count();
  std::size_t capacity = 16;
  while (capacity < 2 * total) capacity *= 2;
  std::vector<std::uint32_t> slots(capacity, 0);  // a line's number plus one
  std::vector<std::uint32_t> first;              // a line holding each number
  const std::hash<std::string_view> hash;
  const auto number = [&](std::size_t index) {
    const std::string_view line = lines[index];
    for (std::size_t slot = hash(line) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
      if (slots[slot] == 0) {
        first.push_back(static_cast<std::uint32_t>(index));
        slots[slot] = static_cast<std::uint32_t>(first.size());
        return slots[slot] - 1;
      }
      if (lines[first[slots[slot] - 1]] == line) return slots[slot] - 1;
    }
  };
  a.reserve(lines.a_count());
  b.reserve(lines.b_count());
  for (std::size_t i = 0; i < lines.a_count(); ++i) a.push_back(number(i));
  for (std::size_t j = 0; j < lines.b_count(); ++j) b.push_back(number(lines.a_count() + j));
}

// Diffs the lines both middles hold; a line the other side lacks is changed
// wherever it stands, and leaving it out first spares the search the runs
// of it that cost most. Flags carry a zero sentinel at each end.
std::uint64_t mark_changes(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                           std::vector<char>& a_changed, std::vector<char>& b_changed) {
  std::uint32_t numbers = 0;
  for (auto id : a) numbers = std::max(numbers, id + 1);
  for (auto id : b) numbers = std::max(numbers, id + 1);
  std::vector<char> seen(numbers, 0);  // bit 1: in a, bit 2: in b
  for (auto id : a) seen[id] |= 1;
  for (auto id : b) seen[id] |= 2;
  const auto kept = [&](const std::vector<std::uint32_t>& side, std::vector<std::uint32_t>& ids,
                        std::vector<std::uint32_t>& where) {
    for (std::size_t i = 0; i < side.size(); ++i) {
      if (seen[side[i]] == 3) {
        ids.push_back(side[i]);
        where.push_back(static_cast<std::uint32_t>(i));
      }
    }
  };
  std::vector<std::uint32_t> fa, fb, wa, wb;
  fa.reserve(a.size());
  wa.reserve(a.size());
  fb.reserve(b.size());
  wb.reserve(b.size());
  kept(a, fa, wa);
  kept(b, fb, wb);
  std::vector<char> fa_changed(fa.size(), 0), fb_changed(fb.size(), 0);
  Differ differ(fa, fb, fa_changed, fb_changed);
  differ.run();
  std::fill(a_changed.begin() + 1, a_changed.end() - 1, 1);
  std::fill(b_changed.begin() + 1, b_changed.end() - 1, 1);
  for (std::size_t i = 0; i < fa.size(); ++i) a_changed[wa[i] + 1] = fa_changed[i];
  for (std::size_t j = 0; j < fb.size(); ++j) b_changed[wb[j] + 1] = fb_changed[j];
  return differ.work();
}

}  // namespace

LineDiff diff_lines(std::string_view old_text, std::string_view new_text) {
  LineDiff diff;
  diff.old_lines = count_lines(old_text);
  diff.new_lines = count_lines(new_text);
  if (old_text == new_text) return diff;

  // The lines both texts start and end with are equal and need no search:
  // an edit's diff costs what it changed, not the file.
  const std::size_t shorter = std::min(old_text.size(), new_text.size());
  const std::size_t same = static_cast<std::size_t>(
      std::mismatch(old_text.begin(), old_text.begin() + static_cast<long>(shorter), new_text.begin()).first -
      old_text.begin());
  const std::size_t last_nl = same == 0 ? std::string_view::npos : old_text.substr(0, same).rfind('\n');
  const std::size_t head = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  std::size_t tail = 0;
  while (tail < shorter - head && old_text[old_text.size() - 1 - tail] == new_text[new_text.size() - 1 - tail]) ++tail;
  const auto line_start = [&](std::string_view text, std::size_t at) { return at == head || text[at - 1] == '\n'; };
  if (tail > 0 && !(line_start(old_text, old_text.size() - tail) && line_start(new_text, new_text.size() - tail))) {
    const std::size_t from = old_text.size() - tail;
    const std::size_t nl = old_text.find('\n', from);
    tail = nl == std::string_view::npos ? 0 : old_text.size() - (nl + 1);
  }
  const std::string_view a = old_text.substr(head, old_text.size() - head - tail);
  const std::string_view b = new_text.substr(head, new_text.size() - head - tail);
  const std::size_t first = head == 0 ? 0 : count_lines(old_text.substr(0, head));
  const std::size_t a_lines = count_lines(a);
  const std::size_t b_lines = count_lines(b);
  constexpr std::size_t kFar = std::numeric_limits<std::uint32_t>::max();
  // One line for one (the two differ, or they would have been trimmed),
  // none on a side, or past the bounds: the whole middle is the change.
  if (a_lines == 0 || b_lines == 0 || (a_lines == 1 && b_lines == 1) || a_lines + b_lines > kDiffMaxLines ||
      a.size() >= kFar || b.size() >= kFar) {
    diff.runs.push_back({first, first + a_lines, first, first + b_lines});
    return diff;
  }

  std::vector<std::uint32_t> a_ids, b_ids;
  number_lines(Lines(a, b), a_ids, b_ids);
  std::vector<char> a_changed(a_ids.size() + 2, 0), b_changed(b_ids.size() + 2, 0);
  diff.work = mark_changes(a_ids, b_ids, a_changed, b_changed);
  shift_boundaries(a_ids, a_changed, b_changed);
  shift_boundaries(b_ids, b_changed, a_changed);

  const char* ac = a_changed.data() + 1;
  const char* bc = b_changed.data() + 1;
  std::size_t i = 0, j = 0;
  while (i < a_lines || j < b_lines) {
    if (i < a_lines && j < b_lines && !ac[i] && !bc[j]) {
      ++i, ++j;
      continue;
    }
    ChangeRun run{first + i, 0, first + j, 0};
    const std::size_t i0 = i, j0 = j;
    while (i < a_lines && ac[i]) ++i;
    while (j < b_lines && bc[j]) ++j;
    // Both sides keep the same number of unchanged lines, so a step that
    // finds no change here only happens at the very end of one side.
    if (i == i0 && j == j0) i = a_lines, j = b_lines;
    run.old_end = first + i;
    run.new_end = first + j;
    diff.runs.push_back(run);
  }
  return diff;
}

namespace {

struct HunkCollector {
  std::vector<StructuredPatchHunk> hunks;
  void hunk(std::size_t old_start, std::size_t old_lines, std::size_t new_start, std::size_t new_lines) {
    hunks.push_back(StructuredPatchHunk{old_start, old_lines, new_start, new_lines, {}});
  }
  void line(PatchLine line) {
    std::string entry(1, line.prefix);
    entry.append(line.text);
    hunks.back().lines.push_back(std::move(entry));
  }
};

}  // namespace

LineDiff diff_edited_lines(std::string_view old_text, std::string_view new_text, std::string_view from,
                           std::string_view to, bool all) {
  const bool everywhere = from.empty() && all;
  if (everywhere) return diff_lines(old_text, new_text);
  LineDiff diff;
  diff.old_lines = count_lines(old_text);
  diff.new_lines = count_lines(new_text);
  // Each region is a run or none, and an edit of every other line of a
  // file makes hundreds of thousands: held at their count from the start,
  // not grown (and copied) step by step.
  std::size_t hits = 0;
  for (std::size_t at = old_text.find(from); at != std::string_view::npos;
       at = all ? old_text.find(from, at + from.size()) : std::string_view::npos) {
    ++hits;
  }
  diff.runs.reserve(hits);
  // The region being gathered, in bytes of the old text: whole lines, the
  // same bytes on both sides before and after it. `shift` is how far the
  // new text has moved past the old one before the region.
  std::size_t region_begin = 0, region_end = 0;
  bool open = false;
  std::size_t shift_before = 0;  // new minus old, before the region (as a wrapping difference)
  std::size_t shift_after = 0;   // and after the hits in it
  std::size_t counted_to = 0, line = 0;  // old lines counted up to a byte
  std::ptrdiff_t line_shift = 0;         // new lines minus old ones before the region
  const auto close_region = [&] {
    line += count_lines(old_text.substr(counted_to, region_begin - counted_to));
    counted_to = region_begin;
    const std::string_view a = old_text.substr(region_begin, region_end - region_begin);
    const std::string_view b =
        new_text.substr(region_begin + shift_before, region_end + shift_after - region_begin - shift_before);
    const auto one_line = [](std::string_view text) {
      const std::size_t nl = text.find('\n');
      return !text.empty() && (nl == std::string_view::npos || nl + 1 == text.size());
    };
    if (one_line(a) && one_line(b)) {
      // The common case, one line edited: no tables for it.
      const std::size_t new_line = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(line) + line_shift);
      if (a != b) diff.runs.push_back({line, line + 1, new_line, new_line + 1});
      ++line;
      counted_to = region_end;
      shift_before = shift_after;
      open = false;
      return;
    }
    LineDiff part = diff_lines(a, b);
    diff.work += part.work;
    const std::size_t new_line = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(line) + line_shift);
    for (const ChangeRun& run : part.runs) {
      diff.runs.push_back(
          {line + run.old_begin, line + run.old_end, new_line + run.new_begin, new_line + run.new_end});
    }
    line += part.old_lines;
    counted_to = region_end;
    line_shift += static_cast<std::ptrdiff_t>(part.new_lines) - static_cast<std::ptrdiff_t>(part.old_lines);
    shift_before = shift_after;
    open = false;
  };
  std::size_t shift = 0;
  for (std::size_t hit = old_text.find(from); hit != std::string_view::npos;
       hit = all ? old_text.find(from, hit + from.size()) : std::string_view::npos) {
    // Each byte is looked at once: back from the hit no further than the
    // region before, forward from it only past the region's end.
    std::size_t begin = region_end;
    if (!open || hit >= region_end) {
      const std::size_t floor = open ? region_end : counted_to;
      begin = hit;
      while (begin > floor && old_text[begin - 1] != '\n') --begin;
    }
    if (open && begin > region_end) close_region();
    if (!open) {
      region_begin = begin;
      shift_before = shift;
      open = true;
    }
    shift += to.size() - from.size();  // wraps for a shrinking edit; read back the same way
    // The region runs to the end of the line holding the hit's last byte
    // (or its place, for an empty one), and on until the new text too is at
    // a line's end there.
    const std::size_t last = from.empty() ? hit : hit + from.size() - 1;
    std::size_t end = region_end;
    if (last >= region_end) {
      end = old_text.find('\n', last);
      end = end == std::string_view::npos ? old_text.size() : end + 1;
    }
    while (end < old_text.size() && new_text[end + shift - 1] != '\n') {
      const std::size_t next = old_text.find('\n', end);
      end = next == std::string_view::npos ? old_text.size() : next + 1;
    }
    region_end = std::max(region_end, end);
    shift_after = shift;
    if (from.empty()) break;
  }
  if (open) close_region();
  return diff;
}

std::vector<StructuredPatchHunk> patch_hunks(const LineDiff& diff, std::string_view old_text,
                                             std::string_view new_text) {
  HunkCollector collector;
  walk_patch(diff, old_text, new_text, collector);
  return std::move(collector.hunks);
}

std::vector<StructuredPatchHunk> make_patch(std::string_view old_text, std::string_view new_text) {
  return patch_hunks(diff_lines(old_text, new_text), old_text, new_text);
}

}  // namespace runtime
