#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/turn_roots.hpp"
#include "engine/tool_outcome.hpp"
#include "exec/tool_records.hpp"

// The Skill tool: the model asks for a skill by name and gets its SKILL.md
// exactly as stored (no placeholder filled, front matter included) with the
// first "description:" line found in it. A hosted turn sees its own
// folder and visible skills, nothing of whoever runs the server.
namespace tools {

struct SkillOutput {
  std::string skill;  // the input's name as received
  std::string path;
  std::optional<std::string> args;
  std::optional<std::string> description;
  std::string prompt;
};

/// The folders searched, in order: the workspace's ".tarvik/skills" and
/// ".tarvik/commands", the configuration home's "skills" and "commands",
/// "$ROREZ_EZID/skills" and "~/.pilcrow/skills"; a folder whose base the
/// roots do not name is left out (a hosted turn's roots name its folder
/// alone).
std::vector<std::filesystem::path> skill_tool_folders(const runtime::TurnRoots& roots);

/// The folders of the roots this thread's turn was built from
/// (`runtime::current_turn_roots`).
std::vector<std::filesystem::path> skill_tool_folders();

/// The SKILL.md of `name` (already trimmed and stripped): the hosted
/// context's visible skill of that name (ASCII case ignored), else the first
/// folder holding `{folder}/{name}/SKILL.md`, else the first of its
/// sub-directories, in listing order, with a SKILL.md and that name in any
/// ASCII case. None when no folder has it.
std::optional<std::filesystem::path> find_skill_file(std::string_view name,
                                                     const std::vector<std::filesystem::path>& folders);

/// The value of the first line that begins with "description:" and has
/// something besides white space after it (trimmed, quotes kept), anywhere
/// in the file; none without one.
std::optional<std::string> skill_description(std::string_view text);

/// Answers SkillOutput as two-space indented JSON. The name is the input
/// trimmed, stripped of leading "/" and then of leading "$". Fails with
/// "skill must not be empty", "unknown skill: {name}" (also for a name
/// holding "/" or "..", which would reach outside the skill folders) or the
/// read error's text.
runtime::ToolOutcome run_skill(SkillInput input);

}  // namespace tools
