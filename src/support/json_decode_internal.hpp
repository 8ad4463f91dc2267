#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/json_decode.hpp"

// Internal to the JSON decoder: the two kinds of JsonSource behind
// support::decode_text and support::decode_value. Only the json_decode
// sources of this directory use this header.
namespace support {

// A JSON value that keeps members in their order, a key given twice
// included; the buffer that tagged and untagged enumerations read from.
struct JsonNode {
  struct Member;
  using Array = std::vector<JsonNode>;
  using Object = std::vector<Member>;
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> value;
};

struct JsonNode::Member {
  std::string key;
  JsonNode value;
};

/// `value` as a node. Members come in the value's own (sorted) order and a
/// non-negative signed integer counts as unsigned. Fails with "recursion
/// limit exceeded" where arrays and objects nest kMaxJsonNesting deep, as
/// text does.
Decoded<JsonNode> node_from_json(const nlohmann::json& value);

/// `node` as a free-form value; of a key given twice the last value is kept.
nlohmann::json node_to_json(const JsonNode& node);
/// The same, its strings moved out of `node`.
nlohmann::json node_to_json(JsonNode&& node);

// What the text reader says when the text is not JSON.
namespace json_text {

inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

inline bool is_digit(std::optional<unsigned char> c) { return c && *c >= '0' && *c <= '9'; }

inline tl::unexpected<DecodeError> fail(DecodeError error) { return tl::make_unexpected(std::move(error)); }

}  // namespace json_text

/// How error texts name `node` ("null", "integer `7`", "sequence", ...).
std::string describe_node(const JsonNode& node);
std::string describe_number(const JsonNumber& number);

/// "data did not match any variant of untagged enum {name}".
DecodeError untagged_mismatch_error(std::string_view enum_name);

/// How a node source reports an array longer than the record it fills: as a
/// JSON value ("fewer elements in array") or as a buffered value ("3 elements
/// in sequence").
enum class NodeOrigin { value, buffer };

class NodeSource final : public JsonSource {
 public:
  NodeSource(const JsonNode& node, NodeOrigin origin) : node_(node), origin_(origin) {}
  /// A node of the reader's own that is read once (a buffered variant's
  /// members): its strings and members are moved out as they are read, not
  /// copied, for a member can be a tool's input of megabytes.
  struct ReadOnce {};
  NodeSource(JsonNode& node, NodeOrigin origin, ReadOnce) : node_(node), owned_(&node), origin_(origin) {}

  Decoded<std::string> read_string(std::string_view expected) override;
  Decoded<bool> read_bool() override;
  Decoded<JsonNumber> read_number(std::string_view expected) override;
  Decoded<bool> read_null() override;
  Decoded<nlohmann::json> read_any() override;
  DecodeStatus skip() override;
  DecodeStatus read_struct(std::string_view expected, const MapVisitor& map, const SeqVisitor& seq) override;
  DecodeStatus read_seq(std::string_view expected, const SeqVisitor& seq) override;
  DecodeStatus read_map(std::string_view expected, const MapVisitor& map) override;
  Decoded<std::size_t> read_unit_variant(std::span<const std::string_view> names) override;
  DecodeStatus read_tagged(std::string_view enum_name, std::string_view tag_key,
                           std::span<const std::string_view> tags,
                           const std::function<DecodeStatus(std::size_t, JsonSource&)>& read_variant) override;
  DecodeStatus read_untagged(std::string_view enum_name, std::size_t count,
                             const std::function<DecodeStatus(std::size_t, JsonSource&)>& try_alternative) override;
  DecodeError locate(DecodeError error) override { return error; }

 private:
  DecodeStatus visit_array(const SeqVisitor& seq);
  DecodeStatus visit_object(const MapVisitor& map);

  const JsonNode& node_;
  JsonNode* owned_ = nullptr;  // the same node, when it may be moved from
  NodeOrigin origin_;
};

/// Reads JSON text front to back the way the engine's strict reader always
/// has: each read consumes one value, and an error's position is the line and
/// byte column of the last byte consumed when it was found.
class TextSource final : public JsonSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  Decoded<std::string> read_string(std::string_view expected) override;
  Decoded<bool> read_bool() override;
  Decoded<JsonNumber> read_number(std::string_view expected) override;
  Decoded<bool> read_null() override;
  Decoded<nlohmann::json> read_any() override;
  DecodeStatus skip() override;
  DecodeStatus read_struct(std::string_view expected, const MapVisitor& map, const SeqVisitor& seq) override;
  DecodeStatus read_seq(std::string_view expected, const SeqVisitor& seq) override;
  DecodeStatus read_map(std::string_view expected, const MapVisitor& map) override;
  Decoded<std::size_t> read_unit_variant(std::span<const std::string_view> names) override;
  DecodeStatus read_tagged(std::string_view enum_name, std::string_view tag_key,
                           std::span<const std::string_view> tags,
                           const std::function<DecodeStatus(std::size_t, JsonSource&)>& read_variant) override;
  DecodeStatus read_untagged(std::string_view enum_name, std::size_t count,
                             const std::function<DecodeStatus(std::size_t, JsonSource&)>& try_alternative) override;
  DecodeError locate(DecodeError error) override;
  std::optional<std::size_t> text_offset() override {
    skip_whitespace();
    return index_;
  }

  /// Fails with "trailing characters" unless only white space is left.
  DecodeStatus finish();

 private:
  class Seq;
  class Map;

  DecodeError error_at(std::string_view reason, std::size_t index) const;
  DecodeError error(std::string_view reason) const { return error_at(reason, index_); }
  DecodeError peek_error(std::string_view reason) const;
  DecodeError peek_invalid_type(std::string_view expected);

  std::optional<unsigned char> peek() const;
  std::optional<unsigned char> skip_whitespace();
  bool enter_nested();
  void leave_nested() { ++remaining_depth_; }

  DecodeStatus parse_ident(std::string_view rest);
  Decoded<JsonNumber> parse_number(bool positive);
  DecodeStatus parse_str(std::string& out);
  DecodeStatus parse_escape(std::string& out);
  DecodeStatus parse_unicode_escape(std::string& out);
  Decoded<std::uint16_t> decode_hex_escape();
  DecodeStatus parse_object_colon();
  DecodeStatus read_unit();
  DecodeStatus end_seq();
  DecodeStatus end_map();
  Decoded<std::size_t> read_identifier(std::span<const std::string_view> names);

  template <class Out>
  DecodeStatus parse_any(Out& out);
  DecodeStatus ignore_value();
  DecodeStatus ignore_str();
  DecodeStatus ignore_number();

  // Runs `visit` inside the brackets that open at the current byte and closes
  // them the way every compound value is closed.
  DecodeStatus in_array(const SeqVisitor& visit);
  DecodeStatus in_object(const MapVisitor& visit);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = static_cast<int>(kMaxJsonNesting);
};

}  // namespace support
