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

// The Agent tool: a task handed to a background sub-agent. One call checks
// the input, settles the agent's type, name and model, records it in the
// agent store (a Markdown task file and a JSON manifest named after the agent
// id), starts the sub-agent and answers the manifest at once. The sub-agent's
// own thread appends the result section and rewrites the manifest when it
// ends. The store files are the only record of sub-agents.
namespace tools {

class SubagentSupervisor;

/// The manifest of one sub-agent, written as JSON with its keys in this
/// order; the last three are left out when absent.
struct AgentOutput {
  std::string agent_id;
  std::string name;
  std::string description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> model;
  std::string status;  // "running", "completed" or "failed"
  std::filesystem::path output_file;
  std::filesystem::path manifest_file;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;

  bool operator==(const AgentOutput&) const = default;
};

/// What a sub-agent run receives; owned by the run's thread.
struct AgentJob {
  AgentOutput output;  // as written at launch
  std::string prompt;
  std::vector<std::string> system_prompt;
  std::set<std::string> allowed_tools;
};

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

/// The manifest as its file holds it: pretty JSON, two-space indent, no
/// final newline.
std::string agent_manifest_text(const AgentOutput& output);

/// Writes the manifest to its `manifest_file`; fails with the I/O error's
/// text.
tl::expected<void, std::string> write_agent_manifest(const AgentOutput& output);

/// Appends the result section to the task file (which must exist) and then
/// rewrites the manifest with `status`, the completion time and `error`.
/// Fails with the I/O error's text; when the task file can't be read or
/// written, the manifest is left as it was.
tl::expected<void, std::string> persist_agent_terminal_state(const AgentOutput& output, std::string_view status,
                                                             const std::optional<std::string>& result,
                                                             const std::optional<std::string>& error);

/// Where sub-agents are recorded: TARVIK_AGENT_STORE as given when set,
/// else ".tarvik-agents" in the working directory's grandparent (the
/// working directory itself when it has none). Fails with the working
/// directory's read error.
tl::expected<std::filesystem::path, std::string> agent_store_dir();

/// Runs one Agent call. Answers the launch manifest (status "running") once
/// the sub-agent has been started on a thread of `supervisor`. Fails with
/// "description must not be empty" or "prompt must not be empty" before
/// anything is written; with the text of a failed store write or system
/// prompt; or with "failed to spawn sub-agent: " and the reason when it
/// could not be started (the store then records it as failed). Without a
/// supervisor no sub-agent can start and nothing is written.
runtime::ToolOutcome run_agent(AgentInput input, SubagentSupervisor* supervisor);

}  // namespace tools
