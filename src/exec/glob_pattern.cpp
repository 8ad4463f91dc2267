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

// Distinguishing "this suffix cannot match from here" from "the text ran out
// before the pattern did" lets a star stop trying longer runs as soon as
// the rest of the pattern can no longer fit, which keeps patterns with many
// stars from going exponential.
enum class Outcome { match, sub_pattern_fails, entire_pattern_fails };

Outcome match_from(const std::vector<GlobToken>& tokens, std::size_t ti, const std::u32string& text,
                   std::size_t pos) {
  for (; ti < tokens.size(); ++ti) {
    const GlobToken& token = tokens[ti];
    switch (token.kind) {
      case GlobToken::Kind::any_sequence:
      case GlobToken::Kind::any_recursive_sequence: {
        const bool recursive = token.kind == GlobToken::Kind::any_recursive_sequence;
        if (auto r = match_from(tokens, ti + 1, text, pos); r != Outcome::sub_pattern_fails) return r;
        while (pos < text.size()) {
          const bool after_separator = text[pos++] == U'/';
          // "**" only ever ends right after a separator.
          if (recursive && !after_separator) continue;
          if (auto r = match_from(tokens, ti + 1, text, pos); r != Outcome::sub_pattern_fails) return r;
        }
        break;  // the text is used up; the remaining tokens decide
      }
      case GlobToken::Kind::literal:
      case GlobToken::Kind::any_char:
      case GlobToken::Kind::any_within:
      case GlobToken::Kind::any_except: {
        if (pos == text.size()) return Outcome::entire_pattern_fails;
        const char32_t c = text[pos++];
        bool ok = false;
        switch (token.kind) {
          case GlobToken::Kind::literal: ok = c == token.ch; break;
          case GlobToken::Kind::any_char: ok = true; break;
          case GlobToken::Kind::any_within: ok = in_ranges(token.ranges, c); break;
          case GlobToken::Kind::any_except: ok = !in_ranges(token.ranges, c); break;
          default: break;
        }
        if (!ok) return Outcome::sub_pattern_fails;
        break;
      }
    }
  }
  return pos == text.size() ? Outcome::match : Outcome::sub_pattern_fails;
}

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
  return match_from(pattern.tokens, 0, decode(text), 0) == Outcome::match;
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
