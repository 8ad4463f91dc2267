/*
 * Decodes JSON text straight from a byte view into whatever the caller asks for, with one cursor,
 * `index_`, that only moves forward. Each `read_*` method skips white space, decides by the first
 * byte, consumes one value and leaves the cursor just behind it. Arrays and objects go through
 * `in_array` and `in_object`, which hand the caller's visitor a `Seq` or `Map` working on the same
 * cursor, so elements and members must be read in text order. Where the target type is not known
 * until later, `parse_any` buffers the value as a `JsonNode` and a `NodeSource` replays it. Errors
 * get a line and column once, from the innermost place that can give one, and nesting is bounded
 * by `remaining_depth_` except in `ignore_value`, which does not recurse.
 */
#include "support/json_sources.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_describe.hpp"
#include "support/utf8.hpp"

namespace support {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// End of input, an empty optional, counts as no digit, so the digit loops below stop there without
// a bounds check of their own.
bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

tl::unexpected<DecodeError> fail(DecodeError error) { return tl::make_unexpected(std::move(error)); }

// Whether a number literal that the double parser called out of range is too
// large (rather than too close to zero): the decimal exponent of its leading
// significant digit decides.
bool literal_overflows(std::string_view literal) {
  // Worked through: "1e400" has one integer digit, its first significant digit is number 0 and the
  // exponent is 400, so 1 - 1 - 0 + 400 = 400 is above zero and the literal is too large.
  // "0.001e-400" gives 1 - 1 - 3 - 400 = -403, so it is too close to zero. The literal has already
  // passed the grammar in `parse_number`, which is why the bytes after 'e' are read without
  // further checks.
  std::size_t i = literal[0] == '-' ? 1 : 0;
  long int_digits = 0, count = 0, first_significant = -1;
  bool after_point = false;
  for (; i < literal.size() && literal[i] != 'e' && literal[i] != 'E'; ++i) {
    if (literal[i] == '.') {
      after_point = true;
      continue;
    }
    // `count` numbers the digits from 0 with leading zeros included and the point left out, so
    // this is the place of the first nonzero digit.
    if (first_significant < 0 && literal[i] != '0') first_significant = count;
    ++count;
    if (!after_point) ++int_digits;
  }
  // All digits are zero, so no exponent can make the value large.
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

// Walks the elements between the brackets. It never consumes the closing bracket: that is left to
// `end_seq`, which `in_array` runs after the visitor. The reader passed in must consume exactly
// one value, because the next call expects a comma or the bracket right after it.
class TextSource::Seq final : public SeqAccess {
 public:
  explicit Seq(TextSource& src) : src_(src) {}

  Decoded<bool> next_element(const ValueReader& read) override {
    auto c = src_.skip_whitespace();
    if (!c) return fail(src_.peek_error(kEofList));
    if (*c == ']') return false;
    // A comma is taken only between elements. In "[,1]" the first call leaves the comma where it
    // is, and the element's reader meets it and refuses it.
    if (*c == ',' && !first_) {
      ++src_.index_;
      c = src_.skip_whitespace();
    } else if (first_) {
      first_ = false;
    } else {
      return fail(src_.peek_error(kExpectedListCommaOrEnd));
    }
    if (!c) return fail(src_.peek_error(kEofValue));
    // Reached with a bracket only after a comma was consumed, since a bracket without one returned
    // false above: "[1,]" ends here, "[]" does not.
    if (*c == ']') return fail(src_.peek_error(kTrailingComma));
    auto status = read(src_);
    if (!status) return fail(std::move(status.error()));
    return true;
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

// Walks the members of an object. Calls must alternate, `next_key` and then `next_value`, since
// the cursor rests before the colon after a key and behind the value after a value. The closing
// brace is seen but left for `end_map`. Repeated keys are passed on as they come; the visitor
// decides what they mean.
class TextSource::Map final : public MapAccess {
 public:
  explicit Map(TextSource& src) : src_(src) {}

  Decoded<std::optional<std::string>> next_key() override {
    auto c = src_.skip_whitespace();
    if (!c) return fail(src_.peek_error(kEofObject));
    if (*c == '}') return std::nullopt;
    if (*c == ',' && !first_) {
      ++src_.index_;
      c = src_.skip_whitespace();
    } else if (first_) {
      first_ = false;
    } else {
      return fail(src_.peek_error(kExpectedObjectCommaOrEnd));
    }
    if (!c) return fail(src_.peek_error(kEofValue));
    if (*c == '}') return fail(src_.peek_error(kTrailingComma));
    // Also catches a comma before the first member, which the branches above leave unread.
    if (*c != '"') return fail(src_.peek_error(kKeyMustBeString));
    ++src_.index_;
    std::string key;
    auto status = src_.parse_str(key);
    if (!status) return fail(std::move(status.error()));
    return key;
  }

  DecodeStatus next_value(const ValueReader& read) override {
    // The colon is consumed here and not in `next_key`, so a missing colon is reported only when
    // the value is asked for.
    auto colon = src_.parse_object_colon();
    if (!colon) return colon;
    return read(src_);
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

// Turns a byte offset into a line and column by counting newlines in the text before it, so
// nothing has to be tracked while parsing and only failures pay for it. Columns count bytes, not
// characters. The result is marked as located, which keeps `locate` from adding a second position
// further out.
DecodeError TextSource::error_at(std::string_view reason, std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return {fmt::format("{} at line {} column {}", reason, line, index - line_start), true};
}

// For an error about the byte at `index_` that has not been consumed: one is added so that its
// column counts from 1. In "[1 2]" the '2' has index 3 and is reported at column 4. At the end of
// input the offset is capped at the text's size, which gives the column of the last byte.
DecodeError TextSource::peek_error(std::string_view reason) const {
  return error_at(reason, std::min(text_.size(), index_ + 1));
}

// Gives a position to an error that has none, such as one a visitor returned for a missing field.
// An error that already has a position passes unchanged, so the innermost one survives while the
// error travels outwards through nested readers.
DecodeError TextSource::locate(DecodeError error) {
  if (error.located) return error;
  return error_at(error.message, index_);
}

std::optional<unsigned char> TextSource::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

// Returns the next byte that is not white space without consuming it, or nothing at the end. Most
// callers then use `index_` as the position of that byte.
std::optional<unsigned char> TextSource::skip_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return std::nullopt;
}

// The counter must stay above zero, so a starting value of 3 lets two levels open and refuses the
// third. A refusal restores the counter itself; `leave_nested` belongs only after a call that
// returned true.
bool TextSource::enter_nested() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return false;
  }
  return true;
}

// To be called after the whole document has been read: only white space may be left.
DecodeStatus TextSource::finish() {
  if (skip_whitespace()) return fail(peek_error(kTrailingCharacters));
  return {};
}

// Called after the first letter, with the rest of the word. Each byte is consumed before it is
// compared, so after a mismatch the cursor stands behind the wrong byte. What follows the word is
// not looked at: in "nullx" the 'x' is left for the caller to refuse.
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
  // The literal includes the sign, which the caller has already consumed, because the double
  // parser below needs it.
  const std::size_t start = positive ? index_ : index_ - 1;
  if (index_ >= text_.size()) return fail(error(kEofValue));
  const char first = text_[index_++];
  if (first == '0') {
    // A leading zero must stand alone in the integer part: "0.5" and "0" pass, "01" does not.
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
  // A literal with a point or an exponent skips this even when its value is whole, so "1.0" and
  // "1e2" become doubles while "100" stays an integer.
  if (integer) {
    const std::string_view digits = positive ? literal : literal.substr(1);
    std::uint64_t magnitude = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (res.ec == std::errc{}) {
      // Every integer without a sign takes the unsigned form, up to 18446744073709551615. One more
      // no longer fits and falls through to the double below.
      if (positive) return JsonNumber{magnitude};
      if (magnitude == 0) return JsonNumber{-0.0};
      // The bound is 2^63, the magnitude of the smallest signed value, which has no positive
      // counterpart. The negation is therefore done unsigned and then converted: for 5, 0 - 5
      // wraps to 2^64 - 5, which converts to -5. "-9223372036854775809" is past the bound and
      // becomes a double.
      if (magnitude <= (std::uint64_t{1} << 63)) return JsonNumber{static_cast<std::int64_t>(0 - magnitude)};
    }
  }
  double value = 0;
  const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // `from_chars` reports too large and too small with the same code and leaves `value` untouched,
  // so the two are told apart from the digits. "1e400" fails, while "1e-400" is read as zero with
  // its sign kept.
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(literal)) return fail(error(kNumberOutOfRange));
    value = positive ? 0.0 : -0.0;
  }
  return JsonNumber{value};
}

// Called after the opening quote. Ill-formed UTF-8 is found once the string
// has been read, so its position is that of the closing quote.
DecodeStatus TextSource::parse_str(std::string& out) {
  out.clear();
  // `start` marks the first byte not yet copied. Plain runs are appended whole, and after each
  // escape it moves behind the escape, whose decoded form `parse_escape` has already appended.
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return fail(error(kEofString));
    const char c = text_[index_];
    // The run is copied before the byte that ended it is examined, so the text before a quote and
    // the text before an escape take the same path.
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (c == '"') {
      // The decoded text is checked as a whole.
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
  // Fewer than four bytes left can never be a whole escape, even if one of them is the closing
  // quote, so this is reported as the end of the text. The test also keeps the loop below inside
  // the view.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error(kEofString));
  }
  std::uint16_t value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[index_ + i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      // A bad digit does not stop the loop: all four bytes are consumed first, so the error's
      // position does not depend on which one was wrong.
      ok = false;
      digit = 0;
    }
    // For "00e9" the value goes 0, 0, 14, and then 14 * 16 + 9 = 233, which is 0xE9.
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  index_ += 4;
  if (!ok) return fail(error(kInvalidEscape));
  return value;
}

DecodeStatus TextSource::parse_object_colon() {
  const auto c = skip_whitespace();
  if (c == ':') {
    ++index_;
    return {};
  }
  return fail(peek_error(c ? kExpectedColon : kEofObject));
}

// Consumes the closing bracket after a visitor has finished. A visitor may stop before the last
// element, and that is an error here: if it takes one element of "[1,2]", the comma is consumed
// and the '2' is reported as trailing characters at column 4.
DecodeStatus TextSource::end_seq() {
  const auto c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return {};
  }
  if (c == ',') {
    ++index_;
    return fail(peek_error(skip_whitespace() == ']' ? kTrailingComma : kTrailingCharacters));
  }
  return fail(peek_error(c ? kTrailingCharacters : kEofList));
}

DecodeStatus TextSource::end_map() {
  const auto c = skip_whitespace();
  if (c == '}') {
    ++index_;
    return {};
  }
  // Unlike `end_seq`, this does not look behind the comma: a visitor that stops early in an object
  // gets this text whether or not another member follows.
  if (c == ',') return fail(peek_error(kTrailingComma));
  return fail(peek_error(c ? kTrailingCharacters : kEofObject));
}

// Expects the cursor on the opening bracket; the depth is checked before the bracket is consumed,
// so a refusal points at it. The visitor's own error wins over one about the closing bracket.
DecodeStatus TextSource::in_array(const SeqVisitor& visit) {
  if (!enter_nested()) return fail(peek_error(kRecursionLimit));
  ++index_;
  Seq seq(*this);
  auto visited = visit(seq);
  leave_nested();
  // The closing bracket is looked for even after a failure: it moves the
  // position that a failure without one of its own will get.
  auto closed = end_seq();
  return visited ? closed : visited;
}

DecodeStatus TextSource::in_object(const MapVisitor& visit) {
  if (!enter_nested()) return fail(peek_error(kRecursionLimit));
  ++index_;
  Map map(*this);
  auto visited = visit(map);
  // The level is given back before the result is looked at, so the depth count stays balanced when
  // the visitor fails.
  leave_nested();
  // Closing the object first matters for errors without a position. For {"a":1} with a field
  // missing, the brace is consumed, the cursor is at 7, and `locate` reports column 7, the brace
  // itself.
  auto closed = end_map();
  return visited ? closed : visited;
}

// The description of the value at the current byte, consumed, in an
// invalid-type error positioned after it; arrays and objects are not consumed.
DecodeError TextSource::peek_invalid_type(std::string_view expected) {
  std::string found;
  const auto c = peek();
  if (c == 'n' || c == 't' || c == 'f') {
    ++index_;
    auto ident = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!ident) return std::move(ident.error());
    found = c == 'n' ? "null" : describe_bool(c == 't');
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') ++index_;
    auto number = parse_number(c != '-');
    if (!number) return std::move(number.error());
    found = describe_number(*number);
  } else if (c == '"') {
    ++index_;
    std::string text;
    auto status = parse_str(text);
    if (!status) return std::move(status.error());
    found = describe_string(text);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return peek_error(kExpectedValue);
  }
  return locate(invalid_type_error(found, expected));
}

Decoded<std::string> TextSource::read_string(std::string_view expected) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c != '"') return fail(peek_invalid_type(expected));
  ++index_;
  std::string out;
  auto status = parse_str(out);
  if (!status) return fail(std::move(status.error()));
  return out;
}

Decoded<bool> TextSource::read_bool() {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c != 't' && *c != 'f') return fail(peek_invalid_type("a boolean"));
  ++index_;
  auto ident = parse_ident(*c == 't' ? "rue" : "alse");
  if (!ident) return fail(std::move(ident.error()));
  return *c == 't';
}

Decoded<JsonNumber> TextSource::read_number(std::string_view expected) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c == '-') {
    ++index_;
    return parse_number(false);
  }
  if (is_digit(c)) return parse_number(true);
  return fail(peek_invalid_type(expected));
}

// False means that nothing but white space was consumed, also at the end of input, so the caller
// can go on and read the value with another method. An 'n' commits to the word: anything but
// "null" is then an error.
Decoded<bool> TextSource::read_null() {
  if (skip_whitespace() != 'n') return false;
  ++index_;
  auto ident = parse_ident("ull");
  if (!ident) return fail(std::move(ident.error()));
  return true;
}

DecodeStatus TextSource::read_unit() {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c != 'n') return fail(peek_invalid_type("unit"));
  ++index_;
  return parse_ident("ull");
}

Decoded<nlohmann::json> TextSource::read_any() {
  nlohmann::json out;
  auto status = parse_any(out);
  if (!status) return fail(std::move(status.error()));
  return out;
}

DecodeStatus TextSource::skip() { return ignore_value(); }

// Accepts both shapes of a struct, an object of named fields or an array of fields by position,
// and picks the visitor by the opening byte.
DecodeStatus TextSource::read_struct(std::string_view expected, const MapVisitor& map, const SeqVisitor& seq) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  DecodeStatus status;
  if (*c == '[') {
    status = in_array(seq);
  } else if (*c == '{') {
    status = in_object(map);
  } else {
    return fail(peek_invalid_type(expected));
  }
  // The container has been closed or the attempt made by now, so `index_` is the position meant
  // for an error that brought none.
  if (!status) return fail(locate(std::move(status.error())));
  return status;
}

DecodeStatus TextSource::read_seq(std::string_view expected, const SeqVisitor& seq) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c != '[') return fail(peek_invalid_type(expected));
  auto status = in_array(seq);
  if (!status) return fail(locate(std::move(status.error())));
  return status;
}

DecodeStatus TextSource::read_map(std::string_view expected, const MapVisitor& map) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c != '{') return fail(peek_invalid_type(expected));
  auto status = in_object(map);
  if (!status) return fail(locate(std::move(status.error())));
  return status;
}

// Returns the index of the string in `names`, so callers must keep their handling in the same
// order as that list. An unknown name is reported behind its closing quote.
Decoded<std::size_t> TextSource::read_identifier(std::span<const std::string_view> names) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c != '"') return fail(peek_invalid_type("variant identifier"));
  ++index_;
  std::string name;
  auto status = parse_str(name);
  if (!status) return fail(std::move(status.error()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(locate(unknown_variant_error(name, names)));
}

// From text only a string or a one-member object can name a variant; any
// other value is a syntax error here, not a wrong type.
Decoded<std::size_t> TextSource::read_unit_variant(std::span<const std::string_view> names) {
  // Two spellings are taken: "name" and {"name": null}. The object is walked by hand rather than
  // through `in_object`, with its own depth check.
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c == '"') return read_identifier(names);
  if (*c != '{') return fail(peek_error(kExpectedValue));
  if (!enter_nested()) return fail(peek_error(kRecursionLimit));
  ++index_;
  auto index = read_identifier(names);
  // Later steps run only while the earlier ones succeeded, but control always comes down to
  // `leave_nested`, so a failure does not leave the level counted.
  DecodeStatus status = index ? parse_object_colon() : DecodeStatus(fail(index.error()));
  if (status) status = read_unit();
  leave_nested();
  if (!status) return fail(std::move(status.error()));
  // Exactly one member is allowed, so a comma is refused like any other byte that is not the
  // closing brace.
  const auto close = skip_whitespace();
  if (close == '}') {
    ++index_;
    return index;
  }
  return fail(error(close ? kExpectedValue : kEofObject));
}

// The tag may stand anywhere in an object, so the members before and after it are buffered until
// it is known, and the variant is then read from the buffer without the tag. {"x":1,"tag":"a"} and
// {"tag":"a","x":1} with "tag" as the key give the variant the same content. In an array the tag
// must be the first element and the rest is buffered.
DecodeStatus TextSource::read_tagged(std::string_view enum_name, std::string_view tag_key,
                                     std::span<const std::string_view> tags,
                                     const std::function<DecodeStatus(std::size_t, JsonSource&)>& read_variant) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  std::optional<std::size_t> tag;
  // The source handed to the callback is this same object, so the parameter is ignored and the
  // members are called directly.
  const auto read_tag = [&](JsonSource&) -> DecodeStatus {
    auto index = read_identifier(tags);
    if (!index) return fail(std::move(index.error()));
    tag = *index;
    return {};
  };
  JsonNode rest;
  DecodeStatus status;
  if (*c == '{') {
    JsonNode::Object members;
    status = in_object([&](MapAccess& map) -> DecodeStatus {
      for (;;) {
        auto key = map.next_key();
        if (!key) return fail(std::move(key.error()));
        if (!*key) break;
        if (**key == tag_key) {
          // Only the tag is checked for repeats here. Other repeated keys all stay in the buffer,
          // in text order, for the variant's reader to judge.
          if (tag) return fail(duplicate_field_error(tag_key));
          auto read = map.next_value(read_tag);
          if (!read) return read;
          continue;
        }
        JsonNode value;
        auto read = map.next_value([&](JsonSource&) { return parse_any(value); });
        if (!read) return read;
        members.push_back({std::move(**key), std::move(value)});
      }
      if (!tag) return fail(missing_field_error(tag_key));
      return {};
    });
    rest.value = std::move(members);
  } else if (*c == '[') {
    JsonNode::Array elements;
    status = in_array([&](SeqAccess& seq) -> DecodeStatus {
      auto first = seq.next_element(read_tag);
      if (!first) return fail(std::move(first.error()));
      if (!*first) return fail(missing_field_error(tag_key));
      for (;;) {
        JsonNode value;
        auto more = seq.next_element([&](JsonSource&) { return parse_any(value); });
        if (!more) return fail(std::move(more.error()));
        if (!*more) return {};
        elements.push_back(std::move(value));
      }
    });
    rest.value = std::move(elements);
  } else {
    JsonNode scalar;
    // The scalar is consumed and described before it is refused, so a syntax error in it comes
    // first.
    auto parsed = parse_any(scalar);
    if (!parsed) return parsed;
    return fail(locate(invalid_type_error(describe_node(scalar), "internally tagged enum " + std::string(enum_name))));
  }
  if (!status) return fail(locate(std::move(status.error())));
  NodeSource variant(rest, NodeOrigin::buffer);
  // Success above implies that `tag` is set: the object branch fails without it and the array
  // branch reads it first. Errors from the buffered variant are returned as they are; an enclosing
  // reader can still give them a position.
  return read_variant(*tag, variant);
}

DecodeStatus TextSource::read_untagged(std::string_view enum_name, std::size_t count,
                                       const std::function<DecodeStatus(std::size_t, JsonSource&)>& try_alternative) {
  JsonNode value;
  auto parsed = parse_any(value);
  if (!parsed) return parsed;
  // Each alternative starts with a fresh source over the same buffered value, so a failed attempt
  // costs the next one nothing. The first success wins and the errors of the others are dropped,
  // which makes the order of alternatives part of the result.
  for (std::size_t i = 0; i < count; ++i) {
    NodeSource alternative(value, NodeOrigin::buffer);
    if (try_alternative(i, alternative)) return {};
  }
  // No position of its own: the enclosing array or object gives it one.
  return fail(untagged_mismatch_error(enum_name));
}

template <class Out>
DecodeStatus TextSource::parse_any(Out& out) {
  // One body serves two targets, `nlohmann::json` for callers and `JsonNode` for buffering.
  // Recursion passes through `in_array` and `in_object`, so the depth bound holds for both. After
  // a failure `out` may be partly filled and must not be used.
  constexpr bool kToJson = std::is_same_v<Out, nlohmann::json>;
  const auto set = [&](auto&& v) {
    if constexpr (kToJson) {
      out = std::forward<decltype(v)>(v);
    } else {
      out.value = std::forward<decltype(v)>(v);
    }
  };
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  DecodeStatus status;
  switch (*c) {
    case 'n':
      ++index_;
      status = parse_ident("ull");
      set(nullptr);
      break;
    case 't':
    case 'f':
      ++index_;
      status = parse_ident(*c == 't' ? "rue" : "alse");
      set(*c == 't');
      break;
    case '"': {
      ++index_;
      std::string text;
      status = parse_str(text);
      set(std::move(text));
      break;
    }
    case '[': {
      // Set before any element is read, so that "[]" becomes an empty array and not the null of a
      // default value.
      if constexpr (kToJson) out = nlohmann::json::array();
      JsonNode::Array elements;
      status = in_array([&](SeqAccess& seq) -> DecodeStatus {
        for (;;) {
          Out element;
          auto more = seq.next_element([&](JsonSource&) { return parse_any(element); });
          if (!more) return fail(std::move(more.error()));
          if (!*more) return {};
          if constexpr (kToJson) {
            out.push_back(std::move(element));
          } else {
            elements.push_back(std::move(element));
          }
        }
      });
      if constexpr (!kToJson) out.value = std::move(elements);
      break;
    }
    case '{': {
      if constexpr (kToJson) out = nlohmann::json::object();
      JsonNode::Object members;
      status = in_object([&](MapAccess& map) -> DecodeStatus {
        for (;;) {
          auto key = map.next_key();
          if (!key) return fail(std::move(key.error()));
          if (!*key) return {};
          Out value;
          auto read = map.next_value([&](JsonSource&) { return parse_any(value); });
          if (!read) return read;
          if constexpr (kToJson) {
            // Here a repeated key overwrites, so {"a":1,"a":2} yields {"a":2}; the node form below
            // keeps both members in order.
            out[std::move(**key)] = std::move(value);
          } else {
            members.push_back({std::move(**key), std::move(value)});
          }
        }
      });
      if constexpr (!kToJson) out.value = std::move(members);
      break;
    }
    default: {
      if (*c != '-' && !is_digit(c)) return fail(peek_error(kExpectedValue));
      if (*c == '-') ++index_;
      // `c` is a copy of the first byte, so it still tells the sign after the cursor has moved.
      auto number = parse_number(*c != '-');
      if (!number) return fail(std::move(number.error()));
      std::visit([&](auto n) { set(n); }, *number);
      break;
    }
  }
  if (!status) return fail(locate(std::move(status.error())));
  return status;
}

// Stepping over a value checks its syntax only: no UTF-8 or surrogate checks
// in strings, no range check on numbers, and no depth limit (an explicit
// stack of open brackets instead of recursion).
DecodeStatus TextSource::ignore_value() {
  // Each turn of the outer loop steps over one scalar or opens one bracket, then closes what ends
  // there. For [{"a":1}], '[' becomes `enclosing`; '{' pushes it to `open` and takes its place;
  // after the 1, '}' closes the object, '[' is popped back as the frame, and ']' finds `open`
  // empty and ends the walk.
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

    // `frame` is the bracket whose contents are being continued. A comma is acceptable only after
    // a complete value in it, not directly behind the opening bracket.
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
      // A scalar with no bracket around it was the whole value.
      return {};
    }

    // Takes any run of closing brackets in one go, as in "]]}", and leaves when a comma or the
    // first item of a new bracket shows that another value must follow.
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
        // The bracket was just opened and is not empty, so its first item is read without a comma.
        break;
      }
      ++index_;
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    // Keys and colons are stepped over here, so the outer loop always starts at a value. After a
    // comma no closing bracket is accepted: "[1,]" fails as an expected value at the top of the
    // loop, and {"a":1,} fails here for want of a key.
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
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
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
        // Only the four hex digits matter; the value is dropped, so surrogates need no partner
        // here.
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
  // The same grammar as `parse_number`, but nothing is converted, so "1e400" passes. A number cut
  // off by the end of the text is called invalid here, where `parse_number` reports the end of
  // input.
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
