#pragma once

#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "engine/hooks.hpp"
#include "engine/permissions.hpp"
#include "engine/scheduler_observer.hpp"
#include "engine/session.hpp"
#include "engine/smart_layer.hpp"
#include "engine/tool_executor.hpp"
#include "engine/usage.hpp"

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

/// A failed turn; shown as its message.
struct RuntimeError {
  std::string message;
};

/// The model client a front end supplies.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  /// The events of one whole reply, in order; a well-formed reply ends with
  /// MessageStop. An error ends the turn at once.
  virtual tl::expected<std::vector<AssistantEvent>, RuntimeError> stream(const ApiRequest& request) = 0;
};

struct RuntimeFeatureConfig;

/// Token usage of a whole session.
struct UsageTracker {
  TokenUsage latest_turn;
  TokenUsage cumulative;
  std::uint32_t turns = 0;

  /// Totals as stored in `session`: every message with usage counts.
  static UsageTracker from_session(const Session& session);
  void record(const TokenUsage& usage);
};

/// The result of a successful turn.
struct TurnSummary {
  std::vector<ConversationMessage> assistant_messages;
  std::vector<ConversationMessage> tool_results;
  std::uint64_t iterations = 0;
  TokenUsage usage;  // the whole session's total after the turn
  TurnMetadata metadata;
};

/// The assistant message folded from one reply's events, and the reply's
/// usage; fails when the stream has no MessageStop.
tl::expected<std::pair<ConversationMessage, std::optional<TokenUsage>>, RuntimeError> build_assistant_message(
    const std::vector<AssistantEvent>& events);

/// The message's text blocks, one line break between them.
std::string extract_assistant_text(const ConversationMessage& message);

/// The turn engine every front end shares. It owns the session and runs one
/// user turn at a time: model request, tool batch, results fed back, until
/// the model answers without asking for a tool.
class ConversationRuntime {
 public:
  /// Hooks come from `features`; the middleware chain is discovered for the
  /// current working directory.
  ConversationRuntime(Session session, ApiClient& api_client, ToolExecutor& tool_executor,
                      PermissionPolicy permission_policy, std::vector<std::string> system_prompt,
                      const RuntimeFeatureConfig& features);
  /// Without features: no hook command ever runs.
  ConversationRuntime(Session session, ApiClient& api_client, ToolExecutor& tool_executor,
                      PermissionPolicy permission_policy, std::vector<std::string> system_prompt);
  /// Everything given explicitly (tests, custom front ends).
  ConversationRuntime(Session session, ApiClient& api_client, ToolExecutor& tool_executor,
                      PermissionPolicy permission_policy, std::vector<std::string> system_prompt,
                      HookRunner hooks, TurnMiddlewareChain middleware);

  ConversationRuntime& with_max_iterations(std::uint64_t max) {
    max_iterations_ = max;
    return *this;
  }
  ConversationRuntime& with_observer(std::unique_ptr<SchedulerObserver> observer) {
    observer_ = std::move(observer);
    return *this;
  }

  const Session& session() const { return session_; }
  const UsageTracker& usage() const { return usage_; }
  Session into_session() && { return std::move(session_); }

  /// Appends the user's text and runs the turn loop.
  tl::expected<TurnSummary, RuntimeError> run_turn(const std::string& user_text, PermissionPrompter* prompter);
  /// Runs the turn loop over the session as it stands.
  tl::expected<TurnSummary, RuntimeError> continue_turn(PermissionPrompter* prompter);

 private:
  Session session_;
  ApiClient& api_client_;
  ToolExecutor& tool_executor_;
  PermissionPolicy permission_policy_;
  std::vector<std::string> system_prompt_;
  HookRunner hook_runner_;
  TurnMiddlewareChain middleware_;
  std::unique_ptr<SchedulerObserver> observer_;
  std::uint64_t max_iterations_ = UINT64_MAX;
  UsageTracker usage_;
};

}  // namespace runtime
