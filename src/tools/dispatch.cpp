/*
 * Looks the name up in the tool catalogue and moves the input into that entry's runner along with
 * the overrides pointer; an unknown name returns before anything runs.
 */
#include "tools/dispatch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/catalogue.hpp"

namespace tools {

runtime::ToolOutcome execute_tool_with_execute_code_overrides(std::string_view name, nlohmann::json input,
                                                              const ExecuteCodeSandboxOverrides* overrides) {
  const BuiltinTool* tool = find_builtin_tool(name);
  if (!tool) return tl::make_unexpected(runtime::ToolError{fmt::format("unsupported tool: {}", name)});
  return tool->run(std::move(input), overrides);
}

}  // namespace tools
