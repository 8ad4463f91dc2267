#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The manifest keeps its `mcpServers` value as written, so the full JSON
// header is needed here.
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "config/config.hpp"
#include "config/skill_definition.hpp"
#include "config/turn_roots.hpp"

// Extensions: folders that bundle skills, commands, agents, MCP servers,
// extra instruction files and tools to withhold, described by one
// `tarvik-extension.json`. Found under the project's `.tarvik/extensions` and
// the user configuration home's `extensions`; nothing is cached, every call
// reads the folders again. The skill and agent loaders turn the declared
// files into definitions; installing is extension_install.
namespace runtime {

/// Where an extension was found; decides the source of what it contributes.
enum class ExtensionScope { Project, User };

/// A skill, command or agent file the manifest declares.
struct ExtensionResource {
  std::string name;
  /// Relative to the extension directory unless absolute.
  std::string path;
  /// Replaces the description found in the file when given.
  std::optional<std::string> description;

  bool operator==(const ExtensionResource&) const = default;
};

/// Read and kept; no component runs them.
struct ExtensionHooks {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;
  std::vector<std::string> before_model;
  std::vector<std::string> after_model;
  std::vector<std::string> session_start;
  std::vector<std::string> session_end;

  bool operator==(const ExtensionHooks&) const = default;
};

struct ExtensionManifest {
  std::string name;
  std::string version;
  std::string description;
  std::vector<ExtensionResource> skills;
  std::vector<ExtensionResource> commands;
  ExtensionHooks hooks;
  /// Meant to be an object of server entries; anything else adds no server.
  nlohmann::json mcp_servers;
  std::vector<ExtensionResource> agents;
  std::vector<std::string> context_files;
  std::vector<std::string> exclude_tools;

  bool operator==(const ExtensionManifest&) const = default;
};

struct LoadedExtension {
  /// The manifest's name as written (not trimmed): the extension's identity.
  std::string name;
  std::string version;
  std::string description;
  std::filesystem::path root;
  ExtensionManifest manifest;
  ExtensionScope scope = ExtensionScope::Project;
  /// The workspace a project extension came with: its files are read
  /// beneath it. None for the user's own.
  std::optional<std::filesystem::path> workspace;
};

struct ExtensionLoadResult {
  std::vector<LoadedExtension> extensions;
  std::vector<std::string> warnings;
};

/// The manifest in `text`: one JSON object, keys case-sensitive, unknown keys
/// ignored, a key given twice or a null where a text or list belongs
/// refused. Fails with "extension manifest at `{manifest_path}` failed to
/// parse: {reader message}".
tl::expected<ExtensionManifest, std::string> parse_manifest(std::string_view text,
                                                            const std::filesystem::path& manifest_path);

/// `entry` as a path when it is absolute, else joined to `extension_dir`;
/// whether it exists, or stays inside the directory, is not checked.
std::filesystem::path resolve_path(const std::filesystem::path& extension_dir, std::string_view entry);

/// The extensions visible from `working_dir`: those under
/// `<working_dir>/.tarvik/extensions` (scope Project), then those under
/// `<user_home>/extensions` (scope User) when there is a user home. One per
/// sub-directory (or link to one) holding a readable UTF-8 manifest, in
/// listing order, the first of each name winning. Warns with the parse error,
/// or "extension at `{dir}` has no name; skipping" for a name that is blank.
/// When `working_dir` is not a trusted workspace, its extensions lose every
/// context file, skill, command and agent that resolves outside it (links
/// followed), each with an "[extensions]" line on standard error.
/// Never fails.
ExtensionLoadResult load_extensions_verbose(const std::filesystem::path& working_dir,
                                            const std::optional<std::filesystem::path>& user_home);

/// As above with the user configuration home.
ExtensionLoadResult load_extensions_verbose(const std::filesystem::path& working_dir);

/// `load_extensions_verbose(working_dir)` without the warnings.
std::vector<LoadedExtension> load_extensions(const std::filesystem::path& working_dir);

/// The extensions of the workspace `roots` names and of its user home, if
/// it names one.
std::vector<LoadedExtension> load_extensions(const TurnRoots& roots);

/// Project for Project, User for User.
DefinitionSource definition_source(ExtensionScope scope);
ConfigSource config_source(ExtensionScope scope);

struct ExtensionMcpServers {
  /// Accepted servers in ascending name order.
  std::vector<std::pair<std::string, McpServerConfig>> servers;
  /// "extension `{ext}` mcpServers.{server}: {reason}" for each refused one.
  std::vector<std::string> errors;
};

/// The servers of the manifest's `mcpServers` object (none when it is not an
/// object): stdio (the default type) needs `command`, "sse" and "http" need
/// `url`; the type is compared byte for byte.
ExtensionMcpServers resolved_mcp_servers(const LoadedExtension& extension);

struct MergedMcpServers {
  McpConfigCollection servers;
  std::vector<std::string> warnings;
};

/// `configured` with each extension's accepted servers added under the
/// extension's scope, in order; a name already present keeps its entry
/// without a warning. The warnings are the extensions' server errors.
MergedMcpServers merge_extension_mcp_servers(McpConfigCollection configured,
                                             const std::vector<LoadedExtension>& extensions);

}  // namespace runtime
