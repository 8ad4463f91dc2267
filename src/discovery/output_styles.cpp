/*
 * Turns Markdown files from the managed, user and workspace folders into named prompt definitions
 * and renders them as a terminal listing. Each folder is listed, its ".md" entries pass through
 * the same front-matter splitting that the rules use, and the results collect in one vector. That
 * vector goes through apply_source_precedence, which settles the final order and drops
 * lower-ranked duplicates. Lookup and listing then work on the finished vector, and nothing is
 * kept between calls.
 */
#include "discovery/output_styles.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "discovery/definition_folder.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

void read_style_file(const DefinitionFolder& folder, const fs::path& rel, RuleSource source,
                     std::vector<OutputStyleDefinition>& out) {
  const fs::path file = folder.path() / rel;
  auto text = folder.read_text(rel);
  if (!text) return;
  auto split = split_front_matter(*text);
  if (!split) return;

  OutputStyleDefinition style;
  // Set before the front matter is read, so a file without a `name` line keeps its stem:
  // "concise.md" becomes "concise". A later `name` line replaces it.
  style.name = support::utf8_lossy(file.stem().string());
  if (split->front_matter) {
    for (std::string_view raw : support::split_lines(*split->front_matter)) {
      const std::string_view line = support::trim_unicode(raw);
      // Only the first colon separates, so "description: Note: be brief" gives the value "Note: be
      // brief".
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = support::trim_unicode(line.substr(0, colon));
      const std::string_view value = unquote_front_matter_value(support::trim_unicode(line.substr(colon + 1)));
      if (key == "name") style.name = std::string(value);
      else if (key == "desc" || key == "description") style.description = std::string(value);
    }
  }
  // Copied because the body is a view into `text`, which ends with this function.
  style.prompt = std::string(split->body);
  style.path = file;
  style.source = source;
  out.push_back(std::move(style));
}

}  // namespace

void load_styles_from(const DefinitionFolder& folder, RuleSource source, std::vector<OutputStyleDefinition>& out) {
  for (const auto& entry : folder.list()) {
    // A folder named as a definition is read too, and the read says why
    // it is skipped.
    if (fs::path(entry.name).extension() != ".md") continue;
    read_style_file(folder, entry.name, source, out);
  }
}

std::vector<OutputStyleDefinition> load_output_styles(const fs::path& working_dir) {
  return load_output_styles(users_roots(working_dir));
}

std::vector<OutputStyleDefinition> load_output_styles(const TurnRoots& roots) {
  const fs::path& working_dir = roots.workspace;
  std::vector<OutputStyleDefinition> loaded;
  // Only the workspace's styles are held inside it: the user's may link anywhere.
  if (const auto& managed = roots.managed_home) {
    if (auto folder = DefinitionFolder::anywhere(*managed / "output-styles", "output-styles")) {
      load_styles_from(*folder, RuleSource::Managed, loaded);
    }
  }
  if (const auto& user = roots.config_home) {
    if (auto folder = DefinitionFolder::anywhere(*user / "output-styles", "output-styles")) {
      load_styles_from(*folder, RuleSource::User, loaded);
    }
  }
  if (auto folder = DefinitionFolder::in_workspace(working_dir, fs::path(".tarvik") / "output-styles", "output-styles")) {
    load_styles_from(*folder, RuleSource::Project, loaded);
  }
  // The folders were read managed, user, project, but the result runs managed, project, user. With
  // "concise" in both the project and the user folder, the project's stays.
  return apply_source_precedence(std::move(loaded));
}

const OutputStyleDefinition* find_output_style(const std::vector<OutputStyleDefinition>& styles,
                                               std::string_view name) {
  for (const auto& style : styles) {
    // Points into `styles`, so it dangles once that vector is changed or destroyed.
    if (style.name == name) return &style;
  }
  return nullptr;
}

std::string format_output_styles_list(const std::vector<OutputStyleDefinition>& styles) {
  if (styles.empty()) {
    return "No output styles found.\n"
           "\n"
           "Create output styles by adding .md files to:\n"
           ".tarvik/output-styles/  (project-level)\n"
           "~/.tarvik/output-styles/ (user-level)\n"
           "\n"
           "Format:\n"
           "---\n"
           "name: concise\n"
           "description: Short, direct responses\n"
           "---\n"
           "Your formatting instructions here.";
  }
  std::string out = fmt::format("Output Styles ({}):\n\n", styles.size());
  for (const auto& style : styles) {
    // Both arms are made views on purpose: mixing the literal with the std::string would build a
    // temporary string and leave the view dangling.
    const std::string_view description =
        style.description.empty() ? std::string_view("(no description)") : std::string_view(style.description);
    // Names and descriptions are file content, so terminal controls are stripped from the finished
    // line.
    out += support::strip_terminal_controls(
        fmt::format("  {} — {} [{}]\n", style.name, description, rule_source_label(style.source)));
  }
  return out;
}

}  // namespace runtime
