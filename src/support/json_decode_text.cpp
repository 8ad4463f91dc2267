/*
 * Decodes JSON text by pulling values off one shared position, index_. A read method skips
 * whitespace, looks at one byte, then scans the value or reports a syntax or type error. Arrays
 * and objects go through in_array and in_object, which step over the opening bracket, let a
 * visitor pull items through a small cursor, and then consume the closing bracket. Source and
 * cursors move the same index_, so a reader must stop right after its own value. Where the target
 * type is known late, as with tagged and untagged enumerations, parse_any buffers the value in a
 * JsonNode and a NodeSource reads it from there.
 */
#include "support/json_decode_internal.hpp"

#include <nlohmann/json.hpp>

#include "support/json_describe.hpp"

// The value-level half of the text reader: arrays, objects, records,
// enumerations and free-form values, over the scanning in json_decode_lexer.cpp.
namespace support {

using namespace json_text;

// Cursor over the elements of one array, made by in_array once the '[' is consumed. It holds a
// reference to the source, so it must not outlive the visit.
class TextSource::Seq final : public SeqAccess {
 public:
  explicit Seq(TextSource& src) : src_(src) {}

  Decoded<bool> next_element(const ValueReader& read) override {
    auto c = src_.skip_whitespace();
    if (!c) return fail(src_.peek_error(kEofList));
    // The ']' is left in place: end_seq consumes it, and further calls keep returning false.
    if (*c == ']') return false;
    // A comma is accepted only between elements. For [1,2] the first call stands at 1 and clears
    // first_, the second steps over the comma to 2. In [,1] the comma is handed to the reader as
    // if it began a value.
    if (*c == ',' && !first_) {
      ++src_.index_;
      c = src_.skip_whitespace();
    } else if (first_) {
      first_ = false;
    } else {
      return fail(src_.peek_error(kExpectedListCommaOrEnd));
    }
    if (!c) return fail(src_.peek_error(kEofValue));
    // Reached with ']' only after a comma, as in [1,], because the empty array and the normal end
    // returned above.
    if (*c == ']') return fail(src_.peek_error(kTrailingComma));
    auto status = read(src_);
    if (!status) return fail(std::move(status.error()));
    return true;
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

// Cursor over the members of one object. Calls must alternate: next_key, then next_value, which
// consumes the colon. Skipping next_value leaves the ':' in place and the following next_key
// fails, as it expects a comma or '}'.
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
    if (*c != '"') return fail(src_.peek_error(kKeyMustBeString));
    // parse_str starts after the opening quote, so each caller steps over the quote first.
    ++src_.index_;
    std::string key;
    auto status = src_.parse_str(key);
    if (!status) return fail(std::move(status.error()));
    return key;
  }

  DecodeStatus next_value(const ValueReader& read) override {
    auto colon = src_.parse_object_colon();
    if (!colon) return colon;
    return read(src_);
  }

 private:
  TextSource& src_;
  bool first_ = true;
};

DecodeStatus TextSource::parse_object_colon() {
  const auto c = skip_whitespace();
  // At the end of input c is empty and compares unequal to ':', so the error below can tell a
  // wrong byte from missing text.
  if (c == ':') {
    ++index_;
    return {};
  }
  return fail(peek_error(c ? kExpectedColon : kEofObject));
}

DecodeStatus TextSource::end_seq() {
  const auto c = skip_whitespace();
  if (c == ']') {
    ++index_;
    return {};
  }
  // A visitor may stop before the last element. If it takes two elements of [1,2,3], the comma is
  // followed by 3 and the error is trailing characters; with [1,2,] it is a trailing comma.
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
  // Unlike in end_seq, the comma is not consumed and what follows it is not examined.
  if (c == ',') return fail(peek_error(kTrailingComma));
  return fail(peek_error(c ? kTrailingCharacters : kEofObject));
}

// The current byte must be '[', as it is stepped over unchecked. The nesting level is taken before
// the visit and given back whether or not the visit succeeds. If both the visit and the closing
// bracket fail, the visit's error is returned.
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
  leave_nested();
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
    // The first letter is already consumed, so only the rest of the word is matched. A misspelt
    // word returns its syntax error in place of the type error, as do a malformed number or string
    // below.
    auto ident = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
    if (!ident) return std::move(ident.error());
    found = c == 'n' ? "null" : describe_bool(c == 't');
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') ++index_;
    // The argument is true for a number without a minus sign; the sign itself has been stepped
    // over by now.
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
  // c still holds the first letter, read before index_ moved, so it decides the result.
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

Decoded<bool> TextSource::read_null() {
  // False means no null starts here, which includes the end of input; the value stays unread for
  // the caller's next read. An 'n' commits to null, so a misspelt word is an error, not false.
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

DecodeStatus TextSource::read_struct(std::string_view expected, const MapVisitor& map, const SeqVisitor& seq) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  DecodeStatus status;
  // A record may be written as an object, read by key, or as an array, read by place; each form
  // has its own visitor.
  if (*c == '[') {
    status = in_array(seq);
  } else if (*c == '{') {
    status = in_object(map);
  } else {
    return fail(peek_invalid_type(expected));
  }
  // locate runs after in_array or in_object has looked for the closing bracket, so a visitor's
  // error without a position gets one from there.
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

Decoded<std::size_t> TextSource::read_identifier(std::span<const std::string_view> names) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c != '"') return fail(peek_invalid_type("variant identifier"));
  ++index_;
  std::string name;
  auto status = parse_str(name);
  if (!status) return fail(std::move(status.error()));
  // The result is the index into names, by exact comparison: with names a and b, the text "b"
  // gives 1. If a name is repeated, the first index wins.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(locate(unknown_variant_error(name, names)));
}

// From text only a string or a one-member object can name a variant; any
// other value is a syntax error here, not a wrong type.
Decoded<std::size_t> TextSource::read_unit_variant(std::span<const std::string_view> names) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  if (*c == '"') return read_identifier(names);
  // The object form is one member whose key is the name and whose value is null: with names a and
  // b, {"b": null} gives 1.
  if (*c != '{') return fail(peek_error(kExpectedValue));
  if (!enter_nested()) return fail(peek_error(kRecursionLimit));
  ++index_;
  auto index = read_identifier(names);
  // A failed name is carried in status instead of returned at once, so that leave_nested below
  // runs on each path after enter_nested.
  DecodeStatus status = index ? parse_object_colon() : DecodeStatus(fail(index.error()));
  if (status) status = read_unit();
  leave_nested();
  if (!status) return fail(std::move(status.error()));
  const auto close = skip_whitespace();
  if (close == '}') {
    ++index_;
    return index;
  }
  // A second member ends here too, since its comma is not '}'.
  return fail(error(close ? kExpectedValue : kEofObject));
}

DecodeStatus TextSource::read_tagged(std::string_view enum_name, std::string_view tag_key,
                                     std::span<const std::string_view> tags,
                                     const std::function<DecodeStatus(std::size_t, JsonSource&)>& read_variant) {
  const auto c = skip_whitespace();
  if (!c) return fail(peek_error(kEofValue));
  std::optional<std::size_t> tag;
  // The source passed in is this same object, so the parameter is ignored and read_identifier is
  // called directly.
  const auto read_tag = [&](JsonSource&) -> DecodeStatus {
    auto index = read_identifier(tags);
    if (!index) return fail(std::move(index.error()));
    tag = *index;
    return {};
  };
  // In an object the tag may come after other members, so those are kept here until the variant is
  // known. The tag itself is left out.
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
          // Only the tag is checked for repeats; other repeated keys are kept in order for the
          // variant's reader.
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
      // An array has no keys, so the tag must be its first element; the rest become the variant's
      // elements.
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
    // The scalar is parsed in full first, so malformed text gives a syntax error and a well-formed
    // value can be named in the type error.
    JsonNode scalar;
    auto parsed = parse_any(scalar);
    if (!parsed) return parsed;
    return fail(locate(invalid_type_error(describe_node(scalar), "internally tagged enum " + std::string(enum_name))));
  }
  if (!status) return fail(locate(std::move(status.error())));
  // A successful status means tag is set: the object branch checks it and the array branch reads
  // it first. The source refers to the local rest, so read_variant must not keep it.
  NodeSource variant(rest, NodeOrigin::buffer, NodeSource::ReadOnce{});
  return read_variant(*tag, variant);
}

DecodeStatus TextSource::read_untagged(std::string_view enum_name, std::size_t count,
                                       const std::function<DecodeStatus(std::size_t, JsonSource&)>& try_alternative) {
  // The text is consumed once, before any alternative is tried, so a syntax error ends the read
  // here.
  JsonNode value;
  auto parsed = parse_any(value);
  if (!parsed) return parsed;
  for (std::size_t i = 0; i < count; ++i) {
    // Each attempt gets a fresh source over the same value. The first success wins, so the order
    // of alternatives matters, and the errors of failed attempts are dropped.
    NodeSource alternative(value, NodeOrigin::buffer);
    if (try_alternative(i, alternative)) return {};
  }
  // No position of its own: the enclosing array or object gives it one.
  return fail(untagged_mismatch_error(enum_name));
}

template <class Out>
DecodeStatus TextSource::parse_any(Out& out) {
  // One body fills either a nlohmann::json or a JsonNode. On failure out may hold a partial value,
  // so callers must check the status first.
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
      // A default nlohmann::json is null, so without this an empty array would come out as null.
      // The object case does the same.
      if constexpr (kToJson) out = nlohmann::json::array();
      JsonNode::Array elements;
      status = in_array([&](SeqAccess& seq) -> DecodeStatus {
        for (;;) {
          Out element;
          // Nested values recurse through in_array and in_object, so enter_nested bounds the depth
          // of the call stack.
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
            // A repeated key overwrites the earlier value here, while the JsonNode form keeps
            // both: {"a":1,"a":2} gives one member with 2, or two members.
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
      auto number = parse_number(*c != '-');
      if (!number) return fail(std::move(number.error()));
      // The visit stores the number in the type parse_number chose, without converting it to a
      // common one.
      std::visit([&](auto n) { set(n); }, *number);
      break;
    }
  }
  if (!status) return fail(locate(std::move(status.error())));
  return status;
}

}  // namespace support
