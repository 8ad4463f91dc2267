/*
 * Keeps agents, the cancel handles of their tasks and the reply slots of open questions in maps
 * keyed by string id. An agent is entered first and then read or changed through its id. A
 * question goes through register and then resolve, which takes the slot out of its map before
 * answering on it. Closing answers ends both kinds of question for good, while agents and handles
 * stay usable.
 */
#include "orchestrator/registry.hpp"

#include <cstdio>

namespace orchestrator::registry {

namespace {

template <class Map>
auto find(Map& map, std::string_view id) {
  // The maps are keyed by plain std::string, so the view has to become a string before it can be
  // looked up.
  return map.find(std::string(id));
}

template <class Map, class T>
void resolve(Map& pending, std::string_view request_id, T value, const char* dropped_line) {
  auto it = find(pending, request_id);
  if (it == pending.end()) return;
  // The slot is moved out first because the erase destroys the map's element. With the entry gone,
  // a second answer under the same id finds nothing and returns quietly.
  auto reply = std::move(it->second);
  pending.erase(it);
  if (!reply.send(std::move(value))) std::fputs(dropped_line, stderr);
}

}  // namespace

std::string AgentRegistry::create_agent(events::AgentType type, std::string task,
                                        std::optional<std::string> parent_id) {
  // Counting before use makes the first id "agent-1". The counter is never set back, so a removed
  // or finished task does not free its number.
  ++next_id_;
  std::string id = "agent-" + std::to_string(next_id_);
  agents_.insert_or_assign(id, agent::ManagedAgent{id, std::move(task), std::move(parent_id), type,
                                                   events::AgentStatus::Pending});
  return id;
}

const agent::ManagedAgent* AgentRegistry::get(std::string_view id) const {
  auto it = find(agents_, id);
  return it == agents_.end() ? nullptr : &it->second;
}

std::optional<std::string> AgentRegistry::primary_agent_id() const {
  for (const auto& [id, agent] : agents_) {
    if (agent.agent_type == events::AgentType::Primary) return id;
  }
  return std::nullopt;
}

void AgentRegistry::set_status(std::string_view id, events::AgentStatus status) {
  auto it = find(agents_, id);
  if (it != agents_.end()) it->second.status = status;
}

void AgentRegistry::set_task(std::string_view id, std::string task) {
  auto it = find(agents_, id);
  if (it != agents_.end()) it->second.task = std::move(task);
}

void AgentRegistry::set_handle(std::string_view id, TaskHandle handle) {
  handles_.insert_or_assign(std::string(id), std::move(handle));
}

void AgentRegistry::abort_agent(std::string_view id) {
  auto it = find(handles_, id);
  if (it == handles_.end()) return;
  auto handle = std::move(it->second);
  handles_.erase(it);
  handle.cancel();
}

void AgentRegistry::register_permission(std::string request_id,
                                        support::OneShotSender<events::PermissionDecision> reply) {
  if (answers_closed_) return;  // dropping the slot closes it
  pending_permissions_.insert_or_assign(std::move(request_id), std::move(reply));
}

void AgentRegistry::resolve_permission(std::string_view request_id, events::PermissionDecision decision) {
  resolve(pending_permissions_, request_id, std::move(decision),
          "[registry] Permission response dropped — worker thread may have been cancelled\n");
}

void AgentRegistry::register_ask_user(std::string request_id, support::OneShotSender<std::string> reply) {
  if (answers_closed_) return;
  pending_ask_user_.insert_or_assign(std::move(request_id), std::move(reply));
}

void AgentRegistry::resolve_ask_user(std::string_view request_id, std::string answer) {
  resolve(pending_ask_user_, request_id, std::move(answer),
          "[registry] AskUser response dropped — worker thread may have been cancelled\n");
}

void AgentRegistry::close_answers() {
  // Nothing resets this flag. Clearing the maps alone would let a question registered later sit
  // there with its waiter still waiting.
  answers_closed_ = true;
  pending_permissions_.clear();
  pending_ask_user_.clear();
}

}  // namespace orchestrator::registry
