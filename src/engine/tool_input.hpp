#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

// A tool call's input as the scheduler and the hooks see it: the model's
// JSON text read into a value, and a value written back as compact text.
namespace runtime {

/// The text parsed as one JSON document; anything else, including JSON nested
/// deeper than the bound on outside JSON, becomes a JSON string holding the
/// text unchanged.
nlohmann::json parse_input(const std::string& text);

/// Compact JSON with object members in byte order of their keys.
std::string render_compact(const nlohmann::json& value);

}  // namespace runtime
