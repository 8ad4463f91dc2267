/*
 * Converts JSON text to a JsonValue tree and back. Both directions first replace ill-formed UTF-8,
 * so the code after that can step through bytes without checking sequences. Reading is a recursive
 * descent over one cursor: parse_value picks a branch from the first character, arrays and objects
 * call back into it, and the first error is passed up unchanged and ends the read. Writing walks
 * the tree and appends to one output string handed down through the recursion. The accessors at
 * the end look into the variant and never convert one kind to another.
 */
#include "config/json.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace runtime {

namespace {

// Returns the bare unexpected wrapper, so the same call serves functions returning Status and
// parse_unicode_escape, whose success type differs.
tl::unexpected<JsonError> fail(std::string message) {
  return tl::make_unexpected(JsonError{std::move(message)});
}

std::string char_text(char32_t c) {
  std::string out;
  support::append_utf8(out, c);
  return out;
}

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives -1 for anything but a hex digit, so the sign has to be tested before the result is added
// to a code point.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Status = tl::expected<void, JsonError>;

// Walks well-formed UTF-8 by byte: every structural character is ASCII and
// no byte of a multi-byte sequence is, so only error messages need to decode.
// Values are built in place through out-parameters, which keeps each nesting
// level to a small frame.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The top value starts at depth 0. Whitespace may follow it but nothing else, so "1 2" is
  // refused. On failure `out` can be partly filled; parse() drops it.
  Status parse_document(JsonValue& out) {
    if (auto value = parse_value(0, out); !value) return value;
    skip_whitespace();
    if (!at_end()) return fail("unexpected trailing content");
    return {};
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Needs !at_end(): indexing a string_view is unchecked, so each use comes after an end test.
  char peek() const { return text_[pos_]; }

  // The whole character at the cursor, for messages; the cursor stays.
  std::string current_char() const {
    std::size_t at = pos_;
    return char_text(support::decode_utf8_at(text_, at));
  }

  void skip_whitespace() {
    while (!at_end() && is_json_whitespace(peek())) ++pos_;
  }

  Status expect(char wanted) {
    if (at_end()) return fail(fmt::format("expected '{}', found end of input", wanted));
    if (peek() != wanted) {
      return fail(fmt::format("expected '{}', found '{}'", wanted, current_char()));
    }
    ++pos_;
    return {};
  }

  // Scalars keep the current depth while a container passes depth + 1, so the outermost bracket is
  // level 1. With the limit at 128, 128 nested arrays are read and the 129th is refused. Each
  // container is emplaced first and then filled where it stands.
  Status parse_value(std::size_t depth, JsonValue& out) {
    skip_whitespace();
    if (at_end()) return fail("unexpected end of input");
    const char c = peek();
    switch (c) {
      case '"':
        return parse_string(out.value.emplace<std::string>());
      case '{':
        return parse_object(depth + 1, out.value.emplace<JsonObject>());
      case '[':
        return parse_array(depth + 1, out.value.emplace<JsonArray>());
      case 't':
        // Set before the word is checked; a mismatch such as "trux" returns an error and the value
        // is discarded with the rest of the tree.
        out.value = true;
        return parse_literal("true");
      case 'f':
        out.value = false;
        return parse_literal("false");
      case 'n':
        out.value = std::monostate{};
        return parse_literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail(fmt::format("unexpected character: {}", current_char()));
    }
  }

  // Checks only the letters of the word, not what follows. "truex" passes here and is refused by
  // the next step, as trailing content or as a missing comma.
  Status parse_literal(std::string_view word) {
    for (const char expected : word) {
      if (at_end() || peek() != expected) {
        return fail(fmt::format("invalid literal: expected {}", word));
      }
      ++pos_;
    }
    return {};
  }

  // Stops at the first non-digit and leaves it to the caller, so "1.5" is read as 1 and then fails
  // on the '.'. Leading zeros are accepted: "007" gives 7.
  Status parse_number(JsonValue& out) {
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    // Magnitudes are gathered unsigned so that -9223372036854775808 fits.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    bool overflow = false;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests magnitude * 10 + digit > limit without computing it, since the product itself could
      // wrap. For a positive number at magnitude 922337203685477580, digit 7 gives a bound of
      // 922337203685477580 and passes, while digit 8 gives 922337203685477579 and overflows. The
      // remaining digits are still consumed.
      if (magnitude > (limit - digit) / 10) overflow = true;
      else magnitude = magnitude * 10 + digit;
      any_digit = true;
      ++pos_;
    }
    if (!any_digit) return fail("invalid number");
    if (overflow) return fail("number out of range");
    // A magnitude of 2^63 has no positive int64 counterpart, so it can't be cast and then negated
    // like the others; INT64_MIN is assigned directly.
    if (!negative) out.value = static_cast<std::int64_t>(magnitude);
    else if (magnitude == std::uint64_t{1} << 63) out.value = INT64_MIN;
    else out.value = -static_cast<std::int64_t>(magnitude);
    return {};
  }

  // Appends to `out`, which callers pass empty. Object keys come here without a look at the first
  // character, so this opening check is what refuses {1:2}.
  Status parse_string(std::string& out) {
    if (auto open = expect('"'); !open) return open;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      // Bytes other than the quote and the backslash are copied unchanged, raw line breaks
      // included.
      const char c = text_[pos_++];
      if (c == '"') return {};
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return fail("unexpected end of input in escape sequence");
      const char e = peek();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Steps over the 'u'. parse_unicode_escape leaves the cursor after the fourth digit, so
          // `continue` must bypass the shared ++pos_ below, which would swallow the next
          // character.
          ++pos_;
          auto cp = parse_unicode_escape();
          if (!cp) return tl::make_unexpected(cp.error());
          support::append_utf8(out, *cp);
          continue;
        }
        default:
          // The cursor is still on the character after the backslash, so the message can show it
          // whole even when it takes several bytes.
          return fail(fmt::format("invalid escape sequence: {}", current_char()));
      }
      ++pos_;
    }
  }

  // The four hex digits after "\u". Surrogates are refused rather than
  // paired: characters above U+FFFF must be written unescaped.
  tl::expected<char32_t, JsonError> parse_unicode_escape() {
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("unexpected end of input in unicode escape");
      const int digit = hex_value(peek());
      if (digit < 0) return fail("invalid unicode escape");
      // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 14, 14 * 16 + 9 =
      // 233, which is U+00E9.
      cp = cp * 16 + static_cast<char32_t>(digit);
      ++pos_;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return fail("invalid unicode scalar value");
    return cp;
  }

  Status parse_array(std::size_t depth, JsonArray& items) {
    if (depth > kMaxJsonDepth) return fail(too_deep());
    ++pos_;  // '['
    for (;;) {
      // Looking for ']' first is what lets "[1,]" through.
      skip_whitespace();
      if (!at_end() && peek() == ']') break;
      // The item is built in its own slot. The reference stays valid through the recursion because
      // `items` doesn't grow again until parse_value returns.
      if (auto item = parse_value(depth, items.emplace_back()); !item) return item;
      skip_whitespace();
      if (!at_end() && peek() == ']') break;
      // Also handles input that ends early: "[1" reports that ',' was expected and the end of
      // input found.
      if (auto comma = expect(','); !comma) return comma;
    }
    ++pos_;  // ']'
    return {};
  }

  Status parse_object(std::size_t depth, JsonObject& entries) {
    if (depth > kMaxJsonDepth) return fail(too_deep());
    ++pos_;  // '{'
    for (;;) {
      skip_whitespace();
      if (!at_end() && peek() == '}') break;
      std::string key;
      if (auto read = parse_string(key); !read) return read;
      skip_whitespace();
      if (auto colon = expect(':'); !colon) return colon;
      JsonValue item;
      if (auto read = parse_value(depth, item); !read) return read;
      // A repeated key keeps the last value.
      entries.insert_or_assign(std::move(key), std::move(item));
      skip_whitespace();
      if (!at_end() && peek() == '}') break;
      if (auto comma = expect(','); !comma) return comma;
    }
    ++pos_;  // '}'
    return {};
  }

  static std::string too_deep() {
    return fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
  }

  // Only a view: the text, or the repaired copy that parse() holds, must outlive the parser.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Strings built by callers may hold any bytes; written JSON must be UTF-8.
std::string_view well_formed(std::string_view text, std::string& storage) {
  // The result points into `text` or into `storage`, so both must stay alive and unchanged while
  // it is used. Valid text is not copied.
  if (support::is_valid_utf8(text)) return text;
  storage = support::utf8_lossy(text);
  return storage;
}

// Whether the byte at `i` of `text` is written as it is: anything but `"`,
// `\`, a C0 control, DEL and the first byte of a C1 control (C2 80-9F).
bool plain_at(std::string_view text, std::size_t i) {
  // Without the cast, a signed char would make every non-ASCII byte negative and so less than
  // 0x20.
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == '"' || byte == '\\' || byte == 0x7F) return false;
  // In valid UTF-8 the byte after C2 is at least 0x80, so testing the upper bound is enough: C2 85
  // is escaped, C2 A0 is not. The size test keeps the look-ahead inside the text.
  return byte != 0xC2 || i + 1 >= text.size() || static_cast<unsigned char>(text[i + 1]) > 0x9F;
}

// The bytes `text` takes written, quotes included.
std::size_t rendered_size(std::string_view text) {
  // Has to count the way render_string_into writes. The three bytes a, quote and 0x01 take 2 + 1 +
  // 2 + 6 = 11.
  std::size_t size = 2;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plain_at(text, i)) {
      ++size;
      continue;
    }
    switch (text[i]) {
      case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': size += 2; continue;
      default: break;
    }
    size += 6;
    // A C1 control is two bytes of input but one six-byte escape, so its second byte must not be
    // counted again.
    if (static_cast<unsigned char>(text[i]) == 0xC2) ++i;
  }
  return size;
}

// Large texts (a tool's answer of megabytes) are measured first and room
// made for them at once: grown byte by byte, the document would be copied
// at each doubling, into memory the process must fault in each time.
constexpr std::size_t kMeasuredText = 4096;

// `raw` must not view `out` itself, since appending can move that buffer.
void render_string_into(std::string_view raw, std::string& out) {
  std::string storage;
  const std::string_view text = well_formed(raw, storage);
  if (text.size() > kMeasuredText) {
    const std::size_t need = out.size() + rendered_size(text);
    // The extra quarter leaves room for what follows, and at least doubling the capacity keeps a
    // run of large strings from reallocating for each one. With an empty `out`, a need of 8000
    // reserves 10000 or more.
    if (need > out.capacity()) out.reserve(std::max(need + need / 4, out.capacity() * 2));
  }
  out.push_back('"');
  // Start of the run of plain bytes not yet copied. A run is appended in one piece when an escape
  // interrupts it, and the last one after the loop.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plain_at(text, i)) continue;
    out.append(text.data() + start, i - start);
    const auto byte = static_cast<unsigned char>(text[i]);
    start = i + 1;
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    // U+0080-009F, the C1 controls, are C2 80 .. C2 9F in UTF-8.
    const unsigned char code = byte == 0xC2 ? static_cast<unsigned char>(text[++i]) : byte;
    start = i + 1;
    constexpr char kHex[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
    out.append(escaped, sizeof escaped);
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

void render_into(const JsonValue& value, std::string& out) {
  // kind() is the variant's index cast to JsonKind, so the enumerators must stay in the order of
  // the alternatives; otherwise the std::get calls below would throw.
  switch (value.kind()) {
    case JsonKind::Null:
      out += "null";
      return;
    case JsonKind::Bool:
      out += std::get<bool>(value.value) ? "true" : "false";
      return;
    case JsonKind::Number:
      out += fmt::format("{}", std::get<std::int64_t>(value.value));
      return;
    case JsonKind::String:
      render_string_into(std::get<std::string>(value.value), out);
      return;
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : std::get<JsonArray>(value.value)) {
        if (!first) out.push_back(',');
        first = false;
        render_into(item, out);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : std::get<JsonObject>(value.value)) {
        if (!first) out.push_back(',');
        first = false;
        render_string_into(key, out);
        out.push_back(':');
        render_into(item, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

tl::expected<JsonValue, JsonError> JsonValue::parse(std::string_view text) {
  // Declared here so that a repaired copy of the text lives as long as the parser reading it.
  std::string storage;
  JsonValue out;
  if (auto read = Parser(well_formed(text, storage)).parse_document(out); !read) {
    return tl::make_unexpected(read.error());
  }
  return out;
}

std::string JsonValue::render() const {
  std::string out;
  render_into(*this, out);
  return out;
}

std::string render_json_string(std::string_view text) {
  std::string out;
  render_string_into(text, out);
  return out;
}

void append_rendered_json_string(std::string& out, std::string_view text) { render_string_into(text, out); }

std::optional<bool> JsonValue::as_bool() const {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> JsonValue::as_int() const {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return *n;
  return std::nullopt;
}

// The pointers from these accessors lead into this value and are valid only until it is destroyed
// or given other content.
const std::string* JsonValue::as_string() const { return std::get_if<std::string>(&value); }
const JsonArray* JsonValue::as_array() const { return std::get_if<JsonArray>(&value); }
JsonArray* JsonValue::as_array() { return std::get_if<JsonArray>(&value); }
const JsonObject* JsonValue::as_object() const { return std::get_if<JsonObject>(&value); }
JsonObject* JsonValue::as_object() { return std::get_if<JsonObject>(&value); }

// A key that holds JSON null gives a pointer to a Null value, so a null pointer means that the key
// is absent or this is not an object.
const JsonValue* JsonValue::get(std::string_view key) const {
  const auto* object = as_object();
  if (!object) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

}  // namespace runtime
