#include "support/json_parse.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace support {

namespace {

// Thrown from the parser's callback to stop at the first level too deep,
// without reading the rest of the text.
struct TooDeep {};

}  // namespace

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
    return tl::make_unexpected(JsonParseError{fmt::format("nesting deeper than {} levels", max_depth)});
  } catch (const nlohmann::json::exception& error) {
    return tl::make_unexpected(JsonParseError{error.what()});
  }
}

}  // namespace support
