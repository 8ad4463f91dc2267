#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/skill_definition.hpp"
#include "config/turn_roots.hpp"

// Skills and custom commands: prompt templates kept as Markdown files, a
// SKILL.md in a folder of its own or a single file in a commands folder.
// Nothing is cached; every load reads the folders again.
namespace runtime {

struct LoadedExtension;

/// One line of a definition file's front matter that a reader acts on.
struct FrontMatterEntry {
  std::string_view key;
  /// Trimmed, then stripped of double quotes and then of apostrophes at
  /// both ends.
  std::string_view value;
  /// An "- item" line of the list that `key`, given with an empty value,
  /// opened.
  bool is_item = false;
};

/// The key lines ("key: value") and list items of a front-matter block, in
/// file order; lines without ":" are dropped. A key for which `opens_list`
/// holds, given with an empty value, takes the "- " lines after it as its
/// items until a line that is neither blank nor starts with "-".
std::vector<FrontMatterEntry> front_matter_entries(std::string_view front_matter,
                                                   const std::function<bool(std::string_view)>& opens_list);

/// The whole file as text; none when it is missing, or when it cannot be
/// read or is not UTF-8 (those said as an `[extensions]` skip line).
std::optional<std::string> read_definition_text(const std::filesystem::path& file);

/// The file name without its extension, invalid UTF-8 shown as U+FFFD; none
/// when the path has no final component (such as "/" or "a/..").
std::optional<std::string> definition_file_stem(const std::filesystem::path& file);

enum class SkillRootKind { Commands = 0, Skills = 1 };

/// One folder searched for definitions.
struct SkillDiscoveryRoot {
  std::filesystem::path path;
  SkillRootKind kind = SkillRootKind::Skills;
  DefinitionSource source = DefinitionSource::User;
  /// The workspace a project folder belongs to: its files are read only when
  /// they resolve inside it, even when the folder itself is a link.
  std::optional<std::filesystem::path> workspace = std::nullopt;
};

/// The folders searched for `cwd`, in precedence order: managed, the
/// project's and the user's `.tarvik` folders, then the folders that the
/// Ardent and Pilcrow assistants keep in the project and the home folder.
/// Folders whose base is unknown (no managed home, no user config home, no
/// HOME/USERPROFILE) are left out; existing or not is not checked.
std::vector<SkillDiscoveryRoot> skill_discovery_roots(const std::filesystem::path& cwd);

/// As above, for the homes and the workspace `roots` names: a home it does
/// not name adds no folder.
std::vector<SkillDiscoveryRoot> skill_discovery_roots(const TurnRoots& roots);

/// The definitions visible from `cwd`: the folders' in precedence order,
/// then those of the extensions visible from `cwd`, names unique (first found
/// wins, so an extension never hides a folder definition). Never fails.
std::vector<SkillDefinition> load_skills(const std::filesystem::path& cwd);

/// As above, for what `roots` names.
std::vector<SkillDefinition> load_skills(const TurnRoots& roots);

/// As `load_skills(cwd)`, with `extension_definitions` appended after the
/// folder definitions before names are made unique, so a folder definition
/// hides an extension definition of the same name.
std::vector<SkillDefinition> load_skills(const std::filesystem::path& cwd,
                                         std::vector<SkillDefinition> extension_definitions);

/// Every root in order, keeping the first definition of each name (compared
/// byte for byte). Missing or unreadable roots add nothing.
std::vector<SkillDefinition> load_skills_from_roots(const std::vector<SkillDiscoveryRoot>& roots);

/// The definitions of one folder in listing order, duplicates kept; empty
/// when the folder cannot be listed. Unreadable entries are skipped.
std::vector<SkillDefinition> load_skills_from_root(const SkillDiscoveryRoot& root);

/// The skills, then the commands, that `extension` declares, in manifest
/// order: each file read as a SKILL.md (its folder being the file's) or as a
/// command file under the source the extension's scope maps to, then named
/// after its record and given the record's description when there is one.
/// Files that yield no definition are skipped.
std::vector<SkillDefinition> extension_skill_definitions(const LoadedExtension& extension);

/// Reads a SKILL.md held by `skill_dir`. None when the file cannot be read as
/// UTF-8, its front matter never closes, or `skill_dir` has no last
/// component to take the default name from.
std::optional<SkillDefinition> parse_skill_md(const std::filesystem::path& file, const std::filesystem::path& skill_dir,
                                              DefinitionSource source);

/// Reads a command file (only the name and description keys count). None
/// under the same conditions as `parse_skill_md`, the name coming from the
/// file name.
std::optional<SkillDefinition> parse_command_file(const std::filesystem::path& file, DefinitionSource source);

/// The words of `text` between runs of Unicode white space, no empty ones;
/// quotes have no meaning.
std::vector<std::string_view> split_unicode_words(std::string_view text);

/// None for the empty string, else a copy (not trimmed).
std::optional<std::string> some_nonempty(std::string_view value);

/// The skills command's listing: skills, then commands, each with its source;
/// a help text on writing skills when `skills` is empty.
std::string format_skills_list(const std::vector<SkillDefinition>& skills);

/// Fills a template's placeholders: "$ARGUMENTS" with `arguments` as given,
/// then "$0", "$1", ... in ascending order with the white-space separated
/// words of `arguments` (each step rewriting the previous step's result),
/// then "${TARVIK_SKILL_DIR}" with `skill_dir` when there is one. Missing
/// words and a missing folder leave their placeholders as written, and so
/// does a step that would grow the prompt past 4 MiB.
std::string expand_prompt_template(std::string_view text, std::string_view arguments,
                                   const std::optional<std::filesystem::path>& skill_dir);

/// The skill's prompt with its placeholders filled from `arguments`; an empty
/// prompt gives the empty text.
std::string execute_skill(const SkillDefinition& skill, std::string_view arguments);

}  // namespace runtime
