/*
 * Turns skill definitions into slash commands and finds the one a user typed.
 * resolve_custom_command normalizes the name and asks each loader for its commands;
 * SkillCommandLoader reads the definitions afresh, keeps those a user may invoke and converts them
 * with skill_to_command. render_command then fills a command's template with the typed arguments.
 * Nothing is cached between calls.
 */
#include "commands/loader.hpp"

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace commands {

namespace {

// Maps by name, because a cast between the two differently numbered enums could pick the wrong
// source.
CommandSource command_source(runtime::DefinitionSource source) {
  switch (source) {
    case runtime::DefinitionSource::Managed: return CommandSource::Managed;
    case runtime::DefinitionSource::Project: return CommandSource::Project;
    case runtime::DefinitionSource::User: return CommandSource::User;
  }
  return CommandSource::User;
}

bool is_blank(std::string_view text) { return support::trim_unicode(text).empty(); }

}  // namespace

std::string_view command_source_label(CommandSource source) {
  switch (source) {
    case CommandSource::Project: return "project";
    case CommandSource::User: return "user";
    case CommandSource::Managed: return "managed";
  }
  return "user";
}

SlashCommandDef skill_to_command(runtime::SkillDefinition skill) {
  SlashCommandDef command;
  command.template_text = is_blank(skill.prompt)
                              ? fmt::format("Execute the /{} command with arguments: $ARGUMENTS", skill.name)
                              : std::move(skill.prompt);
  command.description =
      is_blank(skill.description)
          ? fmt::format("Run the {} {}", skill.name, skill.kind == runtime::SkillKind::Skill ? "skill" : "command")
          : std::move(skill.description);
  // The fallback texts above read skill.name, so it may be moved out only after both are built.
  command.name = std::move(skill.name);
  command.argument_hint = std::move(skill.argument_hint);
  command.skill_dir = std::move(skill.skill_dir);
  command.source = command_source(skill.source);
  return command;
}

std::string render_command(const SlashCommandDef& command, std::string_view arguments) {
  return runtime::expand_prompt_template(command.template_text, arguments, command.skill_dir);
}

std::vector<SlashCommandDef> SkillCommandLoader::load(const std::filesystem::path& cwd) const {
  std::vector<SlashCommandDef> commands;
  for (auto& skill : runtime::load_skills(cwd)) {
    if (skill.user_invocable) commands.push_back(skill_to_command(std::move(skill)));
  }
  return commands;
}

std::optional<SlashCommandDef> resolve_custom_command(std::string_view name, const std::filesystem::path& cwd) {
  std::string_view key = support::trim_unicode(name);
  while (key.starts_with('/')) key.remove_prefix(1);
  // A bare "/" is empty by now and must not go on to match a command.
  if (key.empty()) return std::nullopt;
  const std::string wanted = support::ascii_lower(key);

  std::vector<std::unique_ptr<CommandLoader>> loaders;
  loaders.push_back(std::make_unique<SkillCommandLoader>());
  for (const auto& loader : loaders) {
    for (auto& command : loader->load(cwd)) {
      // The first match wins, so load order decides between equal names. Moving is fine because
      // the list is a temporary of this loop.
      if (support::ascii_lower(command.name) == wanted) return std::move(command);
    }
  }
  return std::nullopt;
}

}  // namespace commands
