#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/permission_mode.hpp"
#include "engine/tool_outcome.hpp"

namespace tools {

struct ExecuteCodeSandboxOverrides;

/// Runs one built-in tool with its input object, which it is given: a tool
/// that reads it into a record of its own lets the document go before it
/// works (the input may be a whole file to write). Only ExecuteCode reads
/// `overrides`, which may be null.
using ToolRunner = runtime::ToolOutcome (*)(nlohmann::json input, const ExecuteCodeSandboxOverrides* overrides);

/// One built-in tool: what the model is told about it and what runs a call,
/// in one row so that no catalogue tool can lack a runner.
struct BuiltinTool {
  std::string_view name;
  std::string_view description;
  nlohmann::json (*input_schema)();  // builds a fresh JSON Schema on each call
  runtime::PermissionMode required_permission;
  ToolRunner run;
};

}  // namespace tools
