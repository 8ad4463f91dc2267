#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace re2 {
class RE2;
}

// Searching one text for a regular expression the way the grep tool does:
// line by line, each line tested on its own, or over the whole text for
// counting. Built to be run over many files, so the common cases avoid
// testing every line (see text_search.cpp).
namespace runtime {

/// The lines of `text` as the file tools see them: each ends at "\n", a "\r"
/// just before that "\n" is dropped, and a final "\n" does not start an empty
/// last line (so "" has no lines and "\n" has one empty line).
std::vector<std::string_view> split_text_lines(std::string_view text);

struct TextSearchOptions {
  bool case_insensitive = false;
  bool dot_matches_newline = false;  // "." also matches "\n"; "^" and "$" unchanged
};

/// A regular expression (RE2 syntax, Unicode) compiled for searching texts.
/// One matcher may not be used by two threads at once; each worker compiles
/// its own so that they share no match cache.
class TextMatcher {
 public:
  /// Fails with the engine's error text when the pattern is rejected.
  static tl::expected<TextMatcher, std::string> compile(std::string_view pattern,
                                                        const TextSearchOptions& options);

  TextMatcher(TextMatcher&& other) noexcept;
  TextMatcher& operator=(TextMatcher&& other) noexcept;
  ~TextMatcher();

  /// Appends to `out`, in order, the 0-based indices of the lines of `text`
  /// (split as split_text_lines does) in which the expression matches when
  /// the line is tested on its own, so "^" and "$" are the line's ends and
  /// no match crosses a line end. Stops after `max_lines` indices.
  void matching_lines(std::string_view text, std::vector<std::size_t>& out,
                      std::size_t max_lines = std::numeric_limits<std::size_t>::max()) const;

  /// Leftmost-first, non-overlapping matches over the whole text, empty ones
  /// included; an empty match right where the previous match ended is not
  /// counted, and after an empty match the search moves on one character.
  std::uint64_t count_matches(std::string_view text) const;

  // For a text read piece by piece: `text` is what is held of it, and the
  // search looks at text[start, end) only, the bytes around that range being
  // what "^", "$" and "\b" see beside it. So a range that is not at the
  // text's start or end needs a byte of the text before or after it held.

  /// Whether the expression matches within text[start, end), as a line
  /// tested on its own when `text` reaches the line's ends.
  bool matches_in(std::string_view text, std::size_t start, std::size_t end) const;

  /// The leftmost-first match that lies within text[start, end), as
  /// count_matches sees the whole text; none when there is none.
  std::optional<std::pair<std::size_t, std::size_t>> find_in(std::string_view text, std::size_t start,
                                                              std::size_t end) const;

  /// The text searched for, when the expression is a plain literal.
  const std::optional<std::string>& literal() const { return literal_; }

 private:
  enum class LineStrategy {
    literal,         // plain substring search
    scan,            // one whole-text search per matching line
    scan_unless_cr,  // as scan, except in texts holding "\r"
    per_line,        // test every line
  };

  TextMatcher() = default;
  void lines_by_scan(std::string_view text, std::vector<std::size_t>& out, std::size_t max_lines) const;
  void lines_one_by_one(std::string_view text, std::vector<std::size_t>& out, std::size_t max_lines) const;

  std::unique_ptr<re2::RE2> exact_;
  std::unique_ptr<re2::RE2> scan_;
  std::optional<std::string> literal_;
  LineStrategy strategy_ = LineStrategy::per_line;
};

}  // namespace runtime
