#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "events/ui_event.hpp"
#include "orchestrator/registry.hpp"
#include "orchestrator/router.hpp"
#include "orchestrator/shared.hpp"
#include "orchestrator/steering.hpp"
#include "support/sync.hpp"

// The front end's sidebar: agents, context files, routing and activity. Each
// update is the whole sidebar, rebuilt from the registry, the follow-up queue
// and the snapshot of what only the event loop knows.
namespace orchestrator {

struct SidebarSnapshot {
  std::vector<nlohmann::json> files;  // {"action":"added","path":...}, by path
  std::vector<nlohmann::json> plans;
  nlohmann::json routing = nlohmann::json::object();
};

/// {"code":{"model","tier"}, "explore":..., "research":..., "write":...}.
nlohmann::json routing_sidebar_json(const router::ModelRouter& router);

/// The file objects of the context-file set, sorted by path.
std::vector<nlohmann::json> context_file_entries(const std::vector<std::string>& paths);

/// The sidebar event. Pure: agent rows sorted by id bytewise, the primary
/// agent labelled with its queued follow-ups, activity counting the
/// background agents still pending or running.
events::SidebarUpdate build_sidebar_update_event(const registry::AgentRegistry& registry,
                                                 const steering::PrimaryFollowUpState& follow_up,
                                                 const SidebarSnapshot& snapshot);

/// Builds the event under the registry, follow-up and snapshot locks (in
/// that order) and sends it after releasing them, waiting while the channel
/// is full; a closed channel drops it silently. For worker threads only.
void emit_sidebar_update_blocking(const support::Sender<events::UiEvent>& ui_tx,
                                  const Shared<registry::AgentRegistry>& registry,
                                  const Shared<steering::PrimaryFollowUpState>& follow_up,
                                  const Shared<SidebarSnapshot>& sidebar);

}  // namespace orchestrator
