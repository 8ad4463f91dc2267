#include "support/json_parse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace support {

namespace {

// Thrown from the parser's callback to stop at the first level too deep,
// without reading the rest of the text.
struct TooDeep {};

std::string too_deep_text(std::size_t max_depth) { return fmt::format("nesting deeper than {} levels", max_depth); }

// Takes every event of the parser and keeps nothing but the depth, so the
// check costs what the parser's own pass costs.
struct DepthCheck {
  using json = nlohmann::json;
  std::size_t max_depth;
  std::size_t depth = 0;
  bool too_deep = false;
  std::string error;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  bool open() {
    if (depth >= max_depth) {
      too_deep = true;
      return false;
    }
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

}  // namespace

tl::expected<void, JsonParseError> check_json_bounded(std::string_view text, std::size_t max_depth) {
  DepthCheck check{max_depth};
  if (nlohmann::json::sax_parse(text, &check)) return {};
  if (check.too_deep) return tl::make_unexpected(JsonParseError{too_deep_text(max_depth)});
  return tl::make_unexpected(JsonParseError{std::move(check.error)});
}

tl::expected<nlohmann::json, JsonParseError> parse_json_bounded(std::string_view text, std::size_t max_depth) {
  // The callback sees each container open with the number of containers
  // already open around it. The parser itself keeps no call stack per
  // level, so only the value it builds needs the bound.
  const nlohmann::json::parser_callback_t bound = [max_depth](int depth, nlohmann::json::parse_event_t event,
                                                              nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text, bound);
  } catch (const TooDeep&) {
    return tl::make_unexpected(JsonParseError{too_deep_text(max_depth)});
  } catch (const nlohmann::json::exception& error) {
    return tl::make_unexpected(JsonParseError{error.what()});
  }
}

}  // namespace support
