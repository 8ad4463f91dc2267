/*
 * Assembles the front end's sidebar as one event. The routing and context-file helpers produce
 * JSON in the shape the snapshot holds, and the builder joins a snapshot with the live registry
 * and follow-up queue. The emitter gathers those three under their locks, then sends the result
 * with no lock held.
 */
#include "orchestrator/sidebar.hpp"

#include <algorithm>
#include <utility>

#include "orchestrator/labels.hpp"

namespace orchestrator {

nlohmann::json routing_sidebar_json(const router::ModelRouter& router) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto category : router::kCategories) {
    const auto tier = router.table.row(category).tier;
    out[std::string(router::display(category))] = {{"model", router.resolver.model_for(tier)},
                                                   {"tier", std::string(router::display(tier))}};
  }
  return out;
}

std::vector<nlohmann::json> context_file_entries(const std::vector<std::string>& paths) {
  // The caller's list is const, so a copy is sorted, and its strings can then be moved into the
  // entries.
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  std::vector<nlohmann::json> out;
  out.reserve(sorted.size());
  for (auto& path : sorted) out.push_back({{"action", "added"}, {"path", std::move(path)}});
  return out;
}

events::SidebarUpdate build_sidebar_update_event(const registry::AgentRegistry& registry,
                                                 const steering::PrimaryFollowUpState& follow_up,
                                                 const SidebarSnapshot& snapshot) {
  std::vector<const agent::ManagedAgent*> agents;
  for (const auto& [id, agent] : registry.agents()) agents.push_back(&agent);
  // The registry's map has no fixed order, so sorting keeps rows from jumping between updates. The
  // comparison is by text, not number: "agent-10" comes before "agent-2".
  std::sort(agents.begin(), agents.end(), [](const auto* a, const auto* b) { return a->id < b->id; });

  events::SidebarUpdate event;
  std::uint64_t background = 0;
  for (const auto* agent : agents) {
    const bool primary = agent->agent_type == events::AgentType::Primary;
    const std::string summary = primary ? primary_status_label(agent->task, follow_up.queue.size()) : agent->task;
    event.agents.push_back({{"agentId", agent->id},
                            {"agentType", std::string(events::agent_type_word(agent->agent_type))},
                            {"status", std::string(events::agent_status_word(agent->status))},
                            {"taskSummary", summary}});
    if (!primary && (agent->status == events::AgentStatus::Pending || agent->status == events::AgentStatus::Running)) {
      ++background;
    }
  }
  event.files = snapshot.files;
  event.plans = snapshot.plans;
  event.routing = snapshot.routing;
  event.activity = {{"backgroundTasks", background}, {"creditBalance", ""}, {"mcpServers", 0}, {"toolCallCount", 0}};
  return event;
}

void emit_sidebar_update_blocking(const support::Sender<events::UiEvent>& ui_tx,
                                  const Shared<registry::AgentRegistry>& registry,
                                  const Shared<steering::PrimaryFollowUpState>& follow_up,
                                  const Shared<SidebarSnapshot>& sidebar) {
  // Declared outside the block so that the event outlives the locks.
  events::SidebarUpdate event;
  {
    std::lock_guard registry_lock(registry->mu);
    std::lock_guard follow_up_lock(follow_up->mu);
    SidebarSnapshot copy;
    {
      std::lock_guard sidebar_lock(sidebar->mu);
      // Copying lets the snapshot's lock go before the event is built. The other two stay held,
      // because the builder reads the registry and the queue in place and keeps pointers to agents
      // while it runs.
      copy = sidebar->value;
    }
    event = build_sidebar_update_event(registry->value, follow_up->value, copy);
  }
  // The send may wait on a full channel. Waiting with the locks held would stall every other
  // thread that needs the registry or the queue.
  ui_tx.send(std::move(event));
}

}  // namespace orchestrator
