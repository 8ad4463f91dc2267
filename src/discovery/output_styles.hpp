#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/rules.hpp"

// Output styles: named Markdown files of formatting instructions in the
// managed, user and workspace `output-styles` directories.
namespace runtime {

struct OutputStyleDefinition {
  /// The front matter's `name`, else the file name without its extension.
  std::string name;
  /// The front matter's `description` or `desc`; empty when not given.
  std::string description;
  /// The instructions: the body after the front matter.
  std::string prompt;
  std::filesystem::path path;
  RuleSource source = RuleSource::Project;
};

/// The styles of the managed, user and workspace
/// (`<working_dir>/.tarvik/output-styles`) directories, with the precedence of
/// rules: every managed style, then project and then user styles whose names
/// are not taken yet. The workspace's are read beneath `working_dir` (a link
/// out of it is skipped with a diagnostic). Unreadable directories and files, and files whose front
/// matter never closes, are left out; never fails.
std::vector<OutputStyleDefinition> load_output_styles(const std::filesystem::path& working_dir);

/// As `load_output_styles`, from the homes `roots` names and its workspace.
std::vector<OutputStyleDefinition> load_output_styles(const TurnRoots& roots);

/// Appends the ".md" styles directly inside `folder` (no sub-folders) to
/// `out`; does nothing when it cannot be listed.
void load_styles_from(const DefinitionFolder& folder, RuleSource source, std::vector<OutputStyleDefinition>& out);

/// The first style named exactly `name` (case-sensitive); nullptr when none.
const OutputStyleDefinition* find_output_style(const std::vector<OutputStyleDefinition>& styles,
                                               std::string_view name);

/// The `/output-style` listing: a heading with the count and one line per
/// style, or a help text on how to write styles when there are none.
std::string format_output_styles_list(const std::vector<OutputStyleDefinition>& styles);

}  // namespace runtime
