#include "exec/glob_pattern.hpp"

#include <cstddef>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace runtime {

namespace {

constexpr std::string_view kInvalidRange = "invalid range pattern";
constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursiveWildcards =
    "recursive wildcards must form a single path component";

GlobPatternError syntax_error(std::size_t position, std::string_view reason) {
  return GlobPatternError{glob_error_text(position, reason), position, reason};
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte);
      ++pos;
    } else {
      out.push_back(support::decode_utf8_at(text, pos));
    }
  }
  return out;
}

// "a-z" pairs become ranges, anything else single characters; a "-" at either
// end is itself a member.
std::vector<GlobCharRange> parse_ranges(const std::u32string& chars, std::size_t begin, std::size_t end) {
  std::vector<GlobCharRange> out;
  std::size_t i = begin;
  while (i < end) {
    if (i + 3 <= end && chars[i + 1] == U'-') {
      out.push_back({chars[i], chars[i + 2]});
      i += 3;
    } else {
      out.push_back({chars[i], chars[i]});
      ++i;
    }
  }
  return out;
}

bool in_ranges(const std::vector<GlobCharRange>& ranges, char32_t c) {
  for (const auto& r : ranges) {
    if (r.first <= c && c <= r.last) return true;
  }
  return false;
}

bool is_star(const GlobToken& token) {
  return token.kind == GlobToken::Kind::any_sequence || token.kind == GlobToken::Kind::any_recursive_sequence;
}

bool char_matches(const GlobToken& token, char32_t c) {
  switch (token.kind) {
    case GlobToken::Kind::literal: return c == token.ch;
    case GlobToken::Kind::any_char: return true;
    case GlobToken::Kind::any_within: return in_ranges(token.ranges, c);
    case GlobToken::Kind::any_except: return !in_ranges(token.ranges, c);
    case GlobToken::Kind::any_sequence:
    case GlobToken::Kind::any_recursive_sequence: return false;
  }
  return false;
}

// Runs the pattern as a set of token positions over the text, one character
// at a time, so neither the stack nor the time grows with the product of
// stars tried. "*" matches any run; "**" matches nothing, a run that ends
// right after a "/", or everything up to the end of the text.
class Matcher {
 public:
  explicit Matcher(const std::vector<GlobToken>& tokens)
      : tokens_(tokens),
        size_(tokens.size()),
        present_(size_ + 1, 0),
        forwarded_(size_ + 1, 0),
        empty_tail_(size_ + 1, 0),
        dominates_(size_ + 1, 0) {
    empty_tail_[size_] = 1;
    for (std::size_t i = size_; i-- > 0;) empty_tail_[i] = is_star(tokens_[i]) && empty_tail_[i + 1];
    // A state inside "*" can take whatever an earlier state could go on to
    // match, so the earlier states can be dropped; inside "**" the same
    // holds when the "/" before it is a token of its own, since everything
    // an earlier state matches then ends in that "/".
    for (std::size_t i = 0; i < size_; ++i) {
      const auto kind = tokens_[i].kind;
      dominates_[i] = kind == GlobToken::Kind::any_sequence ||
                      (kind == GlobToken::Kind::any_recursive_sequence && i > 0 &&
                       tokens_[i - 1].kind == GlobToken::Kind::literal && tokens_[i - 1].ch == U'/');
    }
  }

  bool matches(const std::u32string& text) {
    add_entered(0);
    settle();
    for (const char32_t c : text) {
      if (current_.empty()) return false;
      for (const std::size_t state : current_) {
        present_[state] = forwarded_[state] = 0;
      }
      std::swap(current_, previous_);
      current_.clear();
      for (const std::size_t state : previous_) step(state, c);
      settle();
    }
    for (const std::size_t state : current_) {
      if (empty_tail_[state]) return true;
    }
    return false;
  }

 private:
  void step(std::size_t state, char32_t c) {
    if (state == size_) return;
    const GlobToken& token = tokens_[state];
    switch (token.kind) {
      case GlobToken::Kind::any_sequence: add_entered(state); break;
      case GlobToken::Kind::any_recursive_sequence:
        add(state);
        if (c == U'/') add_entered(state + 1);
        break;
      default:
        if (char_matches(token, c)) add_entered(state + 1);
        break;
    }
  }

  void add(std::size_t state) {
    if (present_[state]) return;
    present_[state] = 1;
    current_.push_back(state);
  }

  // Entering a star also enters what follows it, since a star may match
  // nothing.
  void add_entered(std::size_t state) {
    for (;;) {
      add(state);
      if (forwarded_[state]) return;
      forwarded_[state] = 1;
      if (state == size_ || !is_star(tokens_[state])) return;
      ++state;
    }
  }

  // Keeps the set small: states before the last dominating one go.
  void settle() {
    std::size_t floor = 0;
    for (const std::size_t state : current_) {
      if (dominates_[state] && state > floor) floor = state;
    }
    if (floor == 0) return;
    std::size_t kept = 0;
    for (const std::size_t state : current_) {
      if (state >= floor) {
        current_[kept++] = state;
      } else {
        present_[state] = forwarded_[state] = 0;
      }
    }
    current_.resize(kept);
  }

  const std::vector<GlobToken>& tokens_;
  std::size_t size_;
  std::vector<char> present_;
  std::vector<char> forwarded_;
  std::vector<char> empty_tail_;
  std::vector<char> dominates_;
  std::vector<std::size_t> current_;
  std::vector<std::size_t> previous_;
};

}  // namespace

std::string glob_error_text(std::size_t position, std::string_view reason) {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

tl::expected<GlobPattern, GlobPatternError> compile_glob(std::string_view pattern) {
  const std::u32string chars = decode(pattern);
  const std::size_t n = chars.size();
  GlobPattern out;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = chars[i];
    if (c == U'?') {
      out.tokens.push_back({GlobToken::Kind::any_char, 0, {}});
      ++i;
    } else if (c == U'*') {
      const std::size_t first = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - first;
      if (count > 2) return tl::make_unexpected(syntax_error(first + 2, kWildcards));
      if (count == 1) {
        out.tokens.push_back({GlobToken::Kind::any_sequence, 0, {}});
        continue;
      }
      if (first != 0 && chars[first - 1] != U'/') {
        return tl::make_unexpected(syntax_error(first - 1, kRecursiveWildcards));
      }
      if (i < n && chars[i] == U'/') {
        ++i;  // the separator belongs to the "**" component
      } else if (i != n) {
        return tl::make_unexpected(syntax_error(i, kRecursiveWildcards));
      }
      const bool repeated = out.tokens.size() > 1 &&
                            out.tokens.back().kind == GlobToken::Kind::any_recursive_sequence;
      if (!repeated) {
        out.is_recursive = true;
        out.tokens.push_back({GlobToken::Kind::any_recursive_sequence, 0, {}});
      }
    } else if (c == U'[') {
      // The character right after "[" (or "[!") is always a member, so
      // "[]]" is the set holding "]" and "[]" never closes.
      bool negated = false;
      std::size_t members = 0;
      if (i + 4 <= n && chars[i + 1] == U'!') {
        negated = true;
        members = i + 2;
      } else if (i + 3 <= n && chars[i + 1] != U'!') {
        members = i + 1;
      } else {
        return tl::make_unexpected(syntax_error(i, kInvalidRange));
      }
      std::size_t close = members + 1;
      while (close < n && chars[close] != U']') ++close;
      if (close == n) return tl::make_unexpected(syntax_error(i, kInvalidRange));
      out.tokens.push_back({negated ? GlobToken::Kind::any_except : GlobToken::Kind::any_within, 0,
                            parse_ranges(chars, members, close)});
      i = close + 1;
    } else {
      out.tokens.push_back({GlobToken::Kind::literal, c, {}});
      ++i;
    }
  }
  return out;
}

bool glob_matches(const GlobPattern& pattern, std::string_view text) {
  return Matcher(pattern.tokens).matches(decode(text));
}

std::optional<std::string> glob_literal(const GlobPattern& pattern) {
  std::string out;
  for (const auto& token : pattern.tokens) {
    if (token.kind != GlobToken::Kind::literal) return std::nullopt;
    support::append_utf8(out, token.ch);
  }
  return out;
}

}  // namespace runtime
