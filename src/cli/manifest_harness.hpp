#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "cli/cli_error.hpp"

// A developer harness: reads an upstream command-line program's source tree
// (entry point src/entrypoints/cli.tsx) and lists, by plain line scanning,
// its commands, tools and start-up phases. The phase list is data only.
namespace tarvik {

enum class BootstrapPhase {
  CliEntry,
  FastPathVersion,
  StartupProfiler,
  SystemPromptFastPath,
  ChromeMcpFastPath,
  DaemonWorkerFastPath,
  BridgeFastPath,
  DaemonFastPath,
  BackgroundSessionFastPath,
  TemplateFastPath,
  EnvironmentRunnerFastPath,
  MainRuntime,
};

std::string_view phase_name(BootstrapPhase phase);

/// An ordered list of phases in which none repeats.
struct BootstrapPlan {
  std::vector<BootstrapPhase> phases;

  /// `phases` with every repeat dropped, the first occurrence kept.
  static BootstrapPlan from_phases(const std::vector<BootstrapPhase>& phases);
  /// All twelve phases in declaration order.
  static BootstrapPlan tarvik_default();
};

enum class CommandSource { Builtin, InternalOnly, FeatureGated };
enum class ToolSource { Base, Conditional };

struct CommandManifestEntry {
  std::string name;
  CommandSource source;
  bool operator==(const CommandManifestEntry&) const = default;
};

struct ToolManifestEntry {
  std::string name;
  ToolSource source;
  bool operator==(const ToolManifestEntry&) const = default;
};

struct ExtractedManifest {
  std::vector<CommandManifestEntry> commands;
  std::vector<ToolManifestEntry> tools;
  BootstrapPlan bootstrap;
};

/// The first run of ASCII letters, digits, "_" and "-"; none when there is none.
std::optional<std::string> first_identifier(std::string_view text);
/// The names an `import` line brings in; empty for any other line.
std::vector<std::string> imported_symbols(std::string_view line);
/// The first identifier of the text before the first "=".
std::optional<std::string> first_assignment_identifier(std::string_view line);

std::vector<CommandManifestEntry> extract_commands(std::string_view source);
std::vector<ToolManifestEntry> extract_tools(std::string_view source);
BootstrapPlan extract_bootstrap_plan(std::string_view source);

/// The upstream root for `primary`: the first of `primary`, `upstream_setting`
/// (TARVIK_CODE_UPSTREAM, when set), `tarvik-code` below `primary` and up to
/// three of its ancestors, and below its `reference-source` and `vendor`
/// folders, that holds a regular `src/commands.ts`; else `primary`.
std::filesystem::path resolve_upstream_repo_root(const std::filesystem::path& primary,
                                                 const std::optional<std::string>& upstream_setting);

/// The manifest of the tree at `repo_root`; the read error of the first
/// file that can't be read (commands, tools, entry point).
tl::expected<ExtractedManifest, std::string> extract_manifest(const std::filesystem::path& repo_root);

/// `bootstrap-plan`: one "- <phase>" line per default phase on `out`.
RunResult run_bootstrap_plan(std::FILE* out);

/// `dump-manifests` for the workspace directory `workspace_dir`: the three
/// counts on `out`, or "failed to extract manifests: <reason>" on `err` and
/// status 1.
RunResult run_dump_manifests(const std::filesystem::path& workspace_dir, std::FILE* out, std::FILE* err);

/// The workspace directory recorded at build time: this program's own
/// source folder joined with "../..".
std::filesystem::path build_workspace_dir();

}  // namespace tarvik
