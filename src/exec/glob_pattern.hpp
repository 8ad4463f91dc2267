#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// Shell-style glob patterns: "?" one character, "*" any run of characters,
// "[abc]" / "[a-z]" / "[!abc]" one character of (or not of) a set, and "**"
// as a whole path component for any number of directories. There is no
// escape character: "[*]" stands for a literal star. Matching works on
// Unicode scalar values, case-sensitively.
namespace runtime {

struct GlobCharRange {
  char32_t first = 0;
  char32_t last = 0;  // equal to `first` for a single character
};

struct GlobToken {
  enum class Kind { literal, any_char, any_sequence, any_recursive_sequence, any_within, any_except };
  Kind kind = Kind::literal;
  char32_t ch = 0;                    // literal
  std::vector<GlobCharRange> ranges;  // any_within, any_except
};

struct GlobPattern {
  std::vector<GlobToken> tokens;
  bool is_recursive = false;  // holds a "**" component
};

/// A malformed pattern: `message` is "Pattern syntax error near position
/// {position}: {reason}", the position counted in characters from the start
/// of the text that was compiled.
struct GlobPatternError {
  std::string message;
  std::size_t position = 0;
  std::string_view reason;
};

/// The error text for a malformed pattern at `position`.
std::string glob_error_text(std::size_t position, std::string_view reason);

/// Compiles `pattern`; fails on an unterminated "[", on three or more stars
/// in a row and on a "**" that is not a whole path component.
tl::expected<GlobPattern, GlobPatternError> compile_glob(std::string_view pattern);

/// True when `pattern` matches the whole of `text`. "*", "?" and sets also
/// match "/", so "*.rs" matches any path that ends in ".rs". Text that is not
/// UTF-8 is matched as if each bad sequence were U+FFFD.
bool glob_matches(const GlobPattern& pattern, std::string_view text);

/// The text the pattern stands for when it has no wildcard at all; none
/// otherwise.
std::optional<std::string> glob_literal(const GlobPattern& pattern);

}  // namespace runtime
