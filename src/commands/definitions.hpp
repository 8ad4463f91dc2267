#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "plugins/plugin_error.hpp"
#include "support/files.hpp"

// Named here only; the plugin manager and its summaries pull in the JSON
// library, which most users of these commands never touch.
namespace plugins {
class PluginManager;
struct PluginSummary;
}  // namespace plugins

// The agents, skills, plugins, rules and output-style commands: listings of
// what the workspace and the user define, and scaffolds for new definitions.
namespace commands {

/// Where an agent or skill definition was found; the order is the order of
/// the groups in a listing.
enum class DefinitionSource {
  ProjectPilcrow = 0,
  ProjectArdent,
  ProjectPrimary,
  UserPilcrowHome,
  UserPilcrow,
  UserArdent,
  UserPrimary,
};
std::string_view definition_source_label(DefinitionSource source);

enum class SkillOrigin { UserSkillsDir = 0, SkillsDir, LegacyCommandsDir };

using DefinitionRoot = std::pair<DefinitionSource, std::filesystem::path>;

struct SkillRoot {
  std::filesystem::path path;
  DefinitionSource source;
  SkillOrigin origin;
};

enum class ScaffoldScope { Project, User };

/// Lower-case letters, digits and single "-" (at most 64 characters); none
/// when nothing is left.
std::optional<std::string> normalize_definition_name(std::string_view raw);
/// "code-reviewer" -> "Code Reviewer".
std::string display_name_for(std::string_view name);

/// Appends when `path` is an existing directory not yet listed.
void push_unique_root(std::vector<DefinitionRoot>& roots, DefinitionSource source, const std::filesystem::path& path);
void push_unique_skill_root(std::vector<SkillRoot>& roots, DefinitionSource source, const std::filesystem::path& path,
                            SkillOrigin origin);

/// The double-quoted value of the first line `key = "..."`.
std::optional<std::string> parse_toml_string(std::string_view text, std::string_view key);
/// The front-matter values of `keys` (at most four), one per key.
std::vector<std::optional<std::string>> parse_frontmatter_keys(std::string_view text,
                                                                const std::vector<std::string_view>& keys);
std::pair<std::optional<std::string>, std::optional<std::string>> parse_skill_frontmatter(std::string_view text);

tl::expected<ScaffoldScope, std::string> parse_scaffold_scope_tokens(const std::vector<std::string>& tokens);

std::string render_agents_usage(const std::optional<std::string>& unexpected);
std::string render_skills_usage(const std::optional<std::string>& unexpected);

/// `/agents` and `tarvik agents`: list, help or create.
tl::expected<std::string, support::IoError> handle_agents_slash_command(const std::optional<std::string>& args,
                                                                       const std::filesystem::path& cwd);
/// `/skills` and `tarvik skills`.
tl::expected<std::string, support::IoError> handle_skills_slash_command(const std::optional<std::string>& args,
                                                                       const std::filesystem::path& cwd);

struct PluginsCommandResult {
  std::string message;
  /// The installed or enabled plugins may have changed.
  bool reload_runtime = false;
};

std::string render_plugins_report(const std::vector<plugins::PluginSummary>& summaries);
std::string render_plugin_install_report(std::string_view plugin_id,
                                         const std::optional<plugins::PluginSummary>& summary);
/// The card of `/plugins create`; the status is the listed summary's.
std::string render_plugin_create_report(std::string_view name, std::string_view source, std::string_view plugin_id,
                                        const std::optional<plugins::PluginSummary>& summary, bool created);
tl::expected<plugins::PluginSummary, plugins::PluginError> resolve_plugin_target(const plugins::PluginManager& manager,
                                                                                 std::string_view target);
/// Writes a new plugin skeleton under `root`; false (and nothing written)
/// when its manifest already exists.
tl::expected<bool, support::IoError> scaffold_plugin_source(const std::filesystem::path& root, std::string_view name);

/// `/plugins` (also `/plugin`, `/marketplace`).
tl::expected<PluginsCommandResult, plugins::PluginError> handle_plugins_slash_command(
    const std::optional<std::string>& action, const std::optional<std::string>& target,
    plugins::PluginManager& manager, const std::filesystem::path& cwd);

/// `/rules` of the plain REPL.
std::string handle_rules_slash_command(const std::optional<std::string>& args, const std::filesystem::path& cwd);
/// `/output-style` of the plain REPL.
std::string handle_output_style_slash_command(const std::optional<std::string>& args,
                                              const std::filesystem::path& cwd);

}  // namespace commands
