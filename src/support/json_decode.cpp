/*
 * Turns JSON into typed values through the JsonSource interface and builds the error texts its
 * readers share. A free-form value is first copied into a JsonNode tree, with nesting limited on
 * the way, and a NodeSource then walks that tree, giving child sources to the visitors a reader
 * passes in. A source made with ReadOnce may move strings out of its tree, while one made without
 * it copies them, so a node that may be read again must get the second kind. Text goes through a
 * TextSource instead, and finish() has to follow a successful read to refuse trailing input.
 */
#include "support/json_decode.hpp"

#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/json_describe.hpp"
#include "support/json_decode_internal.hpp"

namespace support {

namespace {

// Wraps the error without naming a value type, so the same return statement works in functions
// giving DecodeStatus and in those giving a Decoded of something.
tl::unexpected<DecodeError> fail(DecodeError error) { return tl::make_unexpected(std::move(error)); }

// Reads one number and narrows it to `Int`, whose range decides what is accepted; `name` only
// appears in the error text. For a std::uint8_t, 200 is stored, while 300 and -1 are invalid
// values. A number held as double is an invalid type even when it is whole, so 2.0 is refused too.
// Errors raised here go through locate() because the source has already handed the number over and
// cannot add its position itself; an error from read_number is passed on as it came.
template <class Int>
DecodeStatus read_integer(JsonSource& src, Int& out, std::string_view name) {
  auto number = src.read_number(name);
  if (!number) return fail(std::move(number.error()));
  if (const auto* u = std::get_if<std::uint64_t>(&*number)) {
    if (!std::in_range<Int>(*u)) return fail(src.locate(invalid_value_error(describe_unsigned(*u), name)));
    out = static_cast<Int>(*u);
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&*number)) {
    if (!std::in_range<Int>(*i)) return fail(src.locate(invalid_value_error(describe_signed(*i), name)));
    out = static_cast<Int>(*i);
    return {};
  }
  return fail(src.locate(invalid_type_error(describe_float(std::get<double>(*number)), name)));
}

// Copies `value` into a node tree, recursing once per level. Only arrays and objects use up depth:
// each passes on one less than it got, and one that gets 0 is refused, even when empty. Starting
// from 2, [[1]] converts (the arrays get 2 and 1), but [[[1]]] fails at the innermost array. The
// limit bounds the recursion here and in later walks over the tree.
Decoded<JsonNode> node_from_json_at(const nlohmann::json& value, int remaining_depth) {
  JsonNode node;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    // A discarded value has no content of its own, so it reads as null.
    case nlohmann::json::value_t::discarded:
      node.value = nullptr;
      break;
    case nlohmann::json::value_t::boolean:
      node.value = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      // A value built from a signed C++ integer is stored as number_integer even when it is not
      // negative. Moving 5 to the unsigned alternative keeps the JsonNumber rule that the signed
      // one holds negatives only, so 5 reads and is described the same however it was made.
      const auto n = value.get<std::int64_t>();
      if (n >= 0) {
        node.value = static_cast<std::uint64_t>(n);
      } else {
        node.value = n;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      node.value = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      node.value = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      node.value = value.get_ref<const std::string&>();
      break;
    // JSON has no binary kind, so the bytes become an array of unsigned integers: the bytes 1 and
    // 255 read as [1, 255]. They are scalars, so no depth is checked or used.
    case nlohmann::json::value_t::binary: {
      JsonNode::Array bytes;
      for (auto b : value.get_binary()) bytes.push_back(JsonNode{std::uint64_t{b}});
      node.value = std::move(bytes);
      break;
    }
    case nlohmann::json::value_t::array: {
      if (remaining_depth <= 0) return fail(DecodeError{"recursion limit exceeded"});
      JsonNode::Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) {
        auto converted = node_from_json_at(element, remaining_depth - 1);
        // The first element that fails ends the conversion, and its error goes up unchanged
        // through the enclosing levels.
        if (!converted) return converted;
        elements.push_back(std::move(*converted));
      }
      node.value = std::move(elements);
      break;
    }
    case nlohmann::json::value_t::object: {
      if (remaining_depth <= 0) return fail(DecodeError{"recursion limit exceeded"});
      JsonNode::Object members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        auto converted = node_from_json_at(member, remaining_depth - 1);
        if (!converted) return converted;
        members.push_back({key, std::move(*converted)});
      }
      node.value = std::move(members);
      break;
    }
  }
  return node;
}

}  // namespace

// Like the builders below, this leaves `located` false, so that a source reading text can still
// add its position through locate().
DecodeError invalid_type_error(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found, expected)};
}

DecodeError invalid_value_error(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}

DecodeError invalid_length_error(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

DecodeError missing_field_error(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }

DecodeError duplicate_field_error(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

DecodeError unknown_variant_error(std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return {fmt::format("unknown variant `{}`, there are no variants", found)};
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return {fmt::format("unknown variant `{}`, expected {}", found, expected)};
}

DecodeError untagged_mismatch_error(std::string_view enum_name) {
  return {fmt::format("data did not match any variant of untagged enum {}", enum_name)};
}

// The expected part of the error for an array too short for its record. A record P of two fields
// given one element yields "invalid length 1, expected struct P with 2 elements"; a count of 1
// drops the plural "s".
std::string detail::struct_length_text(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

// With both integer alternatives ruled out, the double must be the one held, so std::get does not
// throw.
std::string describe_number(const JsonNumber& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return describe_unsigned(*u);
  if (const auto* i = std::get_if<std::int64_t>(&number)) return describe_signed(*i);
  return describe_float(std::get<double>(number));
}

// Names what was found for an error text. Scalars are described with their value, but arrays and
// objects by kind alone, which keeps the message short however large they are. There is an exact
// overload for each alternative because bool, the integers and double convert into one another and
// could otherwise be described as the wrong kind.
std::string describe_node(const JsonNode& node) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return describe_bool(b); }
    std::string operator()(std::uint64_t u) const { return describe_unsigned(u); }
    std::string operator()(std::int64_t i) const { return describe_signed(i); }
    std::string operator()(double d) const { return describe_float(d); }
    std::string operator()(const std::string& s) const { return describe_string(s); }
    std::string operator()(const JsonNode::Array&) const { return "sequence"; }
    std::string operator()(const JsonNode::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, node.value);
}

Decoded<JsonNode> node_from_json(const nlohmann::json& value) {
  return node_from_json_at(value, static_cast<int>(kMaxJsonNesting));
}

namespace {

// `node` as a free-form value: its strings copied when `Node` is const, moved
// out of it when not.
template <class Node>
nlohmann::json to_json(Node& node) {
  // The lambda takes `auto&`, so the constness of `Node` carries over to the held value and,
  // through the recursive calls, to the nodes below it.
  return std::visit(
      [](auto& value) -> nlohmann::json {
        using Value = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, JsonNode::Array>) {
          nlohmann::json out = nlohmann::json::array();
          for (auto& element : value) out.push_back(to_json(element));
          return out;
        } else if constexpr (std::is_same_v<Value, JsonNode::Object>) {
          nlohmann::json out = nlohmann::json::object();
          // Members are assigned by key in node order, so for a key held twice the later value
          // replaces the earlier one: a=1 then a=2 gives {"a":2}.
          for (auto& member : value) out[member.key] = to_json(member.value);
          return out;
        } else if constexpr (std::is_same_v<Value, std::string> && !std::is_const_v<Node>) {
          // Reached only for a node that may be changed. A string in a const node takes the last
          // branch and is copied.
          return std::move(value);
        } else {
          return value;
        }
      },
      node.value);
}

}  // namespace

nlohmann::json node_to_json(const JsonNode& node) { return to_json(node); }

// `node` is an lvalue by its name, so to_json deduces a non-const Node and moves the strings out.
// The caller's tree keeps its shape, but its strings must not be relied on afterwards.
nlohmann::json node_to_json(JsonNode&& node) { return to_json(node); }

// Plain readers.

DecodeStatus read_value(JsonSource& src, std::string& out) {
  auto text = src.read_string("a string");
  if (!text) return fail(std::move(text.error()));
  out = std::move(*text);
  return {};
}

DecodeStatus read_value(JsonSource& src, SharedText& out) {
  auto text = src.read_string("a string");
  if (!text) return fail(std::move(text.error()));
  out = std::move(*text);
  return {};
}

DecodeStatus read_value(JsonSource& src, bool& out) {
  auto flag = src.read_bool();
  if (!flag) return fail(std::move(flag.error()));
  out = *flag;
  return {};
}

// The type of `out` sets the accepted range and the literal is only the name shown in errors, so
// the two have to be kept in step by hand.
DecodeStatus read_value(JsonSource& src, std::uint8_t& out) { return read_integer(src, out, "u8"); }
DecodeStatus read_value(JsonSource& src, std::uint16_t& out) { return read_integer(src, out, "u16"); }
DecodeStatus read_value(JsonSource& src, std::uint32_t& out) { return read_integer(src, out, "u32"); }
DecodeStatus read_value(JsonSource& src, std::uint64_t& out) { return read_integer(src, out, "u64"); }
DecodeStatus read_value(JsonSource& src, std::int32_t& out) { return read_integer(src, out, "i32"); }
DecodeStatus read_value(JsonSource& src, std::int64_t& out) { return read_integer(src, out, "i64"); }
DecodeStatus read_usize(JsonSource& src, std::uint64_t& out) { return read_integer(src, out, "usize"); }

DecodeStatus read_value(JsonSource& src, double& out) {
  auto number = src.read_number("f64");
  if (!number) return fail(std::move(number.error()));
  // Integers are accepted and converted, which may round beyond 2^53: 9007199254740993 becomes
  // 9007199254740992.
  out = std::visit([](auto n) { return static_cast<double>(n); }, *number);
  return {};
}

DecodeStatus read_value(JsonSource& src, nlohmann::json& out) {
  auto value = src.read_any();
  if (!value) return fail(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// The node source.

Decoded<std::string> NodeSource::read_string(std::string_view expected) {
  // A read-once source gives its string away, so reading the same node a second time would find a
  // moved-from string. Without ownership the string is copied and the node stays as it was.
  if (owned_ != nullptr) {
    if (auto* s = std::get_if<std::string>(&owned_->value)) return std::move(*s);
  }
  if (const auto* s = std::get_if<std::string>(&node_.value)) return *s;
  return fail(invalid_type_error(describe_node(node_), expected));
}

Decoded<bool> NodeSource::read_bool() {
  if (const auto* b = std::get_if<bool>(&node_.value)) return *b;
  return fail(invalid_type_error(describe_node(node_), "a boolean"));
}

Decoded<JsonNumber> NodeSource::read_number(std::string_view expected) {
  if (const auto* u = std::get_if<std::uint64_t>(&node_.value)) return JsonNumber{*u};
  if (const auto* i = std::get_if<std::int64_t>(&node_.value)) return JsonNumber{*i};
  if (const auto* d = std::get_if<double>(&node_.value)) return JsonNumber{*d};
  return fail(invalid_type_error(describe_node(node_), expected));
}

// A node source has no cursor, so consuming a null needs no step: the visitor's access object has
// already moved past this element or member.
Decoded<bool> NodeSource::read_null() { return std::holds_alternative<std::nullptr_t>(node_.value); }

Decoded<nlohmann::json> NodeSource::read_any() {
  return owned_ != nullptr ? node_to_json(std::move(*owned_)) : node_to_json(node_);
}

// Nothing to step over, for the same reason as in read_null; the unread node simply stays in the
// tree.
DecodeStatus NodeSource::skip() { return {}; }

// Runs `seq` over the elements and then checks that it took them all. The node must hold an array,
// as read_struct and read_seq make sure, or std::get throws.
DecodeStatus NodeSource::visit_array(const SeqVisitor& seq) {
  class Access final : public SeqAccess {
   public:
    Access(const JsonNode::Array& elements, JsonNode::Array* owned, NodeOrigin origin)
        : elements_(elements), owned_(owned), origin_(origin) {}
    Decoded<bool> next_element(const ValueReader& read) override {
      if (next_ == elements_.size()) return false;
      const std::size_t at = next_++;
      // Picks the overload by ownership: a changeable element gets a read-once source, a const one
      // a copying source. Either way the origin is handed down, so nested length errors keep the
      // same wording.
      auto status = owned_ != nullptr ? read_node((*owned_)[at], read) : read_node(elements_[at], read);
      if (!status) return fail(std::move(status.error()));
      return true;
    }
    std::size_t consumed() const { return next_; }

   private:
    DecodeStatus read_node(JsonNode& node, const ValueReader& read) {
      NodeSource element(node, origin_, ReadOnce{});
      return read(element);
    }
    DecodeStatus read_node(const JsonNode& node, const ValueReader& read) {
      NodeSource element(node, origin_);
      return read(element);
    }

    const JsonNode::Array& elements_;
    JsonNode::Array* owned_;
    NodeOrigin origin_;
    std::size_t next_ = 0;
  };
  const auto& elements = std::get<JsonNode::Array>(node_.value);
  Access access(elements, owned_ != nullptr ? &std::get<JsonNode::Array>(owned_->value) : nullptr, origin_);
  auto status = seq(access);
  if (!status) return status;
  const std::size_t consumed = access.consumed();
  if (consumed == elements.size()) return {};
  // A visitor may stop early, as a record does once its fields are filled. With three elements and
  // a record of two fields, consumed is 2 and the length reported is 3; a source over a value then
  // expects "fewer elements in array", a buffered one "2 elements in sequence".
  if (origin_ == NodeOrigin::value) return fail(invalid_length_error(elements.size(), "fewer elements in array"));
  return fail(invalid_length_error(elements.size(),
                                   fmt::format("{} element{} in sequence", consumed, consumed == 1 ? "" : "s")));
}

// The object counterpart of visit_array, with the same precondition and the same check for
// leftovers. A visitor that calls next_key until it gives none passes that check; one that returns
// earlier with success is turned into a length error.
DecodeStatus NodeSource::visit_object(const MapVisitor& map) {
  class Access final : public MapAccess {
   public:
    Access(const JsonNode::Object& members, JsonNode::Object* owned, NodeOrigin origin)
        : members_(members), owned_(owned), origin_(origin) {}
    Decoded<std::optional<std::string>> next_key() override {
      if (next_ == members_.size()) return std::nullopt;
      return members_[next_++].key;
    }
    DecodeStatus next_value(const ValueReader& read) override {
      if (owned_ != nullptr) {
        // next_key has already advanced `next_`, so the value belonging to that key is one back.
        // Calling next_value before a first next_key would index outside the members.
        NodeSource value((*owned_)[next_ - 1].value, origin_, ReadOnce{});
        return read(value);
      }
      NodeSource value(members_[next_ - 1].value, origin_);
      return read(value);
    }
    std::size_t consumed() const { return next_; }

   private:
    const JsonNode::Object& members_;
    JsonNode::Object* owned_;
    NodeOrigin origin_;
    std::size_t next_ = 0;
  };
  const auto& members = std::get<JsonNode::Object>(node_.value);
  Access access(members, owned_ != nullptr ? &std::get<JsonNode::Object>(owned_->value) : nullptr, origin_);
  auto status = map(access);
  if (!status) return status;
  const std::size_t consumed = access.consumed();
  if (consumed == members.size()) return {};
  if (origin_ == NodeOrigin::value) return fail(invalid_length_error(members.size(), "fewer elements in map"));
  return fail(invalid_length_error(members.size(),
                                   fmt::format("{} element{} in map", consumed, consumed == 1 ? "" : "s")));
}

// The node's kind chooses the visitor, so exactly one of `map` and `seq` runs, or neither when the
// node is a scalar or null.
DecodeStatus NodeSource::read_struct(std::string_view expected, const MapVisitor& map, const SeqVisitor& seq) {
  if (std::holds_alternative<JsonNode::Array>(node_.value)) return visit_array(seq);
  if (std::holds_alternative<JsonNode::Object>(node_.value)) return visit_object(map);
  return fail(invalid_type_error(describe_node(node_), expected));
}

DecodeStatus NodeSource::read_seq(std::string_view expected, const SeqVisitor& seq) {
  if (std::holds_alternative<JsonNode::Array>(node_.value)) return visit_array(seq);
  return fail(invalid_type_error(describe_node(node_), expected));
}

DecodeStatus NodeSource::read_map(std::string_view expected, const MapVisitor& map) {
  if (std::holds_alternative<JsonNode::Object>(node_.value)) return visit_object(map);
  return fail(invalid_type_error(describe_node(node_), expected));
}

namespace {

// Compares exactly, case included, and returns the position in `names`, which callers use to index
// their own table; the order of the two must therefore match.
Decoded<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return fail(unknown_variant_error(name, names));
}

Decoded<std::size_t> read_identifier(const JsonNode& node, std::span<const std::string_view> names) {
  if (const auto* s = std::get_if<std::string>(&node.value)) return find_variant(*s, names);
  return fail(invalid_type_error(describe_node(node), "variant identifier"));
}

}  // namespace

// With names "a" and "b", both "b" and {"b": null} give 1. An empty object is refused just like
// one with two members. The key is looked up before the value is checked, so {"zz": 5} reports the
// unknown variant and not the wrong value type.
Decoded<std::size_t> NodeSource::read_unit_variant(std::span<const std::string_view> names) {
  if (const auto* s = std::get_if<std::string>(&node_.value)) return find_variant(*s, names);
  const auto* members = std::get_if<JsonNode::Object>(&node_.value);
  if (!members) return fail(invalid_type_error(describe_node(node_), "string or map"));
  if (members->size() != 1) return fail(invalid_value_error("map", "map with a single key"));
  const auto& only = members->front();
  auto index = find_variant(only.key, names);
  if (!index) return index;
  if (!std::holds_alternative<std::nullptr_t>(only.value.value)) {
    return fail(invalid_type_error(describe_node(only.value), "unit"));
  }
  return index;
}

DecodeStatus NodeSource::read_tagged(std::string_view enum_name, std::string_view tag_key,
                                     std::span<const std::string_view> tags,
                                     const std::function<DecodeStatus(std::size_t, JsonSource&)>& read_variant) {
  std::optional<std::size_t> tag;
  JsonNode rest;
  if (const auto* members = std::get_if<JsonNode::Object>(&node_.value)) {
    JsonNode::Object others;
    // Goes on after the tag is found, so the tag may stand anywhere and a second one is reported
    // as a duplicate. Other keys are not compared with each other: repeated ones all reach the
    // variant's reader in their order, and that reader decides about them. With tags "a" and "b",
    // {"x":1,"type":"b"} gives index 1 and leaves {"x":1}.
    for (std::size_t i = 0; i < members->size(); ++i) {
      const auto& m = (*members)[i];
      if (m.key != tag_key) {
        // Moved when the node is this reader's to read once.
        if (owned_ != nullptr) {
          // The key was compared before this move, and `m` is not looked at again afterwards.
          others.push_back(std::move(std::get<JsonNode::Object>(owned_->value)[i]));
        } else {
          others.push_back(m);
        }
        continue;
      }
      if (tag) return fail(duplicate_field_error(tag_key));
      auto index = read_identifier(m.value, tags);
      if (!index) return fail(std::move(index.error()));
      tag = *index;
    }
    if (!tag) return fail(missing_field_error(tag_key));
    rest.value = std::move(others);
  } else if (const auto* elements = std::get_if<JsonNode::Array>(&node_.value)) {
    // In the array form the first element is the tag and the others become the variant's array:
    // ["b", 7] leaves [7]. An empty array has no tag, hence the same error as an object without
    // one.
    if (elements->empty()) return fail(missing_field_error(tag_key));
    auto index = read_identifier(elements->front(), tags);
    if (!index) return fail(std::move(index.error()));
    tag = *index;
    if (owned_ != nullptr) {
      auto& owned = std::get<JsonNode::Array>(owned_->value);
      rest.value = JsonNode::Array(std::make_move_iterator(owned.begin() + 1), std::make_move_iterator(owned.end()));
    } else {
      rest.value = JsonNode::Array(elements->begin() + 1, elements->end());
    }
  } else {
    return fail(invalid_type_error(describe_node(node_), "internally tagged enum " + std::string(enum_name)));
  }
  // `rest` belongs to this call, so its strings can be moved out even when they had to be copied
  // into it. It is gone once the call returns, so `read_variant` must not keep the source.
  NodeSource variant(rest, NodeOrigin::buffer, ReadOnce{});
  return read_variant(*tag, variant);
}

// Offers the alternatives in order and stops at the first success, so a more specific one has to
// come before one that accepts more. Their own errors are dropped; if none succeeds, or `count` is
// 0, only the general mismatch is reported.
DecodeStatus NodeSource::read_untagged(std::string_view enum_name, std::size_t count,
                                       const std::function<DecodeStatus(std::size_t, JsonSource&)>& try_alternative) {
  for (std::size_t i = 0; i < count; ++i) {
    // Made without ReadOnce even if this source owns its node: a failed attempt must leave the
    // strings in place for the next one.
    NodeSource alternative(node_, NodeOrigin::buffer);
    if (try_alternative(i, alternative)) return {};
  }
  return fail(untagged_mismatch_error(enum_name));
}

// Entry points.

DecodeStatus decode_text_with(std::string_view text, const ValueReader& read) {
  TextSource src(text);
  // A read error is returned before finish() is asked, so it takes precedence over anything wrong
  // after the value.
  auto status = read(src);
  if (!status) return status;
  return src.finish();
}

DecodeStatus decode_value_with(const nlohmann::json& value, const ValueReader& read) {
  // The whole value is converted before `read` runs, so nesting that is too deep fails even inside
  // a member the reader would skip.
  auto node = node_from_json(value);
  if (!node) return fail(std::move(node.error()));
  // The tree is a private copy read once, so its strings can be moved into the result while the
  // caller's value stays untouched.
  NodeSource src(*node, NodeOrigin::value, NodeSource::ReadOnce{});
  return read(src);
}

Decoded<nlohmann::json> parse_value(std::string_view text) {
  TextSource src(text);
  auto value = src.read_any();
  if (!value) return value;
  // A complete value followed by more input is still a failure: for "1 2" the 1 that was read is
  // thrown away and the error from finish() returned.
  auto end = src.finish();
  if (!end) return fail(std::move(end.error()));
  return value;
}

}  // namespace support
