#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/skills.hpp"

// Custom slash commands: the user-invocable skills and command files, looked
// up by name when a typed "/name" is none of the built-in commands.
namespace commands {

/// Where a custom command was found; the same places as
/// `runtime::DefinitionSource`, numbered differently.
enum class CommandSource { Project = 0, User = 1, Managed = 2 };

/// "project", "user" or "managed".
std::string_view command_source_label(CommandSource source);

/// One custom slash command.
struct SlashCommandDef {
  /// Without the leading "/".
  std::string name;
  /// Never empty.
  std::string description;
  std::optional<std::string> argument_hint;
  std::string template_text;
  /// What "${TARVIK_SKILL_DIR}" expands to; none leaves it as written.
  std::optional<std::filesystem::path> skill_dir;
  CommandSource source = CommandSource::Project;
};

/// A source of custom commands.
class CommandLoader {
 public:
  virtual ~CommandLoader() = default;
  /// The commands visible from `cwd`, in priority order; never fails.
  virtual std::vector<SlashCommandDef> load(const std::filesystem::path& cwd) const = 0;
};

/// The commands made from the skill and command files (re-read on each call).
class SkillCommandLoader final : public CommandLoader {
 public:
  /// The user-invocable definitions of `runtime::load_skills(cwd)`, converted
  /// in order.
  std::vector<SlashCommandDef> load(const std::filesystem::path& cwd) const override;
};

/// The command for a definition: a blank prompt becomes a template that
/// passes the arguments on, a blank description "Run the <name> skill"
/// (or "command"); flags, model and tools are dropped.
SlashCommandDef skill_to_command(runtime::SkillDefinition skill);

/// The command's template with its placeholders filled from `arguments`
/// (see `runtime::expand_prompt_template`).
std::string render_command(const SlashCommandDef& command, std::string_view arguments);

/// The first command visible from `cwd` whose name equals `name` (trimmed,
/// leading "/" removed) ignoring ASCII case; none for an empty name or when
/// nothing matches.
std::optional<SlashCommandDef> resolve_custom_command(std::string_view name, const std::filesystem::path& cwd);

}  // namespace commands
