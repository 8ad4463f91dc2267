#include "support/json_decode_internal.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "support/json_scan.hpp"
#include "support/utf8.hpp"

// The byte-level half of the text reader: white space, literals, numbers,
// strings, stepping over values, and error positions.
namespace support {

using namespace json_text;

namespace {

// Whether a number literal that the double parser called out of range is too
// large (rather than too close to zero): the decimal exponent of its leading
// significant digit decides.
bool literal_overflows(std::string_view literal) {
  std::size_t i = literal[0] == '-' ? 1 : 0;
  long int_digits = 0, count = 0, first_significant = -1;
  bool after_point = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      after_point = true;
      continue;
    }
    if (first_significant < 0 && literal[i] != '0') first_significant = count;
    ++count;
    if (!after_point) ++int_digits;
  }
  if (first_significant < 0) return false;
  long exponent = 0;
  if (i < literal.size()) {
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '+' || literal[i] == '-') ++i;
    for (; i < literal.size(); ++i) exponent = std::min(exponent * 10 + (literal[i] - '0'), 1'000'000'000L);
    if (negative) exponent = -exponent;
  }
  return int_digits - 1 - first_significant + exponent > 0;
}

}  // namespace

DecodeError TextSource::error_at(std::string_view reason, std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return {fmt::format("{} at line {} column {}", reason, line, index - line_start), true};
}

DecodeError TextSource::peek_error(std::string_view reason) const {
  return error_at(reason, std::min(text_.size(), index_ + 1));
}

DecodeError TextSource::locate(DecodeError error) {
  if (error.located) return error;
  return error_at(error.message, index_);
}

std::optional<unsigned char> TextSource::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

std::optional<unsigned char> TextSource::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return std::nullopt;
}

bool TextSource::enter_nested() {
  if (remaining_depth_ == 0) return false;
  --remaining_depth_;
  return true;
}

DecodeStatus TextSource::finish() {
  if (skip_whitespace()) return fail(peek_error(kTrailingCharacters));
  return {};
}

DecodeStatus TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail(error(kEofValue));
    if (text_[index_++] != expected) return fail(error(kExpectedIdent));
  }
  return {};
}

// Called after the '-' of a negative number. Integers stay integers while
// they fit; the rest becomes a double, and "-0" is the double -0.0.
Decoded<JsonNumber> TextSource::parse_number(bool positive) {
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return fail(error(kEofValue));
  const char first = text_[index_++];
  if (first == '0') {
    if (is_digit(peek())) return fail(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++index_;
  } else {
    return fail(error(kInvalidNumber));
  }
  bool integer = true;
  if (peek() == '.') {
    ++index_;
    integer = false;
    if (!is_digit(peek())) return fail(peek_error(peek() ? kInvalidNumber : kEofValue));
    while (is_digit(peek())) ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    integer = false;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= text_.size()) return fail(error(kEofValue));
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return fail(error(kInvalidNumber));
    while (is_digit(peek())) ++index_;
  }
  const std::string_view literal = text_.substr(start, index_ - start);
  if (integer) {
    const std::string_view digits = positive ? literal : literal.substr(1);
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc{}) {
      if (positive) return JsonNumber{magnitude};
      if (magnitude == 0) return JsonNumber{-0.0};
      if (magnitude <= (std::uint64_t{1} << 63)) return JsonNumber{static_cast<std::int64_t>(0 - magnitude)};
    }
  }
  double value = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(literal)) return fail(error(kNumberOutOfRange));
    value = positive ? 0.0 : -0.0;
  }
  return JsonNumber{value};
}

namespace {

// A string longer than this is sized before it is decoded.
constexpr std::size_t kSizedStringBytes = 64 * 1024;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `at`, if there are four.
std::optional<unsigned> hex_at(std::string_view text, std::size_t at) {
  if (text.size() - at < 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The bytes the string whose text starts at `from` decodes to, up to its
// closing quote; none where the decode will fail (a control character, a
// bad escape, no closing quote), so that a string cut short is not sized
// to all the text behind it. A unicode escape counts the bytes of its
// character, not its six: text escaped that way would otherwise keep up
// to six times its size.
std::optional<std::size_t> decoded_size(std::string_view text, std::size_t from) {
  std::size_t size = 0;
  for (std::size_t at = from;;) {
    const std::size_t special = next_json_special(text, at);
    size += special - at;
    if (special == text.size()) return std::nullopt;
    const char c = text[special];
    if (c == '"') return size;
    if (c != '\\' || special + 1 >= text.size()) return std::nullopt;
    at = special + 2;
    switch (text[special + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        size += 1;
        continue;
      case 'u': break;
      default: return std::nullopt;
    }
    const auto unit = hex_at(text, at);
    if (!unit) return std::nullopt;
    at += 4;
    if (*unit < 0x80) {
      size += 1;
    } else if (*unit < 0x800) {
      size += 2;
    } else if (*unit < 0xD800 || *unit > 0xDFFF) {
      size += 3;
    } else {
      // A leading surrogate and its trailing one: one character of four.
      if (*unit > 0xDBFF || text.substr(at, 2) != "\\u") return std::nullopt;
      const auto trail = hex_at(text, at + 2);
      if (!trail || *trail < 0xDC00 || *trail > 0xDFFF) return std::nullopt;
      at += 6;
      size += 4;
    }
  }
}

}  // namespace

// Called after the opening quote. Ill-formed UTF-8 is found once the string
// has been read, so its position is that of the closing quote.
DecodeStatus TextSource::parse_str(std::string& out) {
  out.clear();
  std::size_t start = index_;
  bool sized = false;
  for (;;) {
    index_ = next_json_special(text_, index_);
    if (index_ == text_.size()) return fail(error(kEofString));
    const char c = text_[index_];
    // A long string is sized once, to what it decodes to, rather than
    // grown by doubling: one of tens of megabytes would otherwise hold up
    // to twice itself, and three times while it moves.
    if (!sized && out.size() + (index_ - start) > kSizedStringBytes) {
      if (const auto rest = decoded_size(text_, start)) out.reserve(out.size() + *rest);
      sized = true;
    }
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (c == '"') {
      if (!is_valid_utf8(out)) return fail(error(kInvalidCodePoint));
      return {};
    }
    if (c != '\\') return fail(error(kControlCharacter));
    auto escaped = parse_escape(out);
    if (!escaped) return escaped;
    start = index_;
  }
}

DecodeStatus TextSource::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return fail(error(kEofString));
  switch (text_[index_++]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return fail(error(kInvalidEscape));
  }
  return {};
}

DecodeStatus TextSource::parse_unicode_escape(std::string& out) {
  auto first = decode_hex_escape();
  if (!first) return fail(std::move(first.error()));
  const std::uint16_t n1 = *first;
  // A trailing surrogate with nothing before it gets the same text as a
  // leading one with nothing after it.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(error(kLoneSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return fail(error(kEofString));
    if (text_[index_++] != expected) return fail(error(kEndOfHexEscape));
  }
  auto second = decode_hex_escape();
  if (!second) return fail(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error(kLoneSurrogate));
  append_utf8(out, ((static_cast<char32_t>(n1) - 0xD800) << 10 | (static_cast<char32_t>(n2) - 0xDC00)) + 0x10000);
  return {};
}

Decoded<std::uint16_t> TextSource::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error(kEofString));
  }
  std::uint16_t value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_digit(text_[index_ + i]);
    if (digit < 0) {
      ok = false;
      digit = 0;
    }
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  index_ += 4;
  if (!ok) return fail(error(kInvalidEscape));
  return value;
}

// Stepping over a value checks its syntax only: no UTF-8 or surrogate checks
// in strings and no range check on numbers. Its brackets are kept on an
// explicit stack instead of recursion, and still count toward the depth
// bound: a value no reader would take is refused as soon as it is too deep,
// not carried to its end.
DecodeStatus TextSource::ignore_value() {
  std::string open;  // brackets enclosing the innermost one
  std::optional<char> enclosing;
  for (;;) {
    const auto c = skip_whitespace();
    if (!c) return fail(peek_error(kEofValue));
    std::optional<char> opened;
    DecodeStatus status;
    switch (*c) {
      case 'n': ++index_; status = parse_ident("ull"); break;
      case 't': ++index_; status = parse_ident("rue"); break;
      case 'f': ++index_; status = parse_ident("alse"); break;
      case '"': ++index_; status = ignore_str(); break;
      case '[':
      case '{':
        if (enclosing) open += *enclosing;
        enclosing.reset();
        if (static_cast<int>(open.size()) >= remaining_depth_) return fail(peek_error(kRecursionLimit));
        ++index_;
        opened = static_cast<char>(*c);
        break;
      default:
        if (*c != '-' && !is_digit(c)) return fail(peek_error(kExpectedValue));
        if (*c == '-') ++index_;
        status = ignore_number();
        break;
    }
    if (!status) return status;

    bool accept_comma;
    char frame;
    if (opened) {
      accept_comma = false;
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!open.empty()) {
      accept_comma = true;
      frame = open.back();
      open.pop_back();
    } else {
      return {};
    }

    for (;;) {
      const auto next = skip_whitespace();
      if (next == ',' && accept_comma) {
        ++index_;
        break;
      }
      const bool closes = (next == ']' && frame == '[') || (next == '}' && frame == '{');
      if (!closes) {
        if (!next) return fail(peek_error(frame == '[' ? kEofList : kEofObject));
        if (accept_comma) {
          return fail(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      ++index_;
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      const auto quote = skip_whitespace();
      if (quote != '"') return fail(peek_error(quote ? kKeyMustBeString : kEofObject));
      ++index_;
      auto key = ignore_str();
      if (!key) return key;
      const auto colon = skip_whitespace();
      if (colon != ':') return fail(peek_error(colon ? kExpectedColon : kEofObject));
      ++index_;
    }
    enclosing = frame;
  }
}

DecodeStatus TextSource::ignore_str() {
  for (;;) {
    index_ = next_json_special(text_, index_);
    if (index_ == text_.size()) return fail(error(kEofString));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c != '\\') return fail(error(kControlCharacter));
    ++index_;
    if (index_ >= text_.size()) return fail(error(kEofString));
    switch (text_[index_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        auto hex = decode_hex_escape();
        if (!hex) return fail(std::move(hex.error()));
        break;
      }
      default:
        return fail(error(kInvalidEscape));
    }
  }
}

// Called after the '-' of a negative number.
DecodeStatus TextSource::ignore_number() {
  const auto first = peek();
  if (first) ++index_;
  if (first == '0') {
    if (is_digit(peek())) return fail(peek_error(kInvalidNumber));
  } else if (is_digit(first)) {
    while (is_digit(peek())) ++index_;
  } else {
    return fail(error(kInvalidNumber));
  }
  if (peek() == '.') {
    ++index_;
    if (!is_digit(peek())) return fail(peek_error(kInvalidNumber));
    while (is_digit(peek())) ++index_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    const auto digit = peek();
    if (digit) ++index_;
    if (!is_digit(digit)) return fail(error(kInvalidNumber));
    while (is_digit(peek())) ++index_;
  }
  return {};
}
}  // namespace support
