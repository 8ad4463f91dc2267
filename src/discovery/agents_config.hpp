#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "discovery/skills.hpp"

// Custom agents described in Markdown files: a front matter with the agent's
// name, model and tool lists, then its instructions. Read from the managed,
// user and project `agents` folders on every call.
namespace runtime {

class DefinitionFolder;

struct LoadedExtension;

/// One agent definition.
struct AgentDefinition {
  std::string name;
  std::string description;
  std::optional<std::string> model;
  std::vector<std::string> tools;
  /// As written, not split into tool names.
  std::optional<std::string> allowed_tools;
  std::vector<std::string> mcp_servers;
  std::vector<std::string> deny;
  std::vector<std::string> ask;
  std::vector<std::string> allow;
  std::optional<std::string> effort;
  /// The body after the front matter (trimmed), or the whole file as read.
  std::string prompt;
  std::filesystem::path path;
  /// Loaded, and holding its name in the merge, but not active.
  bool disabled = false;
  bool memory = false;
  DefinitionSource source = DefinitionSource::User;
};

/// An agent file that an extension declares: the name it is known by, the
/// file, the description that replaces the file's own when not blank, and
/// the source that the extension's scope maps to.
struct ExtensionAgentFile {
  std::string name;
  std::filesystem::path path;
  std::optional<std::string> description;
  DefinitionSource source = DefinitionSource::Project;
};

/// Reads one agent file. None when it cannot be read as UTF-8, its front
/// matter never closes, or the path has no final component to name it.
std::optional<AgentDefinition> parse_agent_file(const std::filesystem::path& file, DefinitionSource source);

/// Appends the ".md" agents of `folder` (not recursive) in name order; a
/// folder that cannot be listed adds nothing.
void load_agents_from(const DefinitionFolder& folder, DefinitionSource source, std::vector<AgentDefinition>& into);

/// The agent files `extensions` declare, in order, each resolved against its
/// extension's directory, with the source its scope maps to.
std::vector<ExtensionAgentFile> extension_agent_files(const std::vector<LoadedExtension>& extensions);

/// The agents of the managed, user and project (`cwd/.tarvik/agents`)
/// folders and of the extensions visible from `cwd`: every managed one, then
/// the project ones and then the user ones whose names are not taken yet.
/// Never fails.
std::vector<AgentDefinition> load_agent_definitions(const std::filesystem::path& cwd);

/// As `load_agent_definitions(cwd)`, with the agents of `extension_agents`
/// joining the folder agents before the merge; a file that cannot be read is
/// skipped.
std::vector<AgentDefinition> load_agent_definitions(const std::filesystem::path& cwd,
                                                    const std::vector<ExtensionAgentFile>& extension_agents);

/// As the two above, from the homes `roots` names and its workspace.
std::vector<AgentDefinition> load_agent_definitions(const TurnRoots& roots);
std::vector<AgentDefinition> load_agent_definitions(const TurnRoots& roots,
                                                    const std::vector<ExtensionAgentFile>& extension_agents);

/// The definitions that are not disabled, in order; pointers into
/// `definitions`.
std::vector<const AgentDefinition*> active_agent_definitions(const std::vector<AgentDefinition>& definitions);

}  // namespace runtime
