#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "support/json_parse.hpp"
#include "support/shared_text.hpp"

// Strict reading of JSON into records, with the error texts every reader in
// the engine shares ("missing field `path`", "invalid type: integer `5`,
// expected a string at line 1 column 9").
//
// A record type declares how it reads in one function found by argument-
// dependent lookup, usually a table of its keys:
//
//   support::DecodeStatus decode_json(support::JsonSource& src, ReadFileInput& out) {
//     return support::read_record(src, out, "ReadFileInput",
//         support::field("path", &ReadFileInput::path),
//         support::field("offset", &ReadFileInput::offset).read_with(support::read_usize),
//         support::field("limit", &ReadFileInput::limit).read_with(support::read_usize));
//   }
//
// and is then read with decode_text<ReadFileInput>(text) or
// decode_value<ReadFileInput>(json). Reading from text goes through the text
// once, in document order, so a key given twice is seen and errors carry the
// position where the text reader stood; reading from a value visits members
// in the value's (sorted) order and errors carry no position.
namespace support {

struct DecodeError {
  std::string message;    // the whole display text, position included
  bool located = false;   // " at line L column C" has been added
};

template <class T>
using Decoded = tl::expected<T, DecodeError>;
using DecodeStatus = tl::expected<void, DecodeError>;

/// A JSON number as the text reader classifies it: a non-negative integer, a
/// negative integer, or anything else (fraction, exponent, too large, -0).
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

class JsonSource;
using ValueReader = std::function<DecodeStatus(JsonSource&)>;

/// The members of an object being read, in the source's order.
class MapAccess {
 public:
  /// The next key; std::nullopt after the last member. Fails on bad syntax.
  virtual Decoded<std::optional<std::string>> next_key() = 0;
  /// Reads the value of the key just returned with `read`, which must read or
  /// skip exactly one value.
  virtual DecodeStatus next_value(const ValueReader& read) = 0;

 protected:
  ~MapAccess() = default;
};

/// The elements of an array being read.
class SeqAccess {
 public:
  /// Reads the next element with `read` and returns true; returns false,
  /// reading nothing, after the last element.
  virtual Decoded<bool> next_element(const ValueReader& read) = 0;

 protected:
  ~SeqAccess() = default;
};

using MapVisitor = std::function<DecodeStatus(MapAccess&)>;
using SeqVisitor = std::function<DecodeStatus(SeqAccess&)>;

/// One JSON value to be read, from text or from a value. Each call reads (or
/// refuses) exactly one value. `expected` is the kind named in the
/// invalid-type text ("a string", "struct ReadFileInput").
class JsonSource {
 public:
  virtual ~JsonSource() = default;

  /// A JSON string.
  virtual Decoded<std::string> read_string(std::string_view expected) = 0;
  /// true or false ("a boolean").
  virtual Decoded<bool> read_bool() = 0;
  /// Any JSON number.
  virtual Decoded<JsonNumber> read_number(std::string_view expected) = 0;
  /// Consumes a null and returns true; returns false, consuming nothing, for
  /// any other value.
  virtual Decoded<bool> read_null() = 0;
  /// Any value as a free-form JSON value (a key given twice: the last wins).
  virtual Decoded<nlohmann::json> read_any() = 0;
  /// Steps over one value of any kind.
  virtual DecodeStatus skip() = 0;
  /// An object through `map` or an array through `seq`.
  virtual DecodeStatus read_struct(std::string_view expected, const MapVisitor& map,
                                   const SeqVisitor& seq) = 0;
  /// An array through `seq`.
  virtual DecodeStatus read_seq(std::string_view expected, const SeqVisitor& seq) = 0;
  /// An object through `map`.
  virtual DecodeStatus read_map(std::string_view expected, const MapVisitor& map) = 0;
  /// A unit enumeration: a string equal to one of `names`, or an object whose
  /// single member has such a name as key and null as value. Returns the
  /// index of the name.
  virtual Decoded<std::size_t> read_unit_variant(std::span<const std::string_view> names) = 0;
  /// An object (or array, tag first) whose member `tag_key` names one of
  /// `tags`; the other members are then read by `read_variant(index, rest)`.
  virtual DecodeStatus read_tagged(std::string_view enum_name, std::string_view tag_key,
                                   std::span<const std::string_view> tags,
                                   const std::function<DecodeStatus(std::size_t, JsonSource&)>& read_variant) = 0;
  /// Buffers one value and offers it to `try_alternative(i, value)` for i in
  /// 0..count until one succeeds.
  virtual DecodeStatus read_untagged(std::string_view enum_name, std::size_t count,
                                     const std::function<DecodeStatus(std::size_t, JsonSource&)>& try_alternative) = 0;
  /// `error` with the current text position added; unchanged when the source
  /// is not text or the error already has a position.
  virtual DecodeError locate(DecodeError error) = 0;
  /// For a source reading text, where in it the next value starts (white
  /// space before it stepped over), or where the text ends: a reader can so
  /// keep where a large value stands instead of a copy of it. None for a
  /// source that is not text.
  virtual std::optional<std::size_t> text_offset() { return std::nullopt; }
};

// Error texts shared by every reader.

/// "invalid type: {found}, expected {expected}".
DecodeError invalid_type_error(std::string_view found, std::string_view expected);
/// "invalid value: {found}, expected {expected}".
DecodeError invalid_value_error(std::string_view found, std::string_view expected);
/// "invalid length {length}, expected {expected}".
DecodeError invalid_length_error(std::size_t length, std::string_view expected);
/// "missing field `{key}`".
DecodeError missing_field_error(std::string_view key);
/// "duplicate field `{key}`".
DecodeError duplicate_field_error(std::string_view key);
/// "unknown variant `{found}`, expected `a`" / "`a` or `b`" / "one of `a`,
/// `b`, `c`"; with no names "unknown variant `{found}`, there are no variants".
DecodeError unknown_variant_error(std::string_view found, std::span<const std::string_view> names);

// Readers of plain values. Each reads one value into `out` or returns the
// error; `out` is unspecified after an error.

DecodeStatus read_value(JsonSource& src, std::string& out);    // "a string"
DecodeStatus read_value(JsonSource& src, SharedText& out);     // "a string"
DecodeStatus read_value(JsonSource& src, bool& out);           // "a boolean"
DecodeStatus read_value(JsonSource& src, std::uint8_t& out);   // "u8"
DecodeStatus read_value(JsonSource& src, std::uint16_t& out);  // "u16"
DecodeStatus read_value(JsonSource& src, std::uint32_t& out);  // "u32"
DecodeStatus read_value(JsonSource& src, std::uint64_t& out);  // "u64"
DecodeStatus read_value(JsonSource& src, std::int32_t& out);   // "i32"
DecodeStatus read_value(JsonSource& src, std::int64_t& out);   // "i64"
DecodeStatus read_value(JsonSource& src, double& out);         // "f64": any number
DecodeStatus read_value(JsonSource& src, nlohmann::json& out); // any value, null included
/// A whole number named "usize" in error texts (same range as u64).
DecodeStatus read_usize(JsonSource& src, std::uint64_t& out);

/// Null or absent gives none; anything else must read as T.
template <class T>
DecodeStatus read_value(JsonSource& src, std::optional<T>& out);
/// An array ("a sequence"), each element read as T in order.
template <class T>
DecodeStatus read_value(JsonSource& src, std::vector<T>& out);
/// An object ("a map"); a key given twice keeps its last value.
template <class T>
DecodeStatus read_value(JsonSource& src, std::map<std::string, T>& out);
/// Any other type reads through its own `decode_json(JsonSource&, T&)`.
template <class T>
DecodeStatus read_value(JsonSource& src, T& out);

/// Reads an alternative `Alt` and stores it into `out` only when it read:
/// the reader to give `read_untagged` and `read_tagged` for std::variant.
template <class Alt, class T>
DecodeStatus read_as(JsonSource& src, T& out) {
  Alt alt{};
  auto status = read_value(src, alt);
  if (status) out = std::move(alt);
  return status;
}

// Records.

/// Reads a field's value with `read_value`, the reader unless `read_with`
/// names another.
struct DefaultReader {
  template <class T>
  DecodeStatus operator()(JsonSource& src, T& out) const {
    return read_value(src, out);
  }
};

/// One key of a record. A std::optional member is optional: absent or null
/// gives none. Any other member is required unless `or_default()` is set.
template <class Record, class Member, class Reader = DefaultReader>
struct Field {
  std::string_view key;
  Member Record::*member;
  Reader reader{};
  bool defaulted = false;

  /// Absent, or left out at the end of the array form, keeps the value the
  /// record already holds.
  Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  /// Reads the value (for a std::optional member, the value inside) with `r`.
  template <class R>
  Field<Record, Member, R> read_with(R r) const {
    return {key, member, r, defaulted};
  }
};

/// The key `key` of a record, stored in `member`.
template <class Record, class Member>
Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, member};
}

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Record, class Member, class Reader>
DecodeStatus read_field(JsonSource& src, Record& record, const Field<Record, Member, Reader>& f) {
  Member& slot = record.*(f.member);
  if constexpr (IsOptional<Member>::value) {
    auto is_null = src.read_null();
    if (!is_null) return tl::make_unexpected(std::move(is_null.error()));
    if (*is_null) {
      slot.reset();
      return {};
    }
    typename Member::value_type inner{};
    auto status = f.reader(src, inner);
    if (status) slot = std::move(inner);
    return status;
  } else {
    return f.reader(src, slot);
  }
}

template <class Record, class Member, class Reader>
void clear_absent(Record& record, const Field<Record, Member, Reader>& f) {
  if constexpr (IsOptional<Member>::value) {
    if (!f.defaulted) (record.*(f.member)).reset();
  }
}

template <class Record, class Member, class Reader>
constexpr bool may_be_absent(const Field<Record, Member, Reader>& f) {
  return f.defaulted || IsOptional<Member>::value;
}

// Calls `fn(field)` on the field at `index`.
template <class Fn, class... Fields>
DecodeStatus with_field(std::size_t index, Fn&& fn, const Fields&... fields) {
  DecodeStatus status;
  std::size_t i = 0;
  ((i++ == index ? (void)(status = fn(fields)) : void()), ...);
  return status;
}

std::string struct_length_text(std::string_view name, std::size_t count);

// An object's members into the record's fields (see read_record).
template <class Record, class... Fields>
DecodeStatus read_record_members(MapAccess& map, Record& out, const Fields&... fields) {
  constexpr std::size_t kCount = sizeof...(Fields);
  const std::array<std::string_view, kCount> keys{fields.key...};
  const std::array<bool, kCount> may_be_absent{detail::may_be_absent(fields)...};
  std::array<bool, kCount> seen{};
  for (;;) {
    auto key = map.next_key();
    if (!key) return tl::make_unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t index = 0;
    while (index < kCount && keys[index] != **key) ++index;
    if (index == kCount) {
      auto skipped = map.next_value([](JsonSource& value) { return value.skip(); });
      if (!skipped) return skipped;
      continue;
    }
    if (seen[index]) return tl::make_unexpected(duplicate_field_error(keys[index]));
    seen[index] = true;
    auto status = map.next_value([&](JsonSource& value) {
      return with_field(index, [&](const auto& f) { return read_field(value, out, f); }, fields...);
    });
    if (!status) return status;
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!seen[i] && !may_be_absent[i]) return tl::make_unexpected(missing_field_error(keys[i]));
  }
  std::size_t i = 0;
  ((seen[i++] ? void() : clear_absent(out, fields)), ...);
  return {};
}

// An array's elements into the record's fields in declaration order.
template <class Record, class... Fields>
DecodeStatus read_record_elements(SeqAccess& seq, Record& out, std::string_view name, const Fields&... fields) {
  constexpr std::size_t kCount = sizeof...(Fields);
  const std::array<bool, kCount> defaulted{fields.defaulted...};
  for (std::size_t i = 0; i < kCount; ++i) {
    auto more = seq.next_element([&](JsonSource& value) {
      return with_field(i, [&](const auto& f) { return read_field(value, out, f); }, fields...);
    });
    if (!more) return tl::make_unexpected(std::move(more.error()));
    if (!*more && !defaulted[i]) {
      return tl::make_unexpected(invalid_length_error(i, struct_length_text(name, kCount)));
    }
  }
  return {};
}

}  // namespace detail

/// Reads `out` as the record `name` with `fields` in declaration order, from
/// an object (members in the source's order; unknown keys skipped unread; the
/// first bad value ends reading; a key given twice: "duplicate field"; then
/// required keys checked in declaration order: "missing field") or from an
/// array holding the values in declaration order ("invalid length" when it
/// is too short; too long fails too). Other kinds: "invalid type: …,
/// expected struct {name}".
template <class Record, class... Fields>
DecodeStatus read_record(JsonSource& src, Record& out, std::string_view name, const Fields&... fields) {
  return src.read_struct(
      "struct " + std::string(name),
      [&](MapAccess& map) { return detail::read_record_members(map, out, fields...); },
      [&](SeqAccess& seq) { return detail::read_record_elements(seq, out, name, fields...); });
}

/// Reads `out` as read_record does, but from an object only: for a record
/// whose values have no meaningful order, an array is "invalid type:
/// sequence, expected struct {name}" like any other kind.
template <class Record, class... Fields>
DecodeStatus read_object_record(JsonSource& src, Record& out, std::string_view name, const Fields&... fields) {
  return src.read_map("struct " + std::string(name),
                      [&](MapAccess& map) { return detail::read_record_members(map, out, fields...); });
}

/// Reads a unit enumeration: one of the names in `table` (as a string, or as
/// an object {"name": null}).
template <class E>
DecodeStatus read_enum(JsonSource& src, E& out, std::initializer_list<std::pair<std::string_view, E>> table) {
  std::vector<std::string_view> names;
  names.reserve(table.size());
  for (const auto& entry : table) names.push_back(entry.first);
  auto index = src.read_unit_variant(names);
  if (!index) return tl::make_unexpected(std::move(index.error()));
  out = (table.begin() + *index)->second;
  return {};
}

template <class T>
struct TaggedVariant {
  std::string_view tag;
  std::function<DecodeStatus(JsonSource&, T&)> read;
};

/// Reads an internally tagged enumeration: the member `tag_key` picks the
/// variant ("missing field `type`" when absent; unknown tags give the
/// unknown-variant text listing every tag) and the variant's reader reads the
/// remaining members.
template <class T>
DecodeStatus read_tagged(JsonSource& src, T& out, std::string_view enum_name, std::string_view tag_key,
                         std::initializer_list<TaggedVariant<T>> variants) {
  std::vector<std::string_view> tags;
  tags.reserve(variants.size());
  for (const auto& v : variants) tags.push_back(v.tag);
  return src.read_tagged(enum_name, tag_key, tags, [&](std::size_t index, JsonSource& rest) {
    return (variants.begin() + index)->read(rest, out);
  });
}

/// Reads an untagged enumeration: the first of `alternatives` that reads the
/// value wins; when none does, "data did not match any variant of untagged
/// enum {enum_name}". Each alternative must leave `out` alone when it fails
/// (`read_as` does).
template <class T>
DecodeStatus read_untagged(JsonSource& src, T& out, std::string_view enum_name,
                           std::initializer_list<std::function<DecodeStatus(JsonSource&, T&)>> alternatives) {
  return src.read_untagged(enum_name, alternatives.size(), [&](std::size_t index, JsonSource& value) {
    return (alternatives.begin() + index)->operator()(value, out);
  });
}

template <class T>
DecodeStatus read_value(JsonSource& src, std::optional<T>& out) {
  auto is_null = src.read_null();
  if (!is_null) return tl::make_unexpected(std::move(is_null.error()));
  if (*is_null) {
    out.reset();
    return {};
  }
  T inner{};
  auto status = read_value(src, inner);
  if (status) out = std::move(inner);
  return status;
}

template <class T>
DecodeStatus read_value(JsonSource& src, std::vector<T>& out) {
  out.clear();
  return src.read_seq("a sequence", [&](SeqAccess& seq) -> DecodeStatus {
    for (;;) {
      T item{};
      auto more = seq.next_element([&](JsonSource& value) { return read_value(value, item); });
      if (!more) return tl::make_unexpected(std::move(more.error()));
      if (!*more) return {};
      out.push_back(std::move(item));
    }
  });
}

template <class T>
DecodeStatus read_value(JsonSource& src, std::map<std::string, T>& out) {
  out.clear();
  return src.read_map("a map", [&](MapAccess& map) -> DecodeStatus {
    for (;;) {
      auto key = map.next_key();
      if (!key) return tl::make_unexpected(std::move(key.error()));
      if (!*key) return {};
      T item{};
      auto status = map.next_value([&](JsonSource& value) { return read_value(value, item); });
      if (!status) return status;
      out.insert_or_assign(std::move(**key), std::move(item));
    }
  });
}

template <class T>
DecodeStatus read_value(JsonSource& src, T& out) {
  return decode_json(src, out);
}

// Entry points.

/// Runs `read` over the JSON text and then checks that only white space
/// follows ("trailing characters"). Errors carry " at line L column C" where
/// the text reader gives one. Arrays and objects nested kMaxJsonNesting deep
/// fail ("recursion limit exceeded"), those of a member stepped over too, so
/// no text costs more than its length to read or refuse.
DecodeStatus decode_text_with(std::string_view text, const ValueReader& read);
/// Runs `read` over a JSON value. Errors carry no position.
DecodeStatus decode_value_with(const nlohmann::json& value, const ValueReader& read);

/// A T read from JSON text, or the error with its position.
template <class T>
Decoded<T> decode_text(std::string_view text) {
  T out{};
  auto status = decode_text_with(text, [&](JsonSource& src) { return read_value(src, out); });
  if (!status) return tl::make_unexpected(std::move(status.error()));
  return out;
}

/// A T read from a JSON value, or the error (no position).
template <class T>
Decoded<T> decode_value(const nlohmann::json& value) {
  T out{};
  auto status = decode_value_with(value, [&](JsonSource& src) { return read_value(src, out); });
  if (!status) return tl::make_unexpected(std::move(status.error()));
  return out;
}

/// Free-form JSON text as a value: a key given twice keeps its last value,
/// arrays and objects nested kMaxJsonNesting deep fail ("recursion limit
/// exceeded"), and errors carry the position.
Decoded<nlohmann::json> parse_value(std::string_view text);

}  // namespace support
