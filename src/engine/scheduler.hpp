#pragma once

#include <string>
#include <vector>

#include "engine/hooks.hpp"
#include "engine/permissions.hpp"
#include "engine/scheduler_observer.hpp"
#include "engine/scheduler_state.hpp"
#include "engine/session.hpp"
#include "engine/tool_executor.hpp"
#include "engine/tool_input.hpp"

// Runs the tool calls of one assistant message: permission, PreToolUse hook,
// execution, PostToolUse hook and the tail calls hooks ask for. It never fails
// as a whole: a refused or failing call becomes an error tool result.
namespace runtime {

struct PendingCall {
  std::string id;
  std::string tool_name;
  support::SharedText input;  // the model's input may be megabytes: shared, not copied
  bool is_tail_call = false;
};

struct CompletedCall {
  // The call's last state as the observer saw it, less its output: that is
  // the message's, and only there (a tool result may be megabytes).
  ToolCallState state;
  ConversationMessage message;
};

/// "batch-N" from one process-wide counter starting at 0.
std::string mint_correlation_id();

/// Runs a batch and returns one completed call per call run (tail calls
/// included), in the order they finished their pipeline.
std::vector<CompletedCall> execute_batch(std::string correlation_id, std::vector<PendingCall> calls,
                                         ToolExecutor& executor, const PermissionPolicy& policy,
                                         const HookRunner& hooks, PermissionPrompter* prompter,
                                         SchedulerObserver& observer);

}  // namespace runtime
