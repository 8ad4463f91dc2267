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
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return text.back() == '\n' ? lines : lines + 1;
}

}  // namespace

std::uint64_t usage_total(const runtime::TokenUsage& usage) {
  return std::uint64_t{usage.input_tokens} + usage.output_tokens + usage.cache_creation_input_tokens +
         usage.cache_read_input_tokens;
}

std::optional<std::string> branch_from_status(std::string_view status) {
  const std::string_view line = first_line(status);
  if (!line.starts_with("## ")) return std::nullopt;
  std::string_view rest = line.substr(3);
  for (const std::string_view unborn : {"No commits yet on ", "Initial commit on "}) {
    if (!rest.starts_with(unborn)) continue;
    const std::string_view name = rest.substr(unborn.size());
    const std::string_view branch = name.substr(0, name.find_first_of(". "));
    if (branch.empty()) return std::nullopt;
    return fmt::format("{} (no commits yet)", branch);
  }
  const std::size_t end = rest.find_first_of(". ");
  std::string branch(rest.substr(0, end));
  if (branch.empty()) return std::nullopt;
  // After the name come its upstream ("...origin/main"), how far ahead or
  // behind it is (" [ahead 1]") or, detached, " (no branch)"; where git
  // could not read the branch it writes no name, and the line goes on with
  // the first file's status ("## AM a.txt"), which is no branch.
  rest.remove_prefix(std::min(end, rest.size()));
  if (!rest.empty() && !rest.starts_with('.') && !rest.starts_with(" [") && rest != " (no branch)") {
    return std::nullopt;
  }
  return branch;
}

bool status_branch_unread(std::string_view status) {
  return first_line(status).starts_with("## ") && !branch_from_status(status);
}

CommandResult<StatusContext> status_context(const fs::path& session_path, const fs::path& cwd,
                                            const fs::path& config_home, const std::string& today,
                                            bool workspace_trusted) {
  StatusContext context;
  context.cwd = cwd;
  context.session_path = session_path;
  const runtime::ConfigLoader loader{cwd, config_home};
  context.discovered_config_files = loader.discover().size();
  auto config =
      loader.load(workspace_trusted ? runtime::WorkspaceTrust::Trusted : runtime::WorkspaceTrust::Untrusted);
  if (!config) return tl::make_unexpected(config_error(config.error()));
  context.loaded_config_files = config->loaded_entries.size();

  auto project = runtime::ProjectContext::discover_with_git(cwd, today, workspace_trusted);
  if (!project) return tl::make_unexpected(CommandError{project.error().message});
  context.memory_file_count = project->instruction_files.size();
  // A repository git failed on is said in the branch's place, never shown
  // as one without a branch; the rest of the report stands.
  if (project->git_refusal) {
    context.git_failure = fmt::format("not read: git does not run in this workspace, which is not trusted: {}",
                                      *project->git_refusal);
    return context;
  }
  if (project->git_failure) {
    context.git_failure = fmt::format("could not be read: {}", *project->git_failure);
    return context;
  }
  if (project->git_status) context.git_branch = branch_from_status(*project->git_status);
  // A branch git could not read (its file empty or garbled) is named as
  // HEAD names it, and said to be broken.
  if (project->git_status && status_branch_unread(*project->git_status)) {
    const auto named =
        runtime::read_git_output(cwd, {"symbolic-ref", "--no-recurse", "--short", "-q", "HEAD"}, workspace_trusted);
    const std::string_view name = named ? support::trim_unicode(*named) : std::string_view();
    context.git_branch = name.empty() ? "broken: git reads no branch from HEAD"
                                      : fmt::format("{} (broken: git reads no commit from it)", name);
  }

  if (auto top = runtime::read_git_output(cwd, {"rev-parse", "--show-toplevel"}, workspace_trusted)) {
    const std::string_view root = support::trim_unicode(*top);
    if (!root.empty()) context.git_root = fs::path(std::string(root));
  }
  return context;
}

std::string format_status_report(std::string_view model, const StatusUsage& usage, std::string_view mode_label,
                                 const StatusContext& context) {
  const std::string status = fmt::format(
      "Status\n  Model            {}\n  Permission mode  {}\n  Messages         {}\n  Turns            {}\n  "
      "Estimated tokens {}",
      model, mode_label, usage.message_count, usage.turns, usage.estimated_tokens);
  const std::string totals = fmt::format(
      "Usage\n  Latest total     {}\n  Cumulative input {}\n  Cumulative output {}\n  Cumulative total {}",
      usage_total(usage.latest), usage.cumulative.input_tokens, usage.cumulative.output_tokens,
      usage_total(usage.cumulative));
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
  const runtime::JsonValue* value = nullptr;
  if (*section == "env" || *section == "hooks" || *section == "model") {
    value = config->get(*section);
  } else if (*section == "plugins") {
    value = config->get("plugins");
    if (!value) value = config->get("enabledPlugins");
  } else {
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
    if (preview.empty()) preview = "<empty>";
    lines.push_back(fmt::format("  {}. {}", i + 1, files[i].path.string()));
    lines.push_back(fmt::format("     lines={} preview={}", line_count(content), preview));
  }
  return support::join(lines, "\n");
}

}  // namespace tarvik
