#pragma once

#include <string>
#include <vector>

#include "engine/tool_outcome.hpp"

// How a front end runs the tool calls of a turn.
namespace runtime {

/// One call of a group handed to `ToolExecutor::execute_batch_with_ids`.
struct ToolCallRequest {
  std::string id;
  std::string name;
  std::string input;
};

/// The tool runner a front end supplies.
class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  /// Runs one call.
  virtual ToolAnswer execute(const std::string& tool_name, const std::string& input) = 0;
  /// Runs one call knowing the model's tool-use id; by default the id is
  /// ignored.
  virtual ToolAnswer execute_with_id(const std::string& id, const std::string& tool_name,
                                     const std::string& input);
  /// Runs a group of ready calls and answers one result per call, in call
  /// order; by default one after another through `execute`.
  virtual std::vector<ToolAnswer> execute_batch_with_ids(const std::vector<ToolCallRequest>& calls);
  /// Whether every text this executor answers, success or error, has
  /// already been through `mask_tool_output`; the turn then does not mask
  /// it a second time.
  virtual bool masks_secrets() const { return false; }
};

}  // namespace runtime
