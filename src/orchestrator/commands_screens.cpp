// What the agent can draw on: agent definitions, skills, the tool roster,
// and the preferred style of its answers.

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "discovery/definition_folder.hpp"
#include "discovery/skills.hpp"
#include "orchestrator/slash_dispatch.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace orchestrator::slash {
namespace {

namespace fs = std::filesystem;

// Kept in lower case because output_style lowers its argument before searching here. Its usage and
// warning texts spell the list out again, so a new style has to be added in all three places.
constexpr std::array<std::string_view, 4> kStyles{"concise", "detailed", "markdown", "plain"};

// Removes the suffix as often as it occurs at the end: "a.md.md" becomes "a". The suffix must not
// be empty, since all strings end with the empty one and the loop would never finish.
std::string strip_every(std::string name, std::string_view suffix) {
  while (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return name;
}

// Lists the loaded definitions first, then the files in the agents folder whose stem matches no
// loaded name. If the folder can't be opened, only the loaded ones appear.
void agents(AgentOrchestrator& o, const Args&) {
  std::vector<std::string> lines;
  for (const auto& agent : o.agent_definitions) {
    lines.push_back(fmt::format("  {} — {}", agent.name, agent.description));
  }
  // Listed beneath the workspace, as the agents themselves were read.
  if (auto folder = runtime::DefinitionFolder::in_workspace(o.config.cwd, fs::path(".tarvik") / "agents", "agents")) {
    for (const auto& entry : folder->list()) {
      const std::string file = support::utf8_lossy(entry.name);
      // The inner call runs first, so ".md" goes before ".json": "helper.json.md" becomes
      // "helper", but "helper.md.json" becomes "helper.md".
      const std::string stem = strip_every(strip_every(file, ".md"), ".json");
      const bool loaded = std::any_of(o.agent_definitions.begin(), o.agent_definitions.end(),
                                      [&](const auto& agent) { return agent.name == stem; });
      if (!loaded) lines.push_back(fmt::format("  {} (not loaded)", file));
    }
  }
  if (lines.empty()) {
    info(o, "No agents discovered.\n\nCreate agent definitions in .tarvik/agents/ to add custom agents.");
    return;
  }
  std::string joined;
  for (const auto& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // Names and descriptions come from the workspace's files and reach a
  // terminal: no control of theirs does.
  info(o, support::strip_terminal_controls(fmt::format("Discovered Agents ({})\n\n{}", lines.size(), joined)));
}

// Skills are loaded anew on each call, so the list follows the files as they are now.
void skills(AgentOrchestrator& o, const Args&) {
  info(o, runtime::format_skills_list(runtime::load_skills(o.config.cwd)));
}

// Fixed text, not read from a tool registry: the count and the names have to be edited together.
void plugins(AgentOrchestrator& o, const Args&) {
  info(o, "Installed Plugins\n\nBuilt-in Tools (22):\nBash, Read, Write, Edit, Glob, Grep, LS, PowerShell,\n"
          "WebFetch, WebSearch, NotebookEdit, TodoRead, TodoWrite,\nAgent, REPL, KnowledgeQuery, Screenshot, "
          "ImageGen,\nBrowserAction, FileUpload, Summarize, MCPTool\n\nMCP servers provide additional tools. Use /mcp "
          "to manage.");
}

void output_style(AgentOrchestrator& o, const Args& args) {
  if (!args) {
    info(o, "Usage: /output-style <style>\n\nOptions: concise, detailed, markdown, plain");
    return;
  }
  const std::string style = support::unicode_lower(support::trim_unicode(*args));
  if (std::find(kStyles.begin(), kStyles.end(), style) == kStyles.end()) {
    warn(o, fmt::format("Unknown style: {}.\n\nOptions: concise, detailed, markdown, plain", style));
    return;
  }
  // Stored in its trimmed, lowered form, so it is exactly one of the entries in kStyles.
  o.output_style = style;
  info(o, fmt::format("Output style set to: {}.\n\nFuture responses will use this style preference.", style));
}

const CommandRow kRows[] = {
    {{"agents", "a"}, agents},
    {{"skills", "sk"}, skills},
    {{"plugins", "plugin", "marketplace"}, plugins},
    {{"output-style", "style"}, output_style},
};

}  // namespace

std::span<const CommandRow> screen_commands() { return kRows; }

}  // namespace orchestrator::slash
