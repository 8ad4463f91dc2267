#include "exec/file_ops.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

// The line diff behind make_patch: Myers' O(ND) algorithm in its linear-space
// form (forward and reverse searches meeting in the middle), then the
// compaction pass that slides each run of changes as GNU diff does, then
// grouping into hunks.
namespace runtime {

namespace {

// Each line keeps its "\n", so "a" and "a\n" differ.
std::vector<std::string_view> line_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

class Differ {
 public:
  Differ(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), a_changed_(a.size() + 2, 0), b_changed_(b.size() + 2, 0) {}

  void run() { compare(0, static_cast<long>(a_.size()), 0, static_cast<long>(b_.size())); }
  void mark_all() {
    std::fill(a_changed_.begin() + 1, a_changed_.end() - 1, 1);
    std::fill(b_changed_.begin() + 1, b_changed_.end() - 1, 1);
  }

  // Flags with a zero sentinel on each side: index i + 1 is line i.
  std::vector<char>& a_changed() { return a_changed_; }
  std::vector<char>& b_changed() { return b_changed_; }

 private:
  void compare(long alo, long ahi, long blo, long bhi) {
    while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) ++alo, ++blo;
    while (alo < ahi && blo < bhi && a_[ahi - 1] == b_[bhi - 1]) --ahi, --bhi;
    if (alo == ahi) {
      for (long j = blo; j < bhi; ++j) b_changed_[j + 1] = 1;
      return;
    }
    if (blo == bhi) {
      for (long i = alo; i < ahi; ++i) a_changed_[i + 1] = 1;
      return;
    }
    long x = 0, y = 0;
    const bool split = middle(alo, ahi, blo, bhi, x, y);
    // A split at either corner would recurse on the same ranges forever.
    if (!split || (x == 0 && y == 0) || (x == ahi - alo && y == bhi - blo)) {
      for (long i = alo; i < ahi; ++i) a_changed_[i + 1] = 1;
      for (long j = blo; j < bhi; ++j) b_changed_[j + 1] = 1;
      return;
    }
    compare(alo, alo + x, blo, blo + y);
    compare(alo + x, ahi, blo + y, bhi);
  }

  // Finds a point (x, y), relative to (alo, blo), on a shortest edit path
  // where the forward and reverse searches overlap. False when the two
  // ranges share nothing.
  bool middle(long alo, long ahi, long blo, long bhi, long& out_x, long& out_y) {
    const long n = ahi - alo;
    const long m = bhi - blo;
    const long max_d = (n + m + 1) / 2;
    const long offset = max_d;
    const long length = 2 * max_d + 2;
    forward_.assign(static_cast<std::size_t>(length), -1);
    reverse_.assign(static_cast<std::size_t>(length), -1);
    forward_[offset + 1] = 0;
    reverse_[offset + 1] = 0;
    const long delta = n - m;
    const bool front = (delta % 2) != 0;
    long k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    const auto A = [&](long i) { return a_[alo + i]; };
    const auto B = [&](long j) { return b_[blo + j]; };
    for (long d = 0; d < max_d; ++d) {
      for (long k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const long k1o = offset + k1;
        long x1 = (k1 == -d || (k1 != d && forward_[k1o - 1] < forward_[k1o + 1])) ? forward_[k1o + 1]
                                                                                    : forward_[k1o - 1] + 1;
        long y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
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
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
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
    return false;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<char> a_changed_;
  std::vector<char> b_changed_;
  std::vector<long> forward_;
  std::vector<long> reverse_;
};

// Slides each run of changed lines of one side up while the line before it
// equals the run's last line, then down while the line after it equals the
// run's first line, merging with neighbouring runs as they meet; finally it
// moves the run back to where it lines up with a run of the other side, if
// it passed one. `changed` and `other` carry a zero sentinel at each end.
void shift_boundaries(const std::vector<int>& equivs, std::vector<char>& changed_flags,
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

enum class Op : std::uint8_t { equal, removed, inserted };

struct DiffLine {
  Op op;
  std::size_t old_index;  // meaningful for equal and removed
  std::size_t new_index;  // meaningful for equal and inserted
};

std::vector<DiffLine> diff_lines(const std::vector<std::string_view>& old_lines,
                                 const std::vector<std::string_view>& new_lines) {
  std::unordered_map<std::string_view, int> ids;
  const auto id_of = [&](std::string_view line) {
    return ids.try_emplace(line, static_cast<int>(ids.size())).first->second;
  };
  std::vector<int> a, b;
  a.reserve(old_lines.size());
  b.reserve(new_lines.size());
  for (auto line : old_lines) a.push_back(id_of(line));
  for (auto line : new_lines) b.push_back(id_of(line));

  Differ differ(a, b);
  // Texts without a single common line are the worst case for the search
  // (every diagonal explored to the end) and the answer is known at once.
  std::vector<char> in_b(ids.size(), 0);
  for (int id : b) in_b[static_cast<std::size_t>(id)] = 1;
  if (std::any_of(a.begin(), a.end(), [&](int id) { return in_b[static_cast<std::size_t>(id)] != 0; })) {
    differ.run();
  } else {
    differ.mark_all();
  }
  shift_boundaries(a, differ.a_changed(), differ.b_changed());
  shift_boundaries(b, differ.b_changed(), differ.a_changed());

  const char* a_changed = differ.a_changed().data() + 1;
  const char* b_changed = differ.b_changed().data() + 1;
  std::vector<DiffLine> out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && !a_changed[i] && !b_changed[j]) {
      out.push_back({Op::equal, i++, j++});
      continue;
    }
    const std::size_t before = out.size();
    while (i < a.size() && a_changed[i]) out.push_back({Op::removed, i++, j});
    while (j < b.size() && b_changed[j]) out.push_back({Op::inserted, i, j++});
    // Both sides keep the same number of unchanged lines, so a step that
    // finds no change here only happens at the very end of one side.
    if (out.size() == before) {
      while (i < a.size()) out.push_back({Op::removed, i++, j});
      while (j < b.size()) out.push_back({Op::inserted, i, j++});
    }
  }
  return out;
}

constexpr std::size_t kContext = 3;

StructuredPatchHunk make_hunk(const std::vector<DiffLine>& ops, std::size_t begin, std::size_t end,
                              const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines) {
  StructuredPatchHunk hunk;
  const DiffLine& first = ops[begin];
  hunk.old_start = first.op == Op::inserted ? 1 : first.old_index + 1;
  hunk.new_start = first.op == Op::removed ? 1 : first.new_index + 1;
  for (std::size_t k = begin; k < end; ++k) {
    const DiffLine& line = ops[k];
    std::string_view text;
    char prefix = ' ';
    switch (line.op) {
      case Op::equal:
        text = old_lines[line.old_index];
        ++hunk.old_lines;
        ++hunk.new_lines;
        break;
      case Op::removed:
        prefix = '-';
        text = old_lines[line.old_index];
        ++hunk.old_lines;
        break;
      case Op::inserted:
        prefix = '+';
        text = new_lines[line.new_index];
        ++hunk.new_lines;
        break;
    }
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string entry(1, prefix);
    entry.append(text);
    hunk.lines.push_back(std::move(entry));
  }
  return hunk;
}

}  // namespace

std::vector<StructuredPatchHunk> make_patch(std::string_view old_text, std::string_view new_text) {
  const std::vector<std::string_view> old_lines = line_tokens(old_text);
  const std::vector<std::string_view> new_lines = line_tokens(new_text);
  const std::vector<DiffLine> ops = diff_lines(old_lines, new_lines);

  std::vector<StructuredPatchHunk> hunks;
  std::optional<std::size_t> group_first;
  std::size_t group_last = 0;
  const auto close_group = [&] {
    const std::size_t begin = *group_first > kContext ? *group_first - kContext : 0;
    const std::size_t end = std::min(ops.size(), group_last + 1 + kContext);
    hunks.push_back(make_hunk(ops, begin, end, old_lines, new_lines));
  };
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].op == Op::equal) continue;
    // A gap of more than twice the context splits the hunk.
    if (group_first && k - group_last - 1 > 2 * kContext) {
      close_group();
      group_first.reset();
    }
    if (!group_first) group_first = k;
    group_last = k;
  }
  if (group_first) close_group();
  return hunks;
}

}  // namespace runtime
