#pragma once

#include <string_view>
#include <vector>

// ToolSpec owns its schema by value, so the full JSON header is needed here.
#include <nlohmann/json.hpp>

#include "config/permission_mode.hpp"

namespace tools {

/// One built-in tool as the model sees it, with the level a call needs.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  nlohmann::json input_schema;  // JSON Schema of the input object
  runtime::PermissionMode required_permission = runtime::PermissionMode::DangerFullAccess;
};

/// A fresh list of the 24 built-in tools in their fixed order. Every call
/// builds new schemas, so a caller may change its copy freely. Cannot fail.
std::vector<ToolSpec> mvp_tool_specs();

}  // namespace tools
