#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A skill or custom command as loaded from its file. It lives with the
// configuration because a hosted turn's execution context carries the
// skills its user may see; the loaders are in discovery/skills.
namespace runtime {

/// Where a skill, command or agent definition was found.
enum class DefinitionSource { Managed = 0, Project = 1, User = 2 };

/// "managed", "project" or "user".
std::string_view definition_source_label(DefinitionSource source);

enum class SkillKind { Skill = 0, Command = 1 };

/// One skill or command definition.
struct SkillDefinition {
  std::string name;
  std::string description;
  std::optional<std::string> argument_hint;
  /// The body after the front matter (trimmed), or the whole file as read.
  std::string prompt;
  std::filesystem::path path;
  /// The folder holding a SKILL.md; none for flat skill files and commands.
  std::optional<std::filesystem::path> skill_dir;
  /// As written, not split into tool names.
  std::optional<std::string> allowed_tools;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  std::vector<std::string> paths;
  std::optional<std::string> shell;
  SkillKind kind = SkillKind::Skill;
  /// Hidden from the model's catalogue.
  bool disable_model_invocation = false;
  /// False for a model-only skill, which is no slash command.
  bool user_invocable = true;
  DefinitionSource source = DefinitionSource::User;
};

}  // namespace runtime
