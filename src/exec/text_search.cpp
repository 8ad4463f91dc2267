#include "exec/text_search.hpp"

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

// Testing each line on its own costs one regex call per line of every file.
// Instead the whole text is searched for the next candidate and only the
// line holding it is looked at, which is sound because any match a line has
// on its own is also a match in the whole text at the same place, as long as
// the expression reads the surroundings of a line the same way in both:
//   - the scanning expression may not cross a line end (RE2's never_nl), so
//     a candidate always lies within one line;
//   - "^" and "$" are made line anchors with (?m); "$" then also needs the
//     line to end in a bare "\n", so texts with "\r" are tested line by line;
//   - "\b" and "\B" see a non-word character past either end both ways;
//   - "\A" and "\z" cannot be expressed, so such patterns go line by line.
// A candidate that reaches into a dropped "\r" is confirmed on its line.
namespace runtime {

namespace {

struct PatternTraits {
  bool line_anchor = false;   // "^" or "$"
  bool dollar = false;        // "$"
  bool text_anchor = false;   // "\A" or "\z"
  bool clears_multi_line = false;  // a flag group such as (?-m)
};

// A conservative reading of the pattern text: a false "yes" only makes the
// search slower, never wrong.
PatternTraits analyse(std::string_view p) {
  PatternTraits t;
  const std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && (p[i + 1] == 'A' || p[i + 1] == 'z')) t.text_anchor = true;
      if (i + 1 < n && p[i + 1] == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
        continue;
      }
      i += 2;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < n && p[j] == '^') ++j;
      if (j < n && p[j] == ']') ++j;
      while (j < n && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p[j] == '[' && j + 1 < n && p[j + 1] == ':') {
          const std::size_t end = p.find(":]", j + 2);
          j = end == std::string_view::npos ? n : end + 2;
        } else {
          ++j;
        }
      }
      i = j + 1;
    } else if (c == '^' || c == '$') {
      t.line_anchor = true;
      if (c == '$') t.dollar = true;
      ++i;
    } else if (c == '(' && i + 1 < n && p[i + 1] == '?') {
      bool negative = false;
      std::size_t j = i + 2;
      for (; j < n && p[j] != ':' && p[j] != ')'; ++j) {
        if (p[j] == '-') negative = true;
        if (p[j] == 'm' && negative) t.clears_multi_line = true;
      }
      i = j;
    } else {
      ++i;
    }
  }
  return t;
}

bool is_plain_literal(std::string_view p) {
  return !p.empty() && p.find_first_of("\\.+*?()|[]{}^$") == std::string_view::npos;
}

std::unique_ptr<re2::RE2> build(const std::string& pattern, const TextSearchOptions& options,
                                bool for_scan) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_dot_nl(!for_scan && options.dot_matches_newline);
  o.set_never_nl(for_scan);
  return std::make_unique<re2::RE2>(pattern, o);
}

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(len, text.size() - pos);
}

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t stripped = end;
    if (stripped > pos && text[stripped - 1] == '\r') --stripped;
    lines.push_back(text.substr(pos, stripped - pos));
    pos = end + 1;
  }
  return lines;
}

tl::expected<TextMatcher, std::string> TextMatcher::compile(std::string_view pattern,
                                                            const TextSearchOptions& options) {
  TextMatcher m;
  const std::string text(pattern);
  m.exact_ = build(text, options, false);
  if (!m.exact_->ok()) return tl::make_unexpected(m.exact_->error());

  if (!options.case_insensitive && is_plain_literal(pattern)) {
    m.literal_ = text;
    m.strategy_ = LineStrategy::literal;
    return m;
  }
  const PatternTraits traits = analyse(pattern);
  if (traits.text_anchor || traits.clears_multi_line) return m;  // per_line
  m.scan_ = build(traits.line_anchor ? "(?m)" + text : text, options, true);
  if (!m.scan_->ok()) {
    m.scan_.reset();
    return m;
  }
  m.strategy_ = traits.dollar ? LineStrategy::scan_unless_cr : LineStrategy::scan;
  return m;
}

TextMatcher::TextMatcher(TextMatcher&& other) noexcept = default;
TextMatcher& TextMatcher::operator=(TextMatcher&& other) noexcept = default;
TextMatcher::~TextMatcher() = default;

void TextMatcher::matching_lines(std::string_view text, std::vector<std::size_t>& out,
                                 std::size_t max_lines) const {
  if (max_lines == 0) return;
  const bool one_by_one =
      strategy_ == LineStrategy::per_line ||
      (strategy_ == LineStrategy::scan_unless_cr && text.find('\r') != std::string_view::npos);
  if (one_by_one) {
    lines_one_by_one(text, out, max_lines);
  } else {
    lines_by_scan(text, out, max_lines);
  }
}

void TextMatcher::lines_one_by_one(std::string_view text, std::vector<std::size_t>& out,
                                   std::size_t max_lines) const {
  std::size_t index = 0;
  std::size_t found = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (end > pos && text[end - 1] == '\r') {
      --end;
    }
    const re2::StringPiece line(text.data() + pos, end - pos);
    if (re2::RE2::PartialMatch(line, *exact_)) {
      out.push_back(index);
      if (++found == max_lines) return;
    }
    pos = next;
    ++index;
  }
}

void TextMatcher::lines_by_scan(std::string_view text, std::vector<std::size_t>& out,
                                std::size_t max_lines) const {
  const std::size_t n = text.size();
  const char* base = text.data();
  const re2::StringPiece whole(base, n);
  std::size_t found = 0;
  std::size_t line_index = 0;  // index of the line starting at `pos`
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t start = 0;
    std::size_t end = 0;
    if (literal_) {
      const void* hit = ::memmem(base + pos, n - pos, literal_->data(), literal_->size());
      if (hit == nullptr) return;
      start = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      end = start + literal_->size();
    } else {
      re2::StringPiece m;
      if (!scan_->Match(whole, pos, n, re2::RE2::UNANCHORED, &m, 1)) return;
      start = static_cast<std::size_t>(m.data() - base);
      end = start + m.size();
    }
    line_index += static_cast<std::size_t>(std::count(base + pos, base + start, '\n'));
    const void* last_nl = ::memrchr(base + pos, '\n', start - pos);
    const std::size_t line_start =
        last_nl == nullptr ? pos : static_cast<std::size_t>(static_cast<const char*>(last_nl) - base) + 1;
    // An empty match after the final "\n" is not on any line.
    if (line_start == n) return;
    const void* nl = ::memchr(base + start, '\n', n - start);
    const std::size_t line_end = nl == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    std::size_t content_end = line_end;
    if (line_end < n && line_end > line_start && base[line_end - 1] == '\r') --content_end;

    bool matched = end <= content_end;
    if (!matched) {
      const std::string_view line(base + line_start, content_end - line_start);
      matched = literal_ ? line.find(*literal_) != std::string_view::npos
                         : re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *exact_);
    }
    if (matched) {
      out.push_back(line_index);
      if (++found == max_lines) return;
    }
    if (line_end == n) return;
    pos = line_end + 1;
    ++line_index;
  }
}

bool TextMatcher::matches_in(std::string_view text, std::size_t start, std::size_t end) const {
  if (literal_) {
    return end - start >= literal_->size() &&
           ::memmem(text.data() + start, end - start, literal_->data(), literal_->size()) != nullptr;
  }
  return exact_->Match(re2::StringPiece(text.data(), text.size()), start, end, re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::pair<std::size_t, std::size_t>> TextMatcher::find_in(std::string_view text, std::size_t start,
                                                                        std::size_t end) const {
  if (literal_) {
    if (end - start < literal_->size()) return std::nullopt;
    const void* hit = ::memmem(text.data() + start, end - start, literal_->data(), literal_->size());
    if (hit == nullptr) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    return std::pair{at, at + literal_->size()};
  }
  re2::StringPiece m;
  if (!exact_->Match(re2::StringPiece(text.data(), text.size()), start, end, re2::RE2::UNANCHORED, &m, 1)) {
    return std::nullopt;
  }
  const auto at = static_cast<std::size_t>(m.data() - text.data());
  return std::pair{at, at + m.size()};
}

std::uint64_t TextMatcher::count_matches(std::string_view text) const {
  const std::size_t n = text.size();
  std::uint64_t count = 0;
  if (literal_) {
    std::size_t pos = 0;
    while (pos < n) {
      const void* hit = ::memmem(text.data() + pos, n - pos, literal_->data(), literal_->size());
      if (hit == nullptr) break;
      ++count;
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + literal_->size();
    }
    return count;
  }
  const re2::StringPiece whole(text.data(), n);
  std::optional<std::size_t> last_end;
  std::size_t pos = 0;
  while (pos <= n) {
    re2::StringPiece m;
    if (!exact_->Match(whole, pos, n, re2::RE2::UNANCHORED, &m, 1)) break;
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t end = start + m.size();
    if (start == end) {
      pos = end < n ? end + utf8_length_at(text, end) : n + 1;
      if (last_end == end) continue;
    } else {
      pos = end;
    }
    last_end = end;
    ++count;
  }
  return count;
}

}  // namespace runtime
