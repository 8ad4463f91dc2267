#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/turn_roots.hpp"

// Rules: Markdown files of standing instructions in the managed, user and
// workspace `rules` directories, each either global or scoped to the paths
// its front matter names.
namespace runtime {

class DefinitionFolder;

/// Where a rule or output style was found; also the order of precedence.
enum class RuleSource { Managed, Project, User };

/// "managed", "project" or "user".
std::string_view rule_source_label(RuleSource source);

struct RuleDefinition {
  /// Path below its `rules` directory, without ".md", with forward slashes.
  std::string name;
  /// Path patterns in file order; empty for a global rule.
  std::vector<std::string> paths;
  std::string content;
  std::filesystem::path path;
  RuleSource source = RuleSource::Project;

  /// True when the rule is global or one of its patterns matches all of
  /// `path` (backslashes in both taken as forward slashes).
  bool matches_path(std::string_view path) const;
};

/// The rules of the managed, user and workspace (`<working_dir>/.tarvik/rules`)
/// directories: every managed rule, then the project rules and then the user
/// rules whose names are not taken yet. The workspace's are read beneath
/// `working_dir` (a link out of it is skipped with a diagnostic) and within
/// the bounds of `DefinitionFolder`. Missing or unreadable directories and
/// files (an unreadable one with a "[rules] skipped" line on standard error),
/// and files whose front matter never closes, are left out; never fails.
std::vector<RuleDefinition> load_rules(const std::filesystem::path& working_dir);

/// As `load_rules`, from the managed and user homes `roots` names (none
/// where it names none) and its workspace.
std::vector<RuleDefinition> load_rules(const TurnRoots& roots);

/// Appends the rules in the tree below `folder` to `out`, named by their path
/// in it; folders past depth 5 are not read, and each folder is read once
/// however many links lead to it. Anything unreadable is skipped.
void load_rules_from(const DefinitionFolder& folder, RuleSource source, std::vector<RuleDefinition>& out);

/// Whether a definition file (a skill or a command of the user's own) found
/// under `root` may be read: it must resolve, every link followed, at or
/// below `root`, likewise resolved; else it is skipped with a "[`area`]"
/// line on standard error (a link out, a link loop, a name that can't be
/// followed), or without one when it leads nowhere. A workspace's files are
/// read through `DefinitionFolder` instead, which holds them inside at the
/// moment of use.
bool definition_within_root(const std::filesystem::path& file, const std::filesystem::path& root,
                            std::string_view area);

/// The rules of `rules` that apply to `path`, in list order; pointers into
/// `rules`.
std::vector<const RuleDefinition*> rules_for_path(const std::vector<RuleDefinition>& rules, std::string_view path);

/// The `/rules` listing: a heading with the counts and one line per rule, or
/// a help text on how to write rules when there are none.
std::string format_rules_list(const std::vector<RuleDefinition>& rules);

/// Whether `pattern` matches the whole of `path`, byte by byte: "*" and "?"
/// stop at "/", a leading "**/" skips any number of directories and a final
/// "**" takes any rest. A "**" before anything else acts as "*". Time is
/// bounded by the product of the two lengths.
bool glob_match_recursive(std::string_view pattern, std::string_view path);

/// A definition file split at its front matter.
struct FrontMatterSplit {
  /// The trimmed text between the "---" markers; none without front matter.
  std::optional<std::string_view> front_matter;
  /// The trimmed text after the closing marker, or the whole text untrimmed
  /// when there is no front matter.
  std::string_view body;
};

/// Splits `text` when its trimmed form opens with "---"; none when that front
/// matter is never closed by another "---".
std::optional<FrontMatterSplit> split_front_matter(std::string_view text);

/// `value` without double quotes at either end, then without single quotes.
std::string_view unquote_front_matter_value(std::string_view value);

/// Appends the items of an inline front-matter list ("[a, 'b', c]"): the
/// brackets dropped, the items split at commas, trimmed and unquoted, empty
/// items skipped.
void append_inline_front_matter_list(std::string_view value, std::vector<std::string>& out);


/// Applies the managed > project > user precedence to definitions in load
/// order: every managed one stays (same-named ones included), then each
/// project one and then each user one whose name is not taken yet.
template <typename Definition>
std::vector<Definition> apply_source_precedence(std::vector<Definition> loaded) {
  std::vector<Definition> result;
  std::unordered_set<std::string> taken;
  for (RuleSource source : {RuleSource::Managed, RuleSource::Project, RuleSource::User}) {
    for (auto& definition : loaded) {
      if (definition.source != source) continue;
      if (source != RuleSource::Managed && taken.count(definition.name)) continue;
      taken.insert(definition.name);
      result.push_back(std::move(definition));
    }
  }
  return result;
}

}  // namespace runtime
