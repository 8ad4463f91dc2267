/*
 * Finds extension folders, decodes their manifests and turns the MCP servers they declare into
 * configuration. Loading visits the project's folder and then the user's, sharing one set of
 * names, so a project extension hides a user one of the same name. A manifest that fails to parse
 * costs only its own extension and becomes a warning. Server entries stay raw JSON until
 * `resolved_mcp_servers` checks them one by one, and `merge_extension_mcp_servers` then adds the
 * accepted ones beneath the servers already configured.
 */
#include "discovery/extensions.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "discovery/definition_folder.hpp"
#include "discovery/rules.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

using support::DecodeStatus;
using support::field;
using support::JsonSource;

// Readers of the manifest records. A text or list member is optional but
// never null: absent keeps the default, null is a type error.

DecodeStatus decode_json(JsonSource& src, ExtensionResource& out) {
  return support::read_record(src, out, "ExtensionResource", field("name", &ExtensionResource::name),
                              field("path", &ExtensionResource::path),
                              field("description", &ExtensionResource::description));
}

DecodeStatus decode_json(JsonSource& src, ExtensionHooks& out) {
  return support::read_record(src, out, "ExtensionHooks",
                              field("PreToolUse", &ExtensionHooks::pre_tool_use).or_default(),
                              field("PostToolUse", &ExtensionHooks::post_tool_use).or_default(),
                              field("BeforeModel", &ExtensionHooks::before_model).or_default(),
                              field("AfterModel", &ExtensionHooks::after_model).or_default(),
                              field("SessionStart", &ExtensionHooks::session_start).or_default(),
                              field("SessionEnd", &ExtensionHooks::session_end).or_default());
}

// A missing `name` still decodes, as an empty text; rejecting blank names is left to those who use
// the manifest. `mcpServers` is taken as raw JSON, so one malformed server does not fail the whole
// manifest.
DecodeStatus decode_json(JsonSource& src, ExtensionManifest& out) {
  return support::read_record(src, out, "ExtensionManifest", field("name", &ExtensionManifest::name).or_default(),
                              field("version", &ExtensionManifest::version).or_default(),
                              field("description", &ExtensionManifest::description).or_default(),
                              field("skills", &ExtensionManifest::skills).or_default(),
                              field("commands", &ExtensionManifest::commands).or_default(),
                              field("hooks", &ExtensionManifest::hooks).or_default(),
                              field("mcpServers", &ExtensionManifest::mcp_servers).or_default(),
                              field("agents", &ExtensionManifest::agents).or_default(),
                              field("contextFiles", &ExtensionManifest::context_files).or_default(),
                              field("excludeTools", &ExtensionManifest::exclude_tools).or_default());
}

namespace {

constexpr const char* kManifestName = "tarvik-extension.json";

// One value of `mcpServers`. `type`, `command` and `url` may be null.
struct McpEntry {
  std::optional<std::string> type;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
};

DecodeStatus read_mcp_entry(JsonSource& src, McpEntry& out) {
  return support::read_record(src, out, "ExtensionMcpEntry", field("type", &McpEntry::type),
                              field("command", &McpEntry::command), field("args", &McpEntry::args).or_default(),
                              field("env", &McpEntry::env).or_default(), field("url", &McpEntry::url),
                              field("headers", &McpEntry::headers).or_default());
}

// Picks the configuration type from the transport and checks the one member it can't do without.
// An entry with only a `url` counts as stdio and is refused for lacking `command`; one with `type`
// "sse" and a `url` is accepted. Members the chosen transport doesn't use are ignored without an
// error.
tl::expected<McpServerConfig, std::string> server_config(const std::string& name, const McpEntry& entry) {
  // An absent `type` and a null one both mean stdio.
  const std::string transport = entry.type.value_or("stdio");
  // Dereferences `entry.url`, so it may be called only after the check that a URL is present. It
  // is a lambda so that nothing is read on the stdio path.
  const auto remote = [&]() { return McpRemoteServerConfig{*entry.url, entry.headers, std::nullopt, std::nullopt}; };
  if (transport == "stdio") {
    if (!entry.command) return tl::make_unexpected(fmt::format("stdio server `{}` requires `command`", name));
    return McpStdioServerConfig{*entry.command, entry.args, entry.env};
  }
  if (transport == "sse") {
    if (!entry.url) return tl::make_unexpected(fmt::format("sse server `{}` requires `url`", name));
    return McpSseServerConfig{remote()};
  }
  if (transport == "http") {
    if (!entry.url) return tl::make_unexpected(fmt::format("http server `{}` requires `url`", name));
    return McpHttpServerConfig{remote()};
  }
  return tl::make_unexpected(
      fmt::format("server `{}` declares unsupported transport `{}` (allowed: stdio, sse, http)", name, transport));
}

// Each folder of `folder` holding a manifest is an extension; one whose
// manifest is missing, unreadable or not UTF-8 is none.
void load_root(const DefinitionFolder& folder, ExtensionScope scope, const std::optional<fs::path>& workspace,
               std::set<std::string>& names, ExtensionLoadResult& out) {
  for (const auto& entry : folder.list()) {
    if (!entry.directory) continue;
    const fs::path dir = folder.path() / entry.name;
    // The text is read through `folder`, not by opening `dir`, so that whatever limits the folder
    // was opened with apply to the manifest too. `dir` serves for messages and as the extension's
    // root.
    auto text = folder.read_text(fs::path(entry.name) / kManifestName);
    if (!text) continue;
    auto manifest = parse_manifest(*text, dir / kManifestName);
    if (!manifest) {
      out.warnings.push_back(std::move(manifest.error()));
      continue;
    }
    if (support::trim_unicode(manifest->name).empty()) {
      out.warnings.push_back(fmt::format("extension at `{}` has no name; skipping", support::utf8_lossy(dir.string())));
      continue;
    }
    // The name is claimed only after the manifest has parsed and proved not blank, so a broken
    // extension doesn't block a later one of the same name. A duplicate is dropped without a
    // warning.
    if (!names.insert(manifest->name).second) continue;
    ExtensionManifest& m = *manifest;
    // Braced initialisers are evaluated left to right, so the three texts are copied out of `m`
    // before it is moved from. Moving `m` earlier in the list would leave them empty.
    out.extensions.push_back(LoadedExtension{m.name, m.version, m.description, dir, std::move(m), scope, workspace});
  }
}

}  // namespace

// Checks the JSON only, not whether the name is blank or usable as a directory. `manifest_path` is
// not opened; it appears only in the message.
tl::expected<ExtensionManifest, std::string> parse_manifest(std::string_view text, const fs::path& manifest_path) {
  auto manifest = support::decode_text<ExtensionManifest>(text);
  if (!manifest) {
    return tl::make_unexpected(fmt::format("extension manifest at `{}` failed to parse: {}",
                                           support::utf8_lossy(manifest_path.string()), manifest.error().message));
  }
  return std::move(*manifest);
}

// For the directory `/x/ext`, `skills/a.md` gives `/x/ext/skills/a.md`, while `/opt/a.md` comes
// back unchanged. Parts such as `..` are kept as written.
fs::path resolve_path(const fs::path& extension_dir, std::string_view entry) {
  fs::path path(entry);
  if (path.is_absolute()) return path;
  return extension_dir / path;
}

ExtensionLoadResult load_extensions_verbose(const fs::path& working_dir, const std::optional<fs::path>& user_home) {
  ExtensionLoadResult result;
  // Shared by both `load_root` calls; together with their order this is what gives the project
  // precedence. Swapping the calls would let user extensions win.
  std::set<std::string> names;
  // A workspace's extensions shape the prompt with files of their own, read
  // beneath it, never with files from elsewhere on the machine.
  if (auto folder = DefinitionFolder::in_workspace(working_dir, fs::path(".tarvik") / "extensions", "extensions")) {
    load_root(*folder, ExtensionScope::Project, working_dir, names, result);
  }
  if (user_home) {
    // User extensions carry no workspace, which tells later readers that their files are not tied
    // to one.
    if (auto folder = DefinitionFolder::anywhere(*user_home / "extensions", "extensions")) {
      load_root(*folder, ExtensionScope::User, std::nullopt, names, result);
    }
  }
  return result;
}

// The user configuration home is looked up again on each call.
ExtensionLoadResult load_extensions_verbose(const fs::path& working_dir) {
  return load_extensions_verbose(working_dir, user_config_home());
}

std::vector<LoadedExtension> load_extensions(const fs::path& working_dir) {
  return load_extensions_verbose(working_dir).extensions;
}

// Takes the user home from `roots` and never asks `user_config_home`, so a turn without one sees
// project extensions only.
std::vector<LoadedExtension> load_extensions(const TurnRoots& roots) {
  return load_extensions_verbose(roots.workspace, roots.config_home).extensions;
}

DefinitionSource definition_source(ExtensionScope scope) {
  return scope == ExtensionScope::Project ? DefinitionSource::Project : DefinitionSource::User;
}

ConfigSource config_source(ExtensionScope scope) {
  return scope == ExtensionScope::Project ? ConfigSource::Project : ConfigSource::User;
}

// Judges each entry on its own: a refused server adds an error and the rest are still accepted.
ExtensionMcpServers resolved_mcp_servers(const LoadedExtension& extension) {
  ExtensionMcpServers out;
  const nlohmann::json& servers = extension.manifest.mcp_servers;
  // Also covers a manifest without `mcpServers`, whose value is then JSON null.
  if (!servers.is_object()) return out;
  // nlohmann::json keeps object members sorted by name, byte-wise.
  for (const auto& [name, value] : servers.items()) {
    // Declared inside the loop so that no member of one server carries over to the next.
    McpEntry entry;
    auto read = support::decode_value_with(value, [&](JsonSource& src) { return read_mcp_entry(src, entry); });
    // Starts as an error only because a value is needed before the branches; both of them assign
    // it before it is read.
    tl::expected<McpServerConfig, std::string> config = tl::make_unexpected(std::string());
    if (read) config = server_config(name, entry);
    else config = tl::make_unexpected(read.error().message);
    if (!config) {
      out.errors.push_back(fmt::format("extension `{}` mcpServers.{}: {}", extension.name, name, config.error()));
      continue;
    }
    // The entries arrive sorted, so appending keeps `servers` in name order.
    out.servers.emplace_back(name, std::move(*config));
  }
  return out;
}

// Precedence follows insertion order. If `db` is configured, the first extension offers `db` and
// `web`, and the second offers `web`, the result is the configured `db` and the first extension's
// `web`. Passing the extensions in load order therefore puts project servers ahead of user ones.
MergedMcpServers merge_extension_mcp_servers(McpConfigCollection configured,
                                             const std::vector<LoadedExtension>& extensions) {
  MergedMcpServers merged{std::move(configured), {}};
  for (const auto& extension : extensions) {
    auto resolved = resolved_mcp_servers(extension);
    std::move(resolved.errors.begin(), resolved.errors.end(), std::back_inserter(merged.warnings));
    for (auto& [name, config] : resolved.servers) {
      // `try_emplace` leaves an existing entry untouched, where assignment would replace it.
      // `config` may be moved from either way, as `resolved` is discarded after this pass.
      merged.servers.try_emplace(name, ScopedMcpServerConfig{config_source(extension.scope), std::move(config)});
    }
  }
  return merged;
}

}  // namespace runtime
