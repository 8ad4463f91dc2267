#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// The agent store: one Markdown task file and one JSON manifest per
// sub-agent, named after its id. The launch writes both; the sub-agent's own
// thread appends the result section and rewrites the manifest once, when it
// ends. Nothing else records sub-agents.
namespace tools {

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

/// The same from given facts: `configured` as given when set, else
/// ".tarvik-agents" in `cwd`'s grandparent (`cwd` itself when it has none).
std::filesystem::path agent_store_dir_for(const std::optional<std::filesystem::path>& configured,
                                          const std::filesystem::path& cwd);

}  // namespace tools
