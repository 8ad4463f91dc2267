#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"
#include "tools/agent_store.hpp"

// The Agent tool: a task handed to a background sub-agent. One call checks
// the input, settles the agent's type, name and model, records it in the
// agent store (a Markdown task file and a JSON manifest named after the agent
// id), starts the sub-agent and answers the manifest at once. The sub-agent's
// own thread appends the result section and rewrites the manifest when it
// ends. The store files are the only record of sub-agents.
namespace tools {

class SubagentSupervisor;

/// A sub-agent type and the only tools it may call.
struct AgentType {
  std::string name;
  std::set<std::string> allowed_tools;
};

/// The type `subagent_type` selects: "general-purpose" when absent or
/// blank; a known token (ASCII letters and digits, lower-cased, a trailing
/// "tool" dropped) gives its built-in type; any other text stays the type,
/// trimmed, with the general-purpose tools.
AgentType agent_type_for(const std::optional<std::string>& subagent_type);

/// ASCII digits and letters lower-cased, everything else "-", runs of "-"
/// folded to one, "-" trimmed from both ends, at most 32 characters. May be
/// empty.
std::string slugify_agent_name(std::string_view text);

/// Runs one Agent call. Answers the launch manifest (status "running") once
/// the sub-agent has been started on a thread of `supervisor`. Fails with
/// "description must not be empty" or "prompt must not be empty" before
/// anything is written; with the text of a failed store write or system
/// prompt; or with "failed to spawn sub-agent: " and the reason when it
/// could not be started (the store then records it as failed). Without a
/// supervisor no sub-agent can start and nothing is written.
runtime::ToolOutcome run_agent(AgentInput input, SubagentSupervisor* supervisor);

}  // namespace tools
