#pragma once

#include <optional>
#include <string>

#include "events/records.hpp"

namespace orchestrator::agent {

/// One agent of the run: the primary agent or a background one.
struct ManagedAgent {
  std::string id;                        // "agent-{n}", n counting from 1
  std::string task;                      // the label shown to the user
  std::optional<std::string> parent_id;  // set only for spawned agents
  events::AgentType agent_type = events::AgentType::General;
  events::AgentStatus status = events::AgentStatus::Pending;
};

}  // namespace orchestrator::agent
