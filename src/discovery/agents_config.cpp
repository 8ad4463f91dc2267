/*
 * Turns Markdown definition files into agent records and merges those from several sources into
 * one list. Each text goes through parse_agent_text, which names the agent after its file and then
 * lets the front matter overwrite that through apply_key. The load_agent_definitions overloads all
 * end in the one taking roots and extension files, which collects from folders first and declared
 * files after, then merges by source. Disabled agents survive the merge and are dropped only by
 * active_agent_definitions.
 */
#include "discovery/agents_config.hpp"

#include <system_error>
#include <unordered_set>

#include "config/config_paths.hpp"
#include "discovery/definition_folder.hpp"
#include "discovery/extensions.hpp"
#include "discovery/rules.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

// Only the list form fills these; a value on the key's own line is not read.
std::vector<std::string>* list_field(AgentDefinition& agent, std::string_view key) {
  if (key == "tools") return &agent.tools;
  if (key == "mcpServers" || key == "mcp-servers") return &agent.mcp_servers;
  if (key == "deny") return &agent.deny;
  if (key == "ask") return &agent.ask;
  if (key == "allow") return &agent.allow;
  return nullptr;
}

void apply_key(const FrontMatterEntry& entry, AgentDefinition& agent) {
  const std::string_view key = entry.key;
  const std::string_view value = entry.value;
  if (auto* list = list_field(agent, key)) {
    if (entry.is_item) {
      // Items append, so a list key given twice adds to the same vector, while a repeated
      // single-value key keeps its last value.
      if (!value.empty()) list->emplace_back(value);
    } else if (key == "tools") {
      // Of the list keys, only tools also takes words from its own line; for the others such a
      // value is dropped.
      for (std::string_view word : split_unicode_words(value)) list->emplace_back(word);
    }
  } else if (key == "name") {
    agent.name = std::string(value);
  } else if (key == "description" || key == "desc") {
    agent.description = std::string(value);
  } else if (key == "model") {
    agent.model = some_nonempty(value);
  } else if (key == "effort") {
    agent.effort = some_nonempty(value);
  } else if (key == "allowed-tools" || key == "allowedTools") {
    agent.allowed_tools = some_nonempty(value);
  } else if (key == "disabled") {
    // Only the exact text "true" switches this on; "True" or "yes" leaves the agent enabled.
    agent.disabled = value == "true";
  } else if (key == "memory") {
    agent.memory = value == "true";
  }
}

// Must name the same keys as list_field: this one tells front_matter_entries which keys hold
// lists, that one picks the vector an item lands in.
bool is_list_key(std::string_view key) {
  return key == "tools" || key == "mcpServers" || key == "mcp-servers" || key == "deny" || key == "ask" ||
         key == "allow";
}


}  // namespace

namespace {

std::optional<AgentDefinition> parse_agent_text(const std::optional<std::string>& text, const fs::path& file,
                                                DefinitionSource source) {
  auto name = definition_file_stem(file);
  if (!name || !text) return std::nullopt;
  const auto split = split_front_matter(*text);
  if (!split) return std::nullopt;

  AgentDefinition agent;
  // Set before the front matter is applied, so a name entry there replaces the file's stem.
  agent.name = std::move(*name);
  agent.prompt = std::string(split->body);
  agent.path = file;
  agent.source = source;
  if (split->front_matter) {
    for (const auto& entry : front_matter_entries(*split->front_matter, is_list_key)) apply_key(entry, agent);
  }
  return agent;
}

}  // namespace

std::optional<AgentDefinition> parse_agent_file(const fs::path& file, DefinitionSource source) {
  return parse_agent_text(read_definition_text(file), file, source);
}

void load_agents_from(const DefinitionFolder& folder, DefinitionSource source, std::vector<AgentDefinition>& into) {
  for (const auto& entry : folder.list()) {
    // A folder named as a definition is read too, and the read says why
    // it is skipped.
    if (fs::path(entry.name).extension() != ".md") continue;
    // Reading through the folder object keeps a workspace's limits in force. At 256 KiB a file and
    // 2 MiB a folder, eight full-size files use up the allowance and later names are skipped.
    if (auto agent = parse_agent_text(folder.read_text(entry.name), folder.path() / entry.name, source)) {
      into.push_back(std::move(*agent));
    }
  }
}

std::vector<ExtensionAgentFile> extension_agent_files(const std::vector<LoadedExtension>& extensions) {
  std::vector<ExtensionAgentFile> files;
  for (const auto& extension : extensions) {
    for (const auto& record : extension.manifest.agents) {
      files.push_back(ExtensionAgentFile{record.name, resolve_path(extension.root, record.path), record.description,
                                         definition_source(extension.scope)});
    }
  }
  return files;
}

std::vector<AgentDefinition> load_agent_definitions(const fs::path& cwd) {
  return load_agent_definitions(users_roots(cwd));
}

std::vector<AgentDefinition> load_agent_definitions(const TurnRoots& roots) {
  return load_agent_definitions(roots, extension_agent_files(load_extensions(roots)));
}

std::vector<AgentDefinition> load_agent_definitions(const fs::path& cwd,
                                                    const std::vector<ExtensionAgentFile>& extension_agents) {
  return load_agent_definitions(users_roots(cwd), extension_agents);
}

std::vector<AgentDefinition> load_agent_definitions(const TurnRoots& roots,
                                                    const std::vector<ExtensionAgentFile>& extension_agents) {
  const fs::path& cwd = roots.workspace;
  std::vector<AgentDefinition> collected;
  if (const auto& managed = roots.managed_home) {
    if (auto folder = DefinitionFolder::anywhere(*managed / "agents", "agents")) {
      load_agents_from(*folder, DefinitionSource::Managed, collected);
    }
  }
  if (const auto& user = roots.config_home) {
    if (auto folder = DefinitionFolder::anywhere(*user / "agents", "agents")) {
      load_agents_from(*folder, DefinitionSource::User, collected);
    }
  }
  // A workspace's agents come with its repository: one that links out of it
  // (to a key, to the user's configuration) is not read into a prompt.
  if (auto folder = DefinitionFolder::in_workspace(cwd, fs::path(".tarvik") / "agents", "agents")) {
    load_agents_from(*folder, DefinitionSource::Project, collected);
  }

  for (const auto& declared : extension_agents) {
    // A project extension's file comes with the repository, so it is read beneath the workspace.
    // Each call opens its own folder object, so these files don't share one byte count.
    auto agent = declared.source == DefinitionSource::Project
                     ? parse_agent_text(read_workspace_text(cwd, declared.path, "extensions"), declared.path,
                                        declared.source)
                     : parse_agent_file(declared.path, declared.source);
    if (!agent) continue;
    // The declared name beats both stem and front matter, and must be in place before the merge,
    // which compares names.
    agent->name = declared.name;
    if (declared.description && !support::trim_unicode(*declared.description).empty()) {
      agent->description = *declared.description;
    }
    collected.push_back(std::move(*agent));
  }

  // Precedence goes by source, not by the order the folders were read in.
  std::vector<AgentDefinition> merged;
  std::unordered_set<std::string> taken;
  for (auto source : {DefinitionSource::Managed, DefinitionSource::Project, DefinitionSource::User}) {
    for (auto& agent : collected) {
      if (agent.source != source) continue;
      // The insert runs first, so managed names are recorded even though managed duplicates are
      // all kept. Managed a, a, project a, b and user b, c merge to a, a, b, c. Within the project
      // or user source the first collected wins, so a folder's agent beats an extension's, and a
      // disabled agent still blocks its name.
      if (!taken.insert(agent.name).second && source != DefinitionSource::Managed) continue;
      merged.push_back(std::move(agent));
    }
  }
  return merged;
}

// The pointers hold only while the caller keeps the vector alive and doesn't resize it, so a
// temporary must not be passed.
std::vector<const AgentDefinition*> active_agent_definitions(const std::vector<AgentDefinition>& definitions) {
  std::vector<const AgentDefinition*> active;
  for (const auto& agent : definitions) {
    if (!agent.disabled) active.push_back(&agent);
  }
  return active;
}

}  // namespace runtime
