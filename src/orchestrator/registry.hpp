#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "events/action.hpp"
#include "events/records.hpp"
#include "orchestrator/agent.hpp"
#include "support/sync.hpp"

// The orchestrator's table of agents, of the cancel handles of their tasks,
// and of the questions worker threads are waiting on. It has no lock of its
// own: the orchestrator holds it behind one mutex, and every call is made
// with that mutex held. Answers are sent on one-shot slots, which never
// wait, so resolving a question never blocks while the mutex is held.
namespace orchestrator::registry {

/// What cancels an agent's task; the task watches it.
using TaskHandle = support::CancelFlag;

class AgentRegistry {
 public:
  /// Adds a Pending agent under the next id ("agent-1", "agent-2", ...)
  /// and returns the id.
  std::string create_agent(events::AgentType type, std::string task, std::optional<std::string> parent_id);

  /// The agent, or nullptr when no agent has the id.
  const agent::ManagedAgent* get(std::string_view id) const;

  /// The id of the primary agent; none before the first prompt made one.
  std::optional<std::string> primary_agent_id() const;

  /// Both do nothing for an id the registry does not hold.
  void set_status(std::string_view id, events::AgentStatus status);
  void set_task(std::string_view id, std::string task);

  /// Stores the handle of the agent's task (for any id). A handle stored
  /// before for the same id is dropped without cancelling its task.
  void set_handle(std::string_view id, TaskHandle handle);

  /// Removes the agent's handle and cancels its task; the status is left
  /// alone. Nothing happens when no handle is stored.
  void abort_agent(std::string_view id);

  /// Stores the reply slot of a waiting permission prompt. One stored
  /// before under the same id is dropped, so its waiter sees it closed.
  void register_permission(std::string request_id, support::OneShotSender<events::PermissionDecision> reply);

  /// Sends the decision to the prompt waiting under the id and forgets it.
  /// An unknown id is ignored; a waiter that has gone is reported on stderr.
  void resolve_permission(std::string_view request_id, events::PermissionDecision decision);

  /// As register_permission, for an ask-user question.
  void register_ask_user(std::string request_id, support::OneShotSender<std::string> reply);

  /// As resolve_permission, for an ask-user answer.
  void resolve_ask_user(std::string_view request_id, std::string answer);

  /// Drops every waiting question and every one registered from now on,
  /// so its waiter sees it closed at once: for when no answer can come.
  void close_answers();

  /// Every agent created so far, in no particular order.
  const std::unordered_map<std::string, agent::ManagedAgent>& agents() const { return agents_; }

 private:
  std::unordered_map<std::string, agent::ManagedAgent> agents_;
  std::unordered_map<std::string, support::OneShotSender<events::PermissionDecision>> pending_permissions_;
  std::unordered_map<std::string, support::OneShotSender<std::string>> pending_ask_user_;
  std::unordered_map<std::string, TaskHandle> handles_;
  std::uint64_t next_id_ = 0;
  bool answers_closed_ = false;
};

}  // namespace orchestrator::registry
