#pragma once

#include <span>
#include <string_view>
#include <vector>

// ToolSpec owns its schema by value, so the full JSON header is needed here.
#include <nlohmann/json.hpp>

#include "config/permission_mode.hpp"
#include "tools/builtin_tool.hpp"

namespace tools {

/// One built-in tool as the model sees it, with the level a call needs.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  nlohmann::json input_schema;  // JSON Schema of the input object
  runtime::PermissionMode required_permission = runtime::PermissionMode::DangerFullAccess;
};

/// The 24 built-in tools in their fixed order. Cannot fail.
std::span<const BuiltinTool> builtin_tools();

/// The built-in tool called `name`: a catalogue name matched exactly, or
/// `execute_code`, which also names ExecuteCode. Null for any other name.
const BuiltinTool* find_builtin_tool(std::string_view name);

/// A fresh list of the 24 built-in tools in their fixed order. Every call
/// builds new schemas, so a caller may change its copy freely. Cannot fail.
std::vector<ToolSpec> mvp_tool_specs();

}  // namespace tools
