/*
 * Reads three TypeScript sources of an upstream checkout as plain text and counts the commands,
 * tools and bootstrap phases it finds. run_dump_manifests locates the checkout with
 * resolve_upstream_repo_root, then extract_manifest reads the files and hands each to its
 * extractor. The extractors match prefixes and substrings and don't parse the language, so they
 * depend on how the sources are laid out. trimmed_lines gives views into the source text, and
 * names are copied into strings before they are stored. run_bootstrap_plan stands apart: it prints
 * the built-in phase list and reads no file.
 */
#include "cli/manifest_harness.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "cli/build_info.hpp"
#include "config/process_settings.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;

// phase_name indexes this with the enum's value, so the order must follow BootstrapPhase exactly,
// and a new phase needs its name at the matching position.
constexpr std::string_view kPhaseNames[] = {
    "CliEntry",         "FastPathVersion",           "StartupProfiler",  "SystemPromptFastPath",
    "ChromeMcpFastPath", "DaemonWorkerFastPath",     "BridgeFastPath",   "DaemonFastPath",
    "BackgroundSessionFastPath", "TemplateFastPath", "EnvironmentRunnerFastPath", "MainRuntime",
};

// The markers are views, so they must refer to text that outlives the table, as string literals
// do.
struct PhaseMarkers {
  BootstrapPhase phase;
  std::vector<std::string_view> markers;  // any one suffices
};

// Row order is the order in which phases enter the plan, wherever the markers stand in the source.
// Markers are compared byte for byte: "args[0]==='ps'" without the spaces would not match.
// CliEntry and MainRuntime have no row because extract_bootstrap_plan adds them itself.
const PhaseMarkers kPhaseMarkers[] = {
    {BootstrapPhase::FastPathVersion, {"--version"}},
    {BootstrapPhase::StartupProfiler, {"startupProfiler"}},
    {BootstrapPhase::SystemPromptFastPath, {"--dump-system-prompt"}},
    {BootstrapPhase::ChromeMcpFastPath, {"--tarvik-in-chrome-mcp"}},
    {BootstrapPhase::DaemonWorkerFastPath, {"--daemon-worker"}},
    {BootstrapPhase::BridgeFastPath, {"remote-control"}},
    {BootstrapPhase::DaemonFastPath, {"args[0] === 'daemon'"}},
    {BootstrapPhase::BackgroundSessionFastPath, {"args[0] === 'ps'", "args.includes('--bg')"}},
    {BootstrapPhase::TemplateFastPath, {"args[0] === 'new' || args[0] === 'list' || args[0] === 'reply'"}},
    {BootstrapPhase::EnvironmentRunnerFastPath, {"environment-runner"}},
};

// Unlike std::isspace, this may be given a negative char and does not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the same storage as `text` and lives no longer than it. Text made of
// spaces alone comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Lines end at "\n" with one "\r" before it dropped; each comes back trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trim(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A hyphen belongs to a name, so "add-dir" is one identifier, while "a.b" stops after "a".
bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Keeps the first of equal entries and the order of the rest. It needs only == on the entry, at
// the price of a search through `out` for each one.
template <class Entry>
std::vector<Entry> without_repeats(std::vector<Entry> entries) {
  std::vector<Entry> out;
  for (auto& entry : entries) {
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  }
  return out;
}

bool regular_file_at(const fs::path& path) {
  // The error_code form returns false where the other would throw, so a candidate that can't be
  // examined is simply not chosen.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

tl::expected<std::string, std::string> read_upstream(const fs::path& path) {
  auto text = support::read_file(path);
  if (!text) return tl::make_unexpected(support::os_error_text(text.error()));
  // A missing file arrives as an empty optional and not as an error, so the wording for it is
  // supplied here.
  if (!*text) return tl::make_unexpected("No such file or directory (os error 2)");
  return std::move(**text);
}

}  // namespace

std::string_view phase_name(BootstrapPhase phase) { return kPhaseNames[static_cast<int>(phase)]; }

BootstrapPlan BootstrapPlan::from_phases(const std::vector<BootstrapPhase>& phases) {
  BootstrapPlan plan;
  for (auto phase : phases) {
    if (std::find(plan.phases.begin(), plan.phases.end(), phase) == plan.phases.end()) plan.phases.push_back(phase);
  }
  return plan;
}

BootstrapPlan BootstrapPlan::tarvik_default() {
  std::vector<BootstrapPhase> all;
  // Counts through the enum by value, which relies on the values running from 0 without gaps up to
  // MainRuntime. A phase placed after MainRuntime would be left out.
  for (int i = 0; i <= static_cast<int>(BootstrapPhase::MainRuntime); ++i) all.push_back(static_cast<BootstrapPhase>(i));
  return from_phases(all);
}

// Skips what can't be part of a name and takes the run that follows, so `"foo-bar", baz` gives
// foo-bar. Text without any such character gives nullopt.
std::optional<std::string> first_identifier(std::string_view text) {
  const auto begin = std::find_if(text.begin(), text.end(), is_identifier_char);
  if (begin == text.end()) return std::nullopt;
  const auto end = std::find_if_not(begin, text.end(), is_identifier_char);
  return std::string(begin, end);
}

// `import { A, B as C } from './x'` gives A and B, the exported names and not the alias. `import
// D, { E } from './x'` gives only D, since without a leading brace just the text before the first
// comma is taken.
std::vector<std::string> imported_symbols(std::string_view line) {
  if (!line.starts_with("import ")) return {};
  std::string_view clause = line.substr(7);
  if (auto from = clause.find(" from "); from != std::string_view::npos) clause = clause.substr(0, from);
  clause = trim(clause);
  std::vector<std::string> names;
  if (clause.starts_with('{')) {
    while (!clause.empty() && (clause.front() == '{' || clause.front() == '}')) clause.remove_prefix(1);
    while (!clause.empty() && (clause.back() == '{' || clause.back() == '}')) clause.remove_suffix(1);
    // An empty piece, as after the comma in `{ A, }`, adds no name. A clause with nothing between
    // its braces makes one pass and gives none.
    while (true) {
      const auto comma = clause.find(',');
      std::string_view piece = trim(clause.substr(0, comma));
      const auto word_end = std::find_if(piece.begin(), piece.end(), is_space);
      if (!piece.empty()) names.emplace_back(piece.begin(), word_end);
      if (comma == std::string_view::npos) break;
      clause.remove_prefix(comma + 1);
    }
    return names;
  }
  const std::string_view name = trim(clause.substr(0, clause.find(',')));
  if (!name.empty()) names.emplace_back(name);
  return names;
}

std::optional<std::string> first_assignment_identifier(std::string_view line) {
  return first_identifier(trim(line.substr(0, line.find('='))));
}

std::vector<CommandManifestEntry> extract_commands(std::string_view source) {
  std::vector<CommandManifestEntry> entries;
  // True from the line that opens the internal list to the one that starts with "]". Lines in
  // between are read as list entries only; the `continue` keeps the import test off them.
  bool internal = false;
  for (std::string_view line : trimmed_lines(source)) {
    if (line.starts_with("export const INTERNAL_ONLY_COMMANDS = [")) {
      internal = true;
      continue;
    }
    if (internal) {
      // A line gives at most its first identifier, and a blank line or one of bare punctuation
      // gives nothing.
      if (line.starts_with(']')) internal = false;
      else if (auto name = first_identifier(line)) entries.push_back({*name, CommandSource::InternalOnly});
      continue;
    }
    if (line.starts_with("import ")) {
      // The path of the import is not looked at here, whereas extract_tools asks for "./tools/".
      for (auto& name : imported_symbols(line)) entries.push_back({std::move(name), CommandSource::Builtin});
    }
    if (contains(line, "feature('") && contains(line, "./commands/")) {
      if (auto name = first_assignment_identifier(line)) entries.push_back({*name, CommandSource::FeatureGated});
    }
  }
  return without_repeats(std::move(entries));
}

std::vector<ToolManifestEntry> extract_tools(std::string_view source) {
  std::vector<ToolManifestEntry> entries;
  for (std::string_view line : trimmed_lines(source)) {
    if (line.starts_with("import ") && contains(line, "./tools/")) {
      for (auto& name : imported_symbols(line)) {
        // The suffix leaves out helpers imported beside a tool: `import { BashTool, helper } from
        // './tools/x'` adds BashTool alone.
        if (name.ends_with("Tool")) entries.push_back({std::move(name), ToolSource::Base});
      }
    }
    if (contains(line, "feature('") && contains(line, "Tool")) {
      auto name = first_assignment_identifier(line);
      if (name && (name->ends_with("Tool") || name->ends_with("Tools"))) {
        entries.push_back({*name, ToolSource::Conditional});
      }
    }
  }
  return without_repeats(std::move(entries));
}

BootstrapPlan extract_bootstrap_plan(std::string_view source) {
  // The plan starts with CliEntry and ends with MainRuntime whatever the source holds, so an empty
  // source gives those two. With "--version" and "remote-control" in it, the plan is CliEntry,
  // FastPathVersion, BridgeFastPath, MainRuntime.
  std::vector<BootstrapPhase> phases = {BootstrapPhase::CliEntry};
  for (const auto& row : kPhaseMarkers) {
    if (std::any_of(row.markers.begin(), row.markers.end(), [&](std::string_view m) { return contains(source, m); })) {
      phases.push_back(row.phase);
    }
  }
  phases.push_back(BootstrapPhase::MainRuntime);
  return BootstrapPlan::from_phases(phases);
}

// Candidates are listed in order of preference, and the first that holds src/commands.ts wins. The
// other two sources are not checked here.
fs::path resolve_upstream_repo_root(const fs::path& primary, const std::optional<std::string>& upstream_setting) {
  std::vector<fs::path> candidates = {primary};
  if (upstream_setting) candidates.emplace_back(*upstream_setting);
  fs::path ancestor = primary;
  // For /a/b/c this adds tarvik-code below /a/b/c, /a/b, /a and /. The climb ends early at the
  // root, whose parent is itself, and at a relative path such as "..", which has no parent.
  for (int level = 0; level < 4; ++level) {
    candidates.push_back(ancestor / "tarvik-code");
    if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor) break;
    ancestor = ancestor.parent_path();
  }
  candidates.push_back(primary / "reference-source" / "tarvik-code");
  candidates.push_back(primary / "vendor" / "tarvik-code");
  // Equal paths are kept once, at their first place, so a setting that repeats `primary` isn't
  // tested twice.
  std::vector<fs::path> unique;
  for (auto& candidate : candidates) {
    if (std::find(unique.begin(), unique.end(), candidate) == unique.end()) unique.push_back(std::move(candidate));
  }
  for (const auto& candidate : unique) {
    if (regular_file_at(candidate / "src" / "commands.ts")) return candidate;
  }
  // With no match the caller still gets a path, and extract_manifest then reports what goes wrong
  // when reading there.
  return primary;
}

// All three files are needed: the first that can't be read ends the work with its error, and no
// partial manifest is returned.
tl::expected<ExtractedManifest, std::string> extract_manifest(const fs::path& repo_root) {
  auto commands = read_upstream(repo_root / "src" / "commands.ts");
  if (!commands) return tl::make_unexpected(commands.error());
  auto tools = read_upstream(repo_root / "src" / "tools.ts");
  if (!tools) return tl::make_unexpected(tools.error());
  auto entry = read_upstream(repo_root / "src" / "entrypoints" / "cli.tsx");
  if (!entry) return tl::make_unexpected(entry.error());
  return ExtractedManifest{extract_commands(*commands), extract_tools(*tools), extract_bootstrap_plan(*entry)};
}

RunResult run_bootstrap_plan(std::FILE* out) {
  for (auto phase : BootstrapPlan::tarvik_default().phases) fmt::print(out, "- {}\n", phase_name(phase));
  return 0;
}

RunResult run_dump_manifests(const fs::path& workspace_dir, std::FILE* out, std::FILE* err) {
  std::error_code ec;
  // Resolved first because parent_path works on the text alone. For /p/w/a/b/../.. the canonical
  // path is /p/w and its parent /p, while the raw path's parent would be /p/w/a/b/.., which is
  // /p/w/a.
  fs::path dir = fs::canonical(workspace_dir, ec);
  if (ec) dir = workspace_dir;
  // A single relative name, left when canonical fails, has an empty parent, so ".." is used for
  // it.
  const fs::path primary = dir.has_parent_path() ? dir.parent_path() : fs::path("..");
  const fs::path root = resolve_upstream_repo_root(primary, runtime::code_upstream_setting());
  auto manifest = extract_manifest(root);
  if (!manifest) {
    // The failure is printed here and returned as status 1, not as an error value.
    fmt::print(err, "failed to extract manifests: {}\n", manifest.error());
    return 1;
  }
  fmt::print(out, "commands: {}\ntools: {}\nbootstrap phases: {}\n", manifest->commands.size(), manifest->tools.size(),
             manifest->bootstrap.phases.size());
  return 0;
}

// Joined as text without touching the disk, so the `..` parts stay in the path until it is
// resolved, as run_dump_manifests does with its argument.
fs::path build_workspace_dir() { return fs::path(cli::build_info::kSourceDir) / ".." / ".."; }

}  // namespace tarvik
