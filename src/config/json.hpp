#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

// The engine's own small JSON value: integers only, objects always in
// ascending byte order of their keys. Session files and the layered
// configuration files are read and written with it; its reader is stricter
// than standard JSON in some ways (no fractions, no surrogate escapes) and
// looser in others (a comma before a closing bracket, repeated keys).
namespace runtime {

struct JsonValue;

using JsonArray = std::vector<JsonValue>;
/// Keys compare as raw bytes (std::string's ordering), which is what the
/// written form promises; `std::less<>` allows lookup by string_view.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

enum class JsonKind { Null, Bool, Number, String, Array, Object };

/// A failure of the text reader; the message carries no position.
struct JsonError {
  std::string message;
};

/// Deeper input is refused with "nesting deeper than 128 levels", so a
/// hostile file can't exhaust the reader's stack. Nothing the engine writes
/// comes near it.
inline constexpr std::size_t kMaxJsonDepth = 128;

template <typename T>
concept JsonInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t> &&
    (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t));

struct JsonValue {
  std::variant<std::monostate, bool, std::int64_t, std::string, JsonArray, JsonObject> value;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  // A template so that pointers and numbers don't silently become booleans.
  template <std::same_as<bool> B>
  JsonValue(B b) : value(bool{b}) {}
  template <JsonInteger T>
  JsonValue(T n) : value(static_cast<std::int64_t>(n)) {}
  JsonValue(const char* text) : value(std::string(text)) {}
  JsonValue(std::string_view text) : value(std::string(text)) {}
  JsonValue(std::string text) : value(std::move(text)) {}
  JsonValue(JsonArray items) : value(std::move(items)) {}
  JsonValue(JsonObject entries) : value(std::move(entries)) {}

  /// The value the whole of `text` holds, or the reader's first error.
  /// Ill-formed UTF-8 in `text` is read as U+FFFD.
  static tl::expected<JsonValue, JsonError> parse(std::string_view text);

  /// Compact JSON text: no spaces or line breaks, object keys ascending.
  std::string render() const;

  JsonKind kind() const { return static_cast<JsonKind>(value.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }

  /// Typed views: the content when the value is of that kind, else null /
  /// std::nullopt.
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_int() const;
  const std::string* as_string() const;
  const JsonArray* as_array() const;
  JsonArray* as_array();
  const JsonObject* as_object() const;
  JsonObject* as_object();

  /// The value under `key` when this is an object holding it; else null.
  const JsonValue* get(std::string_view key) const;

  bool operator==(const JsonValue& other) const = default;
};

/// `text` as a quoted JSON string: `"` and `\` escaped, the named escapes
/// \b \t \n \f \r, every other character of U+0000-001F and U+007F-009F as
/// lower-case \u00xx; '/' and other non-ASCII characters as they are.
/// Ill-formed UTF-8 is written as U+FFFD.
std::string render_json_string(std::string_view text);

/// render_json_string(text) appended to `out`.
void append_rendered_json_string(std::string& out, std::string_view text);

}  // namespace runtime
