#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "config/user_settings_files.hpp"

#include "config/json.hpp"
#include "config/permission_mode.hpp"
#include "config/sandbox_config.hpp"
#include "config/workspace_keys.hpp"

// The layered runtime configuration: up to five JSON files of the user and
// the workspace, merged key by key (later files win), and the typed features
// the engine runs with, derived from the merged object. MCP servers are the
// exception: they are validated and collected per file, so a broken
// definition is reported in whichever file holds it.
namespace runtime {

/// The layer a configuration file belongs to, in merge order.
enum class ConfigSource { User, Project, Local };

/// "User", "Project" or "Local".
std::string_view config_source_name(ConfigSource source);

struct ConfigEntry {
  ConfigSource source = ConfigSource::User;
  std::filesystem::path path;

  bool operator==(const ConfigEntry&) const = default;
};

/// A failed load. I/O failures carry the system's reason alone (no path);
/// every other message starts with the offending file's path or with
/// "merged settings." and the key.
struct ConfigError {
  std::string message;
};

/// Shell commands per hook event, each list in file order. The field order
/// is the event order of the configuration's `hooks` object.
struct RuntimeHookConfig {
  std::vector<std::string> pre_tool_use;
  std::vector<std::string> post_tool_use;
  std::vector<std::string> before_model;
  std::vector<std::string> after_model;
  std::vector<std::string> before_agent;
  std::vector<std::string> after_agent;
  std::vector<std::string> pre_compress;
  std::vector<std::string> before_tool_selection;
  std::vector<std::string> cwd_changed;
  std::vector<std::string> file_changed;
  std::vector<std::string> session_start;
  std::vector<std::string> session_end;
  std::vector<std::string> task_created;
  std::vector<std::string> notification;
  std::vector<std::string> stop;

  bool operator==(const RuntimeHookConfig&) const = default;
};

struct RuntimePluginConfig {
  std::map<std::string, bool> enabled_plugins;
  std::vector<std::string> external_directories;
  std::optional<std::string> install_root;
  std::optional<std::string> registry_path;
  std::optional<std::string> bundled_root;

  bool operator==(const RuntimePluginConfig&) const = default;
};

/// The account OAuth client of the top-level `oauth` key.
struct OAuthConfig {
  std::string client_id;
  std::string authorize_url;
  std::string token_url;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> manual_redirect_url;
  std::vector<std::string> scopes;

  bool operator==(const OAuthConfig&) const = default;
};

struct McpOAuthConfig {
  std::optional<std::string> client_id;
  std::optional<std::uint16_t> callback_port;
  std::optional<std::string> auth_server_metadata_url;
  std::optional<bool> xaa;

  bool operator==(const McpOAuthConfig&) const = default;
};

/// An "sse" or "http" server. `headers_helper` is carried, never run here.
struct McpRemoteServerConfig {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> headers_helper;
  std::optional<McpOAuthConfig> oauth;

  bool operator==(const McpRemoteServerConfig&) const = default;
};

struct McpStdioServerConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const McpStdioServerConfig&) const = default;
};

struct McpSseServerConfig : McpRemoteServerConfig {
  bool operator==(const McpSseServerConfig&) const = default;
};

struct McpHttpServerConfig : McpRemoteServerConfig {
  bool operator==(const McpHttpServerConfig&) const = default;
};

struct McpWebSocketServerConfig {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<std::string> headers_helper;

  bool operator==(const McpWebSocketServerConfig&) const = default;
};

struct McpSdkServerConfig {
  std::string name;

  bool operator==(const McpSdkServerConfig&) const = default;
};

/// A "tarvik-proxy" server, reached through the maker's gateway.
struct McpManagedProxyServerConfig {
  std::string url;
  std::string id;

  bool operator==(const McpManagedProxyServerConfig&) const = default;
};

/// One server definition, chosen by its `type` key ("stdio" when absent).
using McpServerConfig =
    std::variant<McpStdioServerConfig, McpSseServerConfig, McpHttpServerConfig,
                 McpWebSocketServerConfig, McpSdkServerConfig, McpManagedProxyServerConfig>;

struct ScopedMcpServerConfig {
  ConfigSource scope = ConfigSource::User;
  McpServerConfig config;

  bool operator==(const ScopedMcpServerConfig&) const = default;
};

/// Server name to definition, ascending by name.
using McpConfigCollection = std::map<std::string, ScopedMcpServerConfig>;

/// The permission levels a configuration file may name.
enum class ResolvedPermissionMode { ReadOnly, WorkspaceWrite, DangerFullAccess };

/// The permission level of the same name.
PermissionMode to_permission_mode(ResolvedPermissionMode mode);

struct RuntimeFeatureConfig {
  RuntimeHookConfig hooks;
  RuntimePluginConfig plugins;
  McpConfigCollection mcp;
  std::optional<OAuthConfig> oauth;
  std::optional<std::string> model;
  std::optional<ResolvedPermissionMode> permission_mode;
  SandboxConfig sandbox;

  bool operator==(const RuntimeFeatureConfig&) const = default;
};

/// An immutable snapshot of the merged layers.
struct RuntimeConfig {
  /// Every key of every loaded file, merged.
  JsonObject merged;
  /// The files actually read and merged, in merge order.
  std::vector<ConfigEntry> loaded_entries;
  /// What each of `loaded_entries` contributed (after the trust filter),
  /// in the same order: a view that leaves out some layers is built from
  /// these.
  std::vector<JsonObject> layer_objects;
  RuntimeFeatureConfig feature_config;

  /// The merged value of a top-level key; null when no layer sets it.
  const JsonValue* get(std::string_view key) const;
  /// A copy of the merged object as a JSON object value.
  JsonValue as_json() const;
};

/// The top-level keys the layered configuration reads.
namespace config_keys {
inline constexpr std::string_view kHooks = "hooks";
inline constexpr std::string_view kEnabledPlugins = "enabledPlugins";
inline constexpr std::string_view kPlugins = "plugins";
inline constexpr std::string_view kOAuth = "oauth";
inline constexpr std::string_view kModel = "model";
inline constexpr std::string_view kPermissionMode = "permissionMode";
inline constexpr std::string_view kPermissions = "permissions";
inline constexpr std::string_view kSandbox = "sandbox";
inline constexpr std::string_view kMcpServers = "mcpServers";
}  // namespace config_keys

/// Every key of `config_keys`, for checks that must see them all.
std::span<const std::string_view> runtime_config_keys();

/// Reads the layers of one workspace and one user configuration home.
/// Callers pass the working directory and `default_config_home()`.
struct ConfigLoader {
  std::filesystem::path cwd;
  std::filesystem::path config_home;
  /// The user layers as read once (a server's start); when set they are
  /// taken from here, and no user settings file is opened.
  std::shared_ptr<const UserSettingsFiles> user_files;

  /// The five layer files in merge order, whether or not they exist:
  /// <parent of config_home>/.tarvik.json and <config_home>/settings.json
  /// (User), <cwd>/.tarvik.json and <cwd>/.tarvik/settings.json (Project),
  /// <cwd>/.tarvik/settings.local.json (Local).
  std::vector<ConfigEntry> discover() const;

  /// The one way to a workspace's configuration: reads and merges the
  /// layers that exist and derives the features. With
  /// `WorkspaceTrust::Untrusted` each workspace layer (Project, Local) keeps
  /// only what `workspace_key_rules()` lets an untrusted layer keep before it
  /// is merged, so whatever runs a program, loads code, sets the
  /// environment, sends something elsewhere or widens what tools may do
  /// comes from the User layers alone. Missing files are skipped, as is a
  /// `.tarvik.json` that is not a JSON object; any other fault ends the load
  /// with its ConfigError.
  tl::expected<RuntimeConfig, ConfigError> load(WorkspaceTrust trust) const;
};

/// Merges `source` into `target`: where both hold an object under a key the
/// objects are merged the same way; otherwise the source's value replaces
/// the target's (arrays are replaced, never joined).
void deep_merge_objects(JsonObject& target, const JsonObject& source);

/// The level a configuration label names (exact, case-sensitive match), or
/// "<context>: unsupported permission mode <label>. Use read-only,
/// workspace-write, or danger-full-access.".
tl::expected<ResolvedPermissionMode, ConfigError> parse_permission_mode_label(
    std::string_view label, std::string_view context);

/// An "sse"/"http" server object; errors name `context`, the server.
tl::expected<McpRemoteServerConfig, ConfigError> parse_mcp_remote_server_config(
    const JsonObject& server, std::string_view context);

/// The text under `key`; "<context>: missing string field <key>" when it is
/// absent or not a string.
tl::expected<std::string, ConfigError> required_config_string(const JsonObject& object,
                                                              std::string_view key,
                                                              std::string_view context);

// Typed reads of one key of an object. Absent gives std::nullopt; a value of
// the wrong kind fails with "<context>: field <key> must be ...".

/// "... must be a string".
tl::expected<std::optional<std::string>, ConfigError> optional_string(
    const JsonObject& object, std::string_view key, std::string_view context);

/// "... must be a boolean".
tl::expected<std::optional<bool>, ConfigError> optional_bool(
    const JsonObject& object, std::string_view key, std::string_view context);

/// "... must be an integer", or "<context>: field <key> is out of range"
/// outside 0-65535.
tl::expected<std::optional<std::uint16_t>, ConfigError> optional_u16(
    const JsonObject& object, std::string_view key, std::string_view context);

/// "... must be an object", or "... must contain only string values".
tl::expected<std::optional<std::map<std::string, std::string>>, ConfigError>
optional_string_map(const JsonObject& object, std::string_view key, std::string_view context);

/// "... must be an array", or "... must contain only strings".
tl::expected<std::optional<std::vector<std::string>>, ConfigError> optional_string_array(
    const JsonObject& object, std::string_view key, std::string_view context);

/// Part of the loader: validates the `mcpServers` object of one layer file
/// and puts each server into `servers` under its name, tagged with the
/// layer; a name already there is replaced whole. Errors name the file and
/// the server. MCP server definitions are read per layer file, not from the
/// merged object.
tl::expected<void, ConfigError> collect_mcp_servers(const JsonObject& layer,
                                                    const ConfigEntry& entry,
                                                    McpConfigCollection& servers);

/// Reads each user settings file a turn's readers would open, once: the
/// configuration loader's user layers for `config_home` and for the default
/// configuration home, and the typed settings' user layer (the settings
/// home's `settings.json` and its fallback under HOME).
UserSettingsFiles read_user_settings_files(const std::filesystem::path& config_home);

}  // namespace runtime
