/*
 * Fallbacks that run calls by name and input through `execute`, without their ids.
 */
#include "engine/tool_executor.hpp"

namespace runtime {

ToolAnswer ToolExecutor::execute_with_id(const std::string& /*id*/, const std::string& tool_name,
                                         const std::string& input) {
  return execute(tool_name, input);
}

std::vector<ToolAnswer> ToolExecutor::execute_batch_with_ids(const std::vector<ToolCallRequest>& calls) {
  std::vector<ToolAnswer> results;
  results.reserve(calls.size());
  // A failed call's error is stored like any answer, so results[i] belongs to calls[i].
  for (const auto& call : calls) results.push_back(execute(call.name, call.input));
  return results;
}

}  // namespace runtime
