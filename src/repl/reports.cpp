/*
 * Builds the status, config and memory reports as plain text, loading the configuration or the
 * project's instruction files on each call and keeping nothing between calls. The status report
 * takes two steps: status_context gathers the workspace facts, and format_status_report lays them
 * out with usage figures the caller supplies. Git's answer goes through branch_from_porcelain,
 * which parses the headers, and then status_branch, which words the result. Loading errors come
 * back as a CommandError, whereas git trouble becomes text inside the report.
 */
#include "repl/reports.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "engine/prompt.hpp"
#include "support/strings.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

CommandError config_error(const runtime::ConfigError& error) { return CommandError{error.message}; }

std::string source_label(runtime::ConfigSource source) {
  return support::ascii_lower(runtime::config_source_name(source));
}

// The first line as a line reader gives it: without "\n" or "\r\n".
std::string_view first_line(std::string_view text) {
  // Without a line break find gives npos, and substr then takes the whole text. "a\r\nb" is cut to
  // "a\r" and then to "a".
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::size_t line_count(std::string_view text) {
  // Must come first, since back() below needs at least one character.
  if (text.empty()) return 0;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // A last line without a line break still counts: "a\nb" has one break and gives 2, and "a\nb\n"
  // has two and also gives 2.
  return text.back() == '\n' ? lines : lines + 1;
}

// The branch as the report shows it, read from what git writes the same in
// every language: "<name>", "<name> (no commits yet)", "HEAD" when
// detached; a branch git could not read (its file empty or garbled) is
// named as HEAD names it and said to be broken. A branch may itself be
// named "(detached)" or "(unknown)", so where git writes either, the
// branch HEAD names (`head`, asked beside the status) decides. None where
// git did not answer. `status` is git's porcelain status with the branch
// headers.
std::optional<std::string> status_branch(std::string_view status, const std::optional<std::string>& head) {
  const auto branch = branch_from_porcelain(status);
  if (!branch) return std::nullopt;
  // Adds the no-commits note to whichever name is finally chosen, so a branch known only through
  // HEAD gets it too.
  const auto named = [&](const std::string& name) {
    return branch->initial ? fmt::format("{} (no commits yet)", name) : name;
  };
  if (branch->state == StatusBranch::State::Named) return named(branch->name);
  // A missing head and an empty one are treated alike from here on: HEAD names no branch.
  const std::string name = head.value_or("");
  // If HEAD does name a branch, the repository is not detached and the branch is really called
  // "(detached)", so its name is shown like any other.
  if (branch->state == StatusBranch::State::Detached) return name.empty() ? "HEAD" : named(name);
  // Equal names mean a real branch called "(unknown)". Otherwise git could not read it: head
  // "main" gives "main (broken: git reads no commit from it)", and no head gives the text without
  // a name. An empty name cannot match here, because branch_from_porcelain skips empty names.
  if (name == branch->name) return named(name);
  return name.empty() ? "broken: git reads no branch from HEAD"
                      : fmt::format("{} (broken: git reads no commit from it)", name);
}

}  // namespace

std::uint64_t usage_total(const runtime::TokenUsage& usage) {
  // Widening the first operand makes the whole left-to-right sum 64-bit. Converting only the
  // result would be too late for narrower counts: 4,000,000,000 + 1,000,000,000 in 32 bits is
  // already 705,032,704.
  return std::uint64_t{usage.input_tokens} + usage.output_tokens + usage.cache_creation_input_tokens +
         usage.cache_read_input_tokens;
}

std::optional<StatusBranch> branch_from_porcelain(std::string_view status) {
  std::optional<StatusBranch> branch;
  // Kept apart from the branch because git writes the oid header before the head header, when
  // there is no branch to mark yet. It is copied over after the loop.
  bool initial = false;
  for (std::string_view line : support::split_lines(status)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The headers come first, each "# "; the entries after them.
    if (!line.starts_with("# ")) break;
    if (line == "# branch.oid (initial)") initial = true;
    if (!line.starts_with("# branch.head ")) continue;
    const std::string_view name = line.substr(std::string_view("# branch.head ").size());
    // An empty name counts as no header, which leaves the result none and saves status_branch from
    // handling a nameless branch.
    if (name.empty()) continue;
    // The name is stored even when it is one of git's two markers, since status_branch compares it
    // with what HEAD says. "# branch.oid (initial)" followed by "# branch.head main" ends as
    // Named, "main", initial.
    branch = StatusBranch{StatusBranch::State::Named, std::string(name)};
    if (name == "(detached)") branch->state = StatusBranch::State::Detached;
    if (name == "(unknown)") branch->state = StatusBranch::State::Unread;
  }
  if (branch) branch->initial = initial;
  return branch;
}

CommandResult<StatusContext> status_context(const fs::path& session_path, const fs::path& cwd,
                                            const fs::path& config_home, const std::string& today,
                                            bool workspace_trusted) {
  StatusContext context;
  context.cwd = cwd;
  context.session_path = session_path;
  const runtime::ConfigLoader loader{cwd, config_home};
  // Counted apart from loading, so the report can show how many of the discovered files took part,
  // as in "loaded 1/3".
  context.discovered_config_files = loader.discover().size();
  auto config =
      loader.load(workspace_trusted ? runtime::WorkspaceTrust::Trusted : runtime::WorkspaceTrust::Untrusted);
  // A configuration error ends the report before the project and git are looked at.
  if (!config) return tl::make_unexpected(config_error(config.error()));
  context.loaded_config_files = config->loaded_entries.size();

  // One git status gives both whether git reads the repository and its
  // branch.
  auto project = runtime::ProjectContext::discover_with_git_branch(cwd, today, workspace_trusted);
  if (!project) return tl::make_unexpected(CommandError{project.error().message});
  // Set before the git checks, because both early returns below hand back a context that must
  // already hold the file counts.
  context.memory_file_count = project->instruction_files.size();
  // A repository git failed on is said in the branch's place, never shown
  // as one without a branch; the rest of the report stands.
  if (project->git_refusal) {
    // Returning here leaves the branch and root unset: the report prints this text as the branch
    // and "unknown" as the root.
    context.git_failure = fmt::format("not read: git does not run in this workspace, which is not trusted: {}",
                                      *project->git_refusal);
    return context;
  }
  if (project->git_failure) {
    context.git_failure = fmt::format("could not be read: {}", *project->git_failure);
    return context;
  }
  // Without a status text the branch stays unset and is printed as "unknown".
  if (project->git_status) context.git_branch = status_branch(*project->git_status, project->git_head_branch);
  // An empty top level is treated as no answer, so the root reads "unknown" and not as a blank.
  if (project->git_top_level && !project->git_top_level->empty()) context.git_root = fs::path(*project->git_top_level);
  return context;
}

std::string format_status_report(std::string_view model, const StatusUsage& usage, std::string_view mode_label,
                                 const StatusContext& context) {
  const std::string status = fmt::format(
      "Status\n  Model            {}\n  Permission mode  {}\n  Messages         {}\n  Turns            {}\n  "
      "Estimated tokens {}",
      model, mode_label, usage.message_count, usage.turns, usage.estimated_tokens);
  // Both totals include the cache counts, which have no row of their own, so the cumulative total
  // can exceed input plus output: 100 in, 20 out and 500 read from the cache give 620.
  const std::string totals = fmt::format(
      "Usage\n  Latest total     {}\n  Cumulative input {}\n  Cumulative output {}\n  Cumulative total {}",
      usage_total(usage.latest), usage.cumulative.input_tokens, usage.cumulative.output_tokens,
      usage_total(usage.cumulative));
  // A git failure takes precedence over the branch, and "unknown" is left for when neither is set.
  const std::string workspace = fmt::format(
      "Workspace\n  Cwd              {}\n  Project root     {}\n  Git branch       {}\n  Session          {}\n  "
      "Config files     loaded {}/{}\n  Memory files     {}",
      context.cwd.string(), context.git_root ? context.git_root->string() : "unknown",
      context.git_failure ? *context.git_failure : context.git_branch.value_or("unknown"),
      context.session_path.string(), context.loaded_config_files, context.discovered_config_files,
      context.memory_file_count);
  return status + "\n\n" + totals + "\n\n" + workspace;
}

CommandResult<std::string> render_config_report(const std::optional<std::string>& section, const fs::path& cwd,
                                                const fs::path& config_home, runtime::WorkspaceTrust trust) {
  const runtime::ConfigLoader loader{cwd, config_home};
  const auto discovered = loader.discover();
  auto config = loader.load(trust);
  if (!config) return tl::make_unexpected(config_error(config.error()));

  std::vector<std::string> lines;
  lines.push_back(fmt::format("Config\n  Working directory {}\n  Loaded files      {}\n  Merged keys       {}",
                              cwd.string(), config->loaded_entries.size(), config->merged.size()));
  lines.push_back("Discovered files");
  for (const auto& entry : discovered) {
    bool loaded = false;
    // A file is matched by path against the entries that were loaded; any discovered path without
    // a match is labelled "missing".
    for (const auto& used : config->loaded_entries) loaded = loaded || used.path == entry.path;
    lines.push_back(
        fmt::format("  {:<7} {:<7} {}", source_label(entry.source), loaded ? "loaded" : "missing", entry.path.string()));
  }
  if (!section) {
    lines.push_back("Merged JSON");
    lines.push_back("  " + config->as_json().render());
    return support::join(lines, "\n");
  }
  lines.push_back("Merged section: " + *section);
  // Stays null when the key is not in the merged configuration, which prints as "<unset>" below.
  const runtime::JsonValue* value = nullptr;
  if (*section == "env" || *section == "hooks" || *section == "model") {
    value = config->get(*section);
  } else if (*section == "plugins") {
    value = config->get("plugins");
    // The second key is consulted only when "plugins" is absent; the two are not merged, and a
    // present but empty "plugins" still wins.
    if (!value) value = config->get("enabledPlugins");
  } else {
    // An unknown section is answered inside the report and returned as a success, so the caller
    // gets no CommandError for a mistyped name.
    lines.push_back(fmt::format("  Unsupported config section '{}'. Use env, hooks, model, or plugins.", *section));
    return support::join(lines, "\n");
  }
  lines.push_back(value ? "  " + value->render() : "  <unset>");
  return support::join(lines, "\n");
}

CommandResult<std::string> render_memory_report(const fs::path& cwd, const std::string& today) {
  auto project = runtime::ProjectContext::discover(cwd, today);
  if (!project) return tl::make_unexpected(CommandError{project.error().message});
  const auto& files = project->instruction_files;
  std::vector<std::string> lines;
  lines.push_back(
      fmt::format("Memory\n  Working directory {}\n  Instruction files {}", cwd.string(), files.size()));
  lines.push_back("Discovered files");
  if (files.empty()) lines.push_back("  No Tarvik instruction files discovered in the current directory ancestry.");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view content = files[i].content;
    std::string preview(support::trim_unicode(first_line(content)));
    // Only the first line is previewed, so a file can have text and still show "<empty>": "\n#
    // Rules\n" gives lines=2 preview=<empty>.
    if (preview.empty()) preview = "<empty>";
    lines.push_back(fmt::format("  {}. {}", i + 1, files[i].path.string()));
    lines.push_back(fmt::format("     lines={} preview={}", line_count(content), preview));
  }
  return support::join(lines, "\n");
}

}  // namespace tarvik
