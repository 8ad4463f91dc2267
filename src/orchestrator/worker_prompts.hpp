#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/permissions.hpp"
#include "engine/scheduler_observer.hpp"
#include "events/action.hpp"
#include "events/records.hpp"
#include "orchestrator/worker_link.hpp"
#include "support/sync.hpp"

// Where a worker waits for the user: permission prompts and AskUser
// questions go to the front end as events, and the answers come back
// through the agent registry on one-shot slots. Every wait is bounded.
namespace orchestrator::worker {

inline constexpr std::string_view kDeniedByUser = "Denied by user";
inline constexpr std::string_view kDialogClosed = "Permission dialog was closed";
inline constexpr std::string_view kPermissionTimedOut = "Permission prompt timed out after 120 seconds";
inline constexpr std::string_view kAnswerDialogClosed = "(dialog closed)";
inline constexpr std::string_view kAnswerTimedOut = "(timed out after 120s)";

/// The mode's name as events carry it: "ReadOnly", "Prompt",
/// "WorkspaceWrite", "DangerFullAccess", "Allow".
std::string_view permission_mode_name(runtime::PermissionMode mode);

/// The choices of an AskUser "options" member: objects with a string
/// "value" (label defaulting to the value) and plain strings; anything else
/// is left out. None when "options" is not an array.
std::vector<events::AskUserOption> read_ask_user_options(const nlohmann::json& input);

/// Waits up to `limit` for the front end's answer: allow, allow with new
/// input, or a denial ("Denied by user", "Permission dialog was closed" when
/// the slot was dropped or the agent cancelled, "Permission prompt timed out
/// after 120 seconds").
runtime::PermissionPromptDecision wait_for_permission(support::OneShotReceiver<events::PermissionDecision>& answer,
                                                      std::chrono::milliseconds limit,
                                                      const support::CancelFlag& cancel);

/// The AskUser tool call: registers the question, sends ask_user_request,
/// waits for the answer (or "(dialog closed)", "(timed out after 120s)"),
/// sends tool_call_end under the id `take_call_id` gives and marks the tool
/// boundary. Returns {"question":...,"response":...}; never fails.
std::string run_ask_user(const nlohmann::json& input, std::chrono::steady_clock::time_point started,
                         const WorkerLink& link, const std::function<std::string()>& take_call_id);

/// Asks the front end through a permission_request event.
class TuiPermissionPrompter : public runtime::PermissionPrompter {
 public:
  explicit TuiPermissionPrompter(WorkerLink link) : link_(std::move(link)) {}
  runtime::PermissionPromptDecision decide(const runtime::PermissionRequest& request) override;

 private:
  WorkerLink link_;
};

/// Reports tool-call state changes as tool_calls_update events: the whole
/// batch when it starts, one row per change after that, nothing at its end.
class ChannelSchedulerObserver : public runtime::SchedulerObserver {
 public:
  ChannelSchedulerObserver(std::string agent_id, support::Sender<events::UiEvent> ui_tx)
      : agent_id_(std::move(agent_id)), ui_tx_(std::move(ui_tx)) {}
  void on_event(runtime::SchedulerEvent event) override;
  static events::ToolCallSnapshot snapshot(const runtime::ToolCallState& state);

 private:
  std::string agent_id_;
  support::Sender<events::UiEvent> ui_tx_;
};

}  // namespace orchestrator::worker
