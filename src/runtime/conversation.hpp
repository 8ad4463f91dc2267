#pragma once

#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/session.hpp"
#include "runtime/usage.hpp"

// The seam between the shared turn engine and each front end: how the model
// is reached (ApiClient) and how one tool call runs (ToolExecutor).
namespace runtime {

/// One model request: the system prompt sections and a copy of the session.
struct ApiRequest {
  std::vector<std::string> system_prompt;
  std::vector<ConversationMessage> messages;
};

struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ToolUseEvent {
  std::string id;
  std::string name;
  std::string input;  // JSON text of the arguments
  friend bool operator==(const ToolUseEvent&, const ToolUseEvent&) = default;
};
struct UsageEvent {
  TokenUsage usage;
  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};
struct MessageStop {
  friend bool operator==(const MessageStop&, const MessageStop&) = default;
};

/// One event of a streamed model reply as the turn engine consumes it.
using AssistantEvent = std::variant<TextDelta, ToolUseEvent, UsageEvent, MessageStop>;

/// A failed tool call; the scheduler turns it into an error tool result.
struct ToolError {
  std::string message;
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

/// A failed turn; shown as its message.
struct RuntimeError {
  std::string message;
};

using ToolOutcome = tl::expected<std::string, ToolError>;

/// The model client a front end supplies.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  /// The events of one whole reply, in order; a well-formed reply ends with
  /// MessageStop. An error ends the turn at once.
  virtual tl::expected<std::vector<AssistantEvent>, RuntimeError> stream(const ApiRequest& request) = 0;
};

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
  virtual ToolOutcome execute(const std::string& tool_name, const std::string& input) = 0;
  /// Runs one call knowing the model's tool-use id; by default the id is
  /// ignored.
  virtual ToolOutcome execute_with_id(const std::string& id, const std::string& tool_name,
                                      const std::string& input);
  /// Runs a group of ready calls and answers one result per call, in call
  /// order; by default one after another through `execute`.
  virtual std::vector<ToolOutcome> execute_batch_with_ids(const std::vector<ToolCallRequest>& calls);
};

}  // namespace runtime
