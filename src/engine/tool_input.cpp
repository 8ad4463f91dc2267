#include "engine/tool_input.hpp"

#include <nlohmann/json.hpp>

#include "support/json_parse.hpp"

namespace runtime {

nlohmann::json parse_input(const std::string& text) {
  auto value = support::parse_json_bounded(text);
  if (!value) return nlohmann::json(text);
  return std::move(*value);
}

std::string render_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace runtime
