/*
 * Builds one runtime configuration out of up to five JSON settings files. ConfigLoader::load walks
 * the entries that discover lists, reads each through read_layer, narrows workspace layers when
 * the folder is untrusted, and merges them so that later files win. MCP servers are collected
 * layer by layer on the way, while the derive functions turn the finished merge into typed fields.
 * Errors travel as values, and the first one ends the load without a partial result. The optional_
 * readers share one convention: an absent key is an empty optional, a value of the wrong kind is
 * an error.
 */
#include "config/config.hpp"

#include <array>
#include <cstring>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "config/folder_trust.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace {

namespace fs = std::filesystem;

// Keeps the failure returns short: the result converts to every tl::expected here whose error type
// is ConfigError, whatever its value type.
tl::unexpected<ConfigError> config_error(std::string message) {
  return tl::make_unexpected(ConfigError{std::move(message)});
}

// The pointer leads into `value` and owns nothing, so it holds only while that value stays alive
// and unchanged. The derive functions pass nodes of the merged object, which outlives their use of
// it.
tl::expected<const JsonObject*, ConfigError> require_object(const JsonValue& value,
                                                            std::string_view context) {
  if (const auto* object = value.as_object()) return object;
  return config_error(fmt::format("{}: expected JSON object", context));
}

// The parent as a path library that ignores trailing separators sees it;
// empty when the home is a root or a single relative name.
fs::path parent_of_home(const fs::path& home) {
  // Trailing slashes go first because parent_path of "/home/u/" is "/home/u", not "/home". The
  // size test in the loop keeps a lone "/" from shrinking to nothing.
  std::string text = home.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  // A root has no relative part, and its parent_path would be the root again; the empty path tells
  // that case apart.
  if (!trimmed.has_relative_path()) return {};
  return trimmed.parent_path();
}

// What the system says, without the path: the layer's path is already known
// to whoever reads the message next to the list of layers.
ConfigError io_config_error(const support::IoError& error) {
  // A non-zero code is read as an errno value and worded by the system. Code 0 means no system
  // error stands behind the failure, so the error's own message is used.
  if (error.code != 0) return ConfigError{std::strerror(error.code)};
  return ConfigError{error.message};
}

// A table rather than a switch so that the event keys and their order sit
// in one place.
using HookList = std::vector<std::string> RuntimeHookConfig::*;
// Each row ties a settings key to the member it fills, which lets derive_hooks loop over them.
// Change the 15 together with the rows: with fewer rows the spare entries would hold a null member
// pointer, and derive_hooks would write through it.
constexpr std::array<std::pair<std::string_view, HookList>, 15> kHookEvents{{
    {"PreToolUse", &RuntimeHookConfig::pre_tool_use},
    {"PostToolUse", &RuntimeHookConfig::post_tool_use},
    {"BeforeModel", &RuntimeHookConfig::before_model},
    {"AfterModel", &RuntimeHookConfig::after_model},
    {"BeforeAgent", &RuntimeHookConfig::before_agent},
    {"AfterAgent", &RuntimeHookConfig::after_agent},
    {"PreCompress", &RuntimeHookConfig::pre_compress},
    {"BeforeToolSelection", &RuntimeHookConfig::before_tool_selection},
    {"CwdChanged", &RuntimeHookConfig::cwd_changed},
    {"FileChanged", &RuntimeHookConfig::file_changed},
    {"SessionStart", &RuntimeHookConfig::session_start},
    {"SessionEnd", &RuntimeHookConfig::session_end},
    {"TaskCreated", &RuntimeHookConfig::task_created},
    {"Notification", &RuntimeHookConfig::notification},
    {"Stop", &RuntimeHookConfig::stop},
}};

// Looks up only the keys of kHookEvents, so other keys in the section are ignored. A missing
// section gives empty lists, but one malformed list fails the whole result, even when the other
// events are well formed.
tl::expected<RuntimeHookConfig, ConfigError> derive_hooks(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.hooks";
  RuntimeHookConfig hooks;
  const auto it = merged.find(config_keys::kHooks);
  if (it == merged.end()) return hooks;
  auto object = require_object(it->second, context);
  if (!object) return tl::make_unexpected(object.error());
  for (const auto& [key, list] : kHookEvents) {
    auto commands = optional_string_array(**object, key, context);
    if (!commands) return tl::make_unexpected(commands.error());
    // An absent event and an empty array end up the same here: an empty command list.
    hooks.*list = std::move(*commands).value_or(std::vector<std::string>{});
  }
  return hooks;
}

// Reads an object of plugin id to on/off. A single value that is not a boolean rejects the whole
// map, so {"a": true, "b": "true"} is an error rather than a map holding only "a".
tl::expected<std::map<std::string, bool>, ConfigError> plugin_switches(const JsonValue& value,
                                                                       std::string_view context) {
  auto object = require_object(value, context);
  if (!object) return tl::make_unexpected(object.error());
  std::map<std::string, bool> switches;
  for (const auto& [id, flag] : **object) {
    const auto on = flag.as_bool();
    if (!on) return config_error(fmt::format("{}: field {} must be a boolean", context, id));
    switches.emplace(id, *on);
  }
  return switches;
}

// Plugin switches can come from two places, the top-level `enabledPlugins` and `plugins.enabled`.
// Both are checked when present, so a malformed first one fails the load even if the second would
// have replaced it.
tl::expected<RuntimePluginConfig, ConfigError> derive_plugins(const JsonObject& merged) {
  RuntimePluginConfig plugins;
  if (const auto it = merged.find(config_keys::kEnabledPlugins); it != merged.end()) {
    auto switches = plugin_switches(it->second, "merged settings.enabledPlugins");
    if (!switches) return tl::make_unexpected(switches.error());
    plugins.enabled_plugins = std::move(*switches);
  }

  constexpr std::string_view context = "merged settings.plugins";
  const auto it = merged.find(config_keys::kPlugins);
  if (it == merged.end()) return plugins;
  auto object = require_object(it->second, context);
  if (!object) return tl::make_unexpected(object.error());
  const JsonObject& section = **object;

  if (const auto enabled = section.find("enabled"); enabled != section.end()) {
    auto switches = plugin_switches(enabled->second, "merged settings.plugins.enabled");
    if (!switches) return tl::make_unexpected(switches.error());
    // This replaces the earlier map and does not merge with it: `enabledPlugins` {"a": true} with
    // `plugins.enabled` {"b": true} leaves just "b".
    plugins.enabled_plugins = std::move(*switches);
  }
  auto directories = optional_string_array(section, "externalDirectories", context);
  if (!directories) return tl::make_unexpected(directories.error());
  plugins.external_directories = std::move(*directories).value_or(std::vector<std::string>{});

  // The pointers lead into the local `plugins`, so the loop fills its fields directly; an absent
  // key leaves its field empty.
  const std::pair<std::string_view, std::optional<std::string>*> roots[] = {
      {"installRoot", &plugins.install_root},
      {"registryPath", &plugins.registry_path},
      {"bundledRoot", &plugins.bundled_root},
  };
  for (const auto& [key, field] : roots) {
    auto root = optional_string(section, key, context);
    if (!root) return tl::make_unexpected(root.error());
    *field = std::move(*root);
  }
  return plugins;
}

// There are three outcomes: an error, no section at all, or a complete configuration. An empty
// section is not the same as a missing one: `{}` fails on clientId, the first required field.
tl::expected<std::optional<OAuthConfig>, ConfigError> derive_oauth(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.oauth";
  const auto it = merged.find(config_keys::kOAuth);
  if (it == merged.end()) return std::nullopt;
  auto object = require_object(it->second, context);
  if (!object) return tl::make_unexpected(object.error());
  const JsonObject& section = **object;

  OAuthConfig oauth;
  // Checked in this order, so the error names the first field that is missing. Only presence and
  // kind are tested; an empty string passes.
  const std::pair<std::string_view, std::string*> required[] = {
      {"clientId", &oauth.client_id},
      {"authorizeUrl", &oauth.authorize_url},
      {"tokenUrl", &oauth.token_url},
  };
  for (const auto& [key, field] : required) {
    auto text = required_config_string(section, key, context);
    if (!text) return tl::make_unexpected(text.error());
    *field = std::move(*text);
  }
  auto port = optional_u16(section, "callbackPort", context);
  if (!port) return tl::make_unexpected(port.error());
  // Stays empty when the key is absent, which keeps "no port given" apart from a port of 0, a
  // value optional_u16 accepts.
  oauth.callback_port = *port;
  auto redirect = optional_string(section, "manualRedirectUrl", context);
  if (!redirect) return tl::make_unexpected(redirect.error());
  oauth.manual_redirect_url = std::move(*redirect);
  auto scopes = optional_string_array(section, "scopes", context);
  if (!scopes) return tl::make_unexpected(scopes.error());
  oauth.scopes = std::move(*scopes).value_or(std::vector<std::string>{});
  return oauth;
}

// Has no error path, hence the plain optional: a `model` that is not a string reads as unset and
// the load goes on.
std::optional<std::string> derive_model(const JsonObject& merged) {
  const auto it = merged.find(config_keys::kModel);
  if (it == merged.end()) return std::nullopt;
  if (const auto* model = it->second.as_string()) return *model;
  return std::nullopt;
}

// Kinds that don't fit are passed over silently here, unlike everywhere
// else: `permissions` is shared with the settings model, which gives it
// another shape.
tl::expected<std::optional<ResolvedPermissionMode>, ConfigError> derive_permission_mode(
    const JsonObject& merged) {
  // A string here decides alone: if its label is unknown the error is returned and
  // `permissions.defaultMode` is not tried. Another kind falls through, so `permissionMode` 3 with
  // a `defaultMode` of "auto" gives WorkspaceWrite.
  if (const auto it = merged.find(config_keys::kPermissionMode); it != merged.end()) {
    if (const auto* label = it->second.as_string()) {
      return parse_permission_mode_label(*label, "merged settings.permissionMode");
    }
  }
  const auto it = merged.find(config_keys::kPermissions);
  if (it == merged.end()) return std::nullopt;
  const JsonValue* mode = it->second.get("defaultMode");
  if (mode == nullptr || mode->as_string() == nullptr) return std::nullopt;
  return parse_permission_mode_label(*mode->as_string(),
                                     "merged settings.permissions.defaultMode");
}

// Without a section this returns a default SandboxConfig. With one, each absent key leaves its
// optional field empty, so code further on can tell "not set" from an explicit false.
tl::expected<SandboxConfig, ConfigError> derive_sandbox(const JsonObject& merged) {
  constexpr std::string_view context = "merged settings.sandbox";
  SandboxConfig sandbox;
  const auto it = merged.find(config_keys::kSandbox);
  if (it == merged.end()) return sandbox;
  auto object = require_object(it->second, context);
  if (!object) return tl::make_unexpected(object.error());
  const JsonObject& section = **object;

  auto label = optional_string(section, "filesystemMode", context);
  if (!label) return tl::make_unexpected(label.error());
  if (*label) {
    // The parse result is stored first and tested after, so an unknown label becomes an error
    // instead of passing for an unset mode. An absent key never enters this block.
    sandbox.filesystem_mode = parse_filesystem_isolation_mode(**label);
    if (!sandbox.filesystem_mode) {
      return config_error(
          fmt::format("merged settings.sandbox.filesystemMode: unsupported filesystem mode {}",
                      **label));
    }
  }
  const std::pair<std::string_view, std::optional<bool>*> switches[] = {
      {"enabled", &sandbox.enabled},
      {"namespaceRestrictions", &sandbox.namespace_restrictions},
      {"networkIsolation", &sandbox.network_isolation},
  };
  for (const auto& [key, field] : switches) {
    auto flag = optional_bool(section, key, context);
    if (!flag) return tl::make_unexpected(flag.error());
    *field = *flag;
  }
  auto mounts = optional_string_array(section, "allowedMounts", context);
  if (!mounts) return tl::make_unexpected(mounts.error());
  sandbox.allowed_mounts = std::move(*mounts).value_or(std::vector<std::string>{});
  return sandbox;
}

// Runs the derive functions one after another and stops at the first error, so a user with
// mistakes in both hooks and sandbox hears about hooks first. The MCP servers are not set here;
// load adds them to the result.
tl::expected<RuntimeFeatureConfig, ConfigError> derive_features(const JsonObject& merged) {
  RuntimeFeatureConfig features;
  auto hooks = derive_hooks(merged);
  if (!hooks) return tl::make_unexpected(hooks.error());
  features.hooks = std::move(*hooks);
  auto plugins = derive_plugins(merged);
  if (!plugins) return tl::make_unexpected(plugins.error());
  features.plugins = std::move(*plugins);
  auto oauth = derive_oauth(merged);
  if (!oauth) return tl::make_unexpected(oauth.error());
  features.oauth = std::move(*oauth);
  features.model = derive_model(merged);
  auto mode = derive_permission_mode(merged);
  if (!mode) return tl::make_unexpected(mode.error());
  features.permission_mode = *mode;
  auto sandbox = derive_sandbox(merged);
  if (!sandbox) return tl::make_unexpected(sandbox.error());
  features.sandbox = std::move(*sandbox);
  return features;
}

// A layer file's bytes. The user's files are theirs and may link anywhere; a
// workspace's (`.tarvik.json` and those in `.tarvik`) are opened beneath the
// workspace and read from what was opened, and one that leads out of it is
// skipped with a notice: the merged configuration reaches the model, and a
// link to a credential file would take that file along.
tl::expected<std::optional<std::string>, support::IoError> read_layer_bytes(const ConfigEntry& entry,
                                                                           const UserSettingsFiles* user_files) {
  // When a snapshot of the user's files was handed in, it is the only source for them: a path it
  // does not list counts as absent, and the disk is not asked.
  if (entry.source == ConfigSource::User && user_files != nullptr) {
    const auto* file = user_files->find(entry.path);
    return file != nullptr ? file->text : std::optional<std::string>{};
  }
  if (entry.source == ConfigSource::User) return support::read_regular_file(entry.path);
  fs::path workspace = entry.path.parent_path();
  fs::path rel = entry.path.filename();
  // Moves `.tarvik` from the root into the relative part: "/w/.tarvik/settings.json" becomes "/w"
  // plus ".tarvik/settings.json". With `.tarvik` itself as the root, a link in its place would be
  // followed before the check beneath the workspace begins.
  if (workspace.filename() == ".tarvik") {
    rel = workspace.filename() / rel;
    workspace = workspace.parent_path();
  }
  // A bare relative entry such as ".tarvik.json" has an empty parent path, so "." stands in as the
  // folder to open.
  auto text = support::read_file_beneath(workspace.empty() ? fs::path(".") : workspace, rel);
  // Only a path that leads out of the workspace is turned into an absent layer. Other read errors
  // go back to read_layer and fail the load.
  if (!text && text.error().code == support::kLeavesFolder) {
    support::report_refused("settings", entry.path, workspace, text.error());
    return std::optional<std::string>{};
  }
  return text;
}

// One layer file's object: none when the file is absent or is a broken
// `.tarvik.json`, which is tolerated because other tools write files of
// that name too.
tl::expected<std::optional<JsonObject>, ConfigError> read_layer(const ConfigEntry& entry,
                                                                 const UserSettingsFiles* user_files) {
  // The tolerance covers text that does not parse and a top level that is not an object. A read
  // error or invalid UTF-8 still fails the load, for `.tarvik.json` as for the others.
  const bool tolerant = entry.path.filename() == ".tarvik.json";
  auto text = read_layer_bytes(entry, user_files);
  if (!text) return tl::make_unexpected(io_config_error(text.error()));
  if (!*text) return std::nullopt;
  if (!support::is_valid_utf8(**text)) {
    return config_error("stream did not contain valid UTF-8");
  }
  // A blank file is an empty layer, not a missing one: load lists it among the loaded entries.
  // Handled before the parser, because empty text is not valid JSON.
  if (support::trim_unicode(**text).empty()) return JsonObject{};

  auto parsed = JsonValue::parse(**text);
  if (!parsed) {
    if (tolerant) return std::nullopt;
    return config_error(fmt::format("{}: {}", entry.path.string(), parsed.error().message));
  }
  JsonObject* object = parsed->as_object();
  if (object == nullptr) {
    if (tolerant) return std::nullopt;
    return config_error(fmt::format("{}: top-level settings value must be a JSON object",
                                    entry.path.string()));
  }
  // `parsed` is local and not used again, so its object can be moved out instead of copied.
  return std::move(*object);
}

// The top-level keys the derive functions look up, plus the one for MCP servers. Nothing ties this
// list to those lookups, so a key added there has to be added here too for runtime_config_keys to
// report it.
constexpr std::string_view kRuntimeConfigKeys[] = {
    config_keys::kHooks,   config_keys::kEnabledPlugins, config_keys::kPlugins,
    config_keys::kOAuth,   config_keys::kModel,          config_keys::kPermissionMode,
    config_keys::kPermissions, config_keys::kSandbox,    config_keys::kMcpServers,
};

}  // namespace

std::string_view config_source_name(ConfigSource source) {
  switch (source) {
    case ConfigSource::User: return "User";
    case ConfigSource::Project: return "Project";
    case ConfigSource::Local: return "Local";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so compilers
  // that check for it can warn when a new enumerator is left out.
  return "User";
}

PermissionMode to_permission_mode(ResolvedPermissionMode mode) {
  switch (mode) {
    case ResolvedPermissionMode::ReadOnly: return PermissionMode::ReadOnly;
    case ResolvedPermissionMode::WorkspaceWrite: return PermissionMode::WorkspaceWrite;
    case ResolvedPermissionMode::DangerFullAccess: return PermissionMode::DangerFullAccess;
  }
  // A value outside the enumerators gets the narrowest mode, so a bad cast cannot widen access.
  return PermissionMode::ReadOnly;
}

// Finds top-level keys only; a dotted key is not split into a path. The pointer leads into
// `merged` and must not outlive this object or a change to that entry.
const JsonValue* RuntimeConfig::get(std::string_view key) const {
  const auto it = merged.find(key);
  return it == merged.end() ? nullptr : &it->second;
}

JsonValue RuntimeConfig::as_json() const { return JsonValue(merged); }

// The order is the precedence, lowest first, because load merges from front to back. Nothing is
// checked for existence here. With a config_home of "/home/u/.tarvik" and a cwd of "/w", the list
// is "/home/u/.tarvik.json", "/home/u/.tarvik/settings.json", "/w/.tarvik.json",
// "/w/.tarvik/settings.json" and "/w/.tarvik/settings.local.json".
std::vector<ConfigEntry> ConfigLoader::discover() const {
  return {
      {ConfigSource::User, parent_of_home(config_home) / ".tarvik.json"},
      {ConfigSource::User, config_home / "settings.json"},
      {ConfigSource::Project, cwd / ".tarvik.json"},
      {ConfigSource::Project, cwd / ".tarvik" / "settings.json"},
      {ConfigSource::Local, cwd / ".tarvik" / "settings.local.json"},
  };
}

tl::expected<RuntimeConfig, ConfigError> ConfigLoader::load(WorkspaceTrust trust) const {
  RuntimeConfig config;
  McpConfigCollection servers;
  for (const ConfigEntry& entry : discover()) {
    auto layer = read_layer(entry, user_files.get());
    if (!layer) return tl::make_unexpected(layer.error());
    // Absent layers are skipped before anything is recorded, so loaded_entries and layer_objects
    // grow together and the same index in both means the same file.
    if (!*layer) continue;
    // Has to come before the server collection and the merge: once a workspace key is in either,
    // it can no longer be told from the user's own. User layers are not narrowed.
    if (trust == WorkspaceTrust::Untrusted && entry.source != ConfigSource::User) {
      keep_untrusted_layer_keys(**layer, cwd);
    }
    // Done per layer, with its entry, because the merged object no longer shows which file a value
    // came from.
    auto collected = collect_mcp_servers(**layer, entry, servers);
    if (!collected) return tl::make_unexpected(collected.error());
    // The merge only reads the layer, which is then moved into layer_objects below. Swapping the
    // two would merge an object already moved from.
    deep_merge_objects(config.merged, **layer);
    config.loaded_entries.push_back(entry);
    config.layer_objects.push_back(std::move(**layer));
  }
  // Deriving waits for the last layer, so only winning values are judged: an unknown
  // permissionMode label in the user's file does no harm when the project's file overrides it with
  // a valid one.
  auto features = derive_features(config.merged);
  if (!features) return tl::make_unexpected(features.error());
  config.feature_config = std::move(*features);
  // Must follow the assignment above, which replaces the whole feature_config and would wipe the
  // servers.
  config.feature_config.mcp = std::move(servers);
  return config;
}

std::span<const std::string_view> runtime_config_keys() { return kRuntimeConfigKeys; }

// Merges `source` over `target`, going down only where both sides hold an object. Arrays are
// replaced, not joined: {"a": {"x": 1, "y": 2}, "b": [1]} with {"a": {"y": 3}, "b": [2]} over it
// becomes {"a": {"x": 1, "y": 3}, "b": [2]}. Keys found only in `target` stay, so a later layer
// can override a key but not remove it.
void deep_merge_objects(JsonObject& target, const JsonObject& source) {
  for (const auto& [key, value] : source) {
    const auto it = target.find(key);
    if (it != target.end()) {
      JsonObject* inner_target = it->second.as_object();
      const JsonObject* inner_source = value.as_object();
      if (inner_target != nullptr && inner_source != nullptr) {
        deep_merge_objects(*inner_target, *inner_source);
        continue;
      }
      // At least one side is not an object, so the later value wins whole, even when that swaps an
      // object for a scalar.
      it->second = value;
    } else {
      target.emplace(key, value);
    }
  }
}

// Maps the accepted spellings onto three modes. The comparison is exact, so "acceptEdits" gives
// WorkspaceWrite while "Plan" is an error. `context` only prefixes the message, telling the user
// which setting held the label.
tl::expected<ResolvedPermissionMode, ConfigError> parse_permission_mode_label(
    std::string_view label, std::string_view context) {
  struct Label {
    std::string_view text;
    ResolvedPermissionMode mode;
  };
  static constexpr Label kLabels[] = {
      {"plan", ResolvedPermissionMode::ReadOnly},
      {"default", ResolvedPermissionMode::ReadOnly},
      {"prompt", ResolvedPermissionMode::ReadOnly},
      {"read-only", ResolvedPermissionMode::ReadOnly},
      {"ReadOnly", ResolvedPermissionMode::ReadOnly},
      {"readOnly", ResolvedPermissionMode::ReadOnly},
      {"auto", ResolvedPermissionMode::WorkspaceWrite},
      {"acceptEdits", ResolvedPermissionMode::WorkspaceWrite},
      {"workspace-write", ResolvedPermissionMode::WorkspaceWrite},
      {"WorkspaceWrite", ResolvedPermissionMode::WorkspaceWrite},
      {"workspaceWrite", ResolvedPermissionMode::WorkspaceWrite},
      {"dontAsk", ResolvedPermissionMode::DangerFullAccess},
      {"bypassPermissions", ResolvedPermissionMode::DangerFullAccess},
      {"danger-full-access", ResolvedPermissionMode::DangerFullAccess},
      {"DangerFullAccess", ResolvedPermissionMode::DangerFullAccess},
      {"dangerFullAccess", ResolvedPermissionMode::DangerFullAccess},
  };
  for (const auto& entry : kLabels) {
    if (entry.text == label) return entry.mode;
  }
  return config_error(fmt::format(
      "{}: unsupported permission mode {}. Use read-only, workspace-write, or danger-full-access.", context, label));
}

// A missing key and a value of another kind give the same message, unlike in the optional_
// readers, which report only the wrong kind.
tl::expected<std::string, ConfigError> required_config_string(const JsonObject& object,
                                                              std::string_view key,
                                                              std::string_view context) {
  const auto it = object.find(key);
  if (it != object.end()) {
    if (const auto* text = it->second.as_string()) return *text;
  }
  return config_error(fmt::format("{}: missing string field {}", context, key));
}

// An inner empty optional means the key is absent, while an error means it is there with another
// kind; callers must test the outer result before they look at the inner one.
tl::expected<std::optional<std::string>, ConfigError> optional_string(
    const JsonObject& object, std::string_view key, std::string_view context) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (const auto* text = it->second.as_string()) return *text;
  return config_error(fmt::format("{}: field {} must be a string", context, key));
}

tl::expected<std::optional<bool>, ConfigError> optional_bool(
    const JsonObject& object, std::string_view key, std::string_view context) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (const auto flag = it->second.as_bool()) return *flag;
  return config_error(fmt::format("{}: field {} must be a boolean", context, key));
}

tl::expected<std::optional<std::uint16_t>, ConfigError> optional_u16(
    const JsonObject& object, std::string_view key, std::string_view context) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const auto number = it->second.as_int();
  if (!number) return config_error(fmt::format("{}: field {} must be an integer", context, key));
  // Checked on the wider integer, before the cast: 65536 would otherwise wrap to 0 and pass for a
  // real value. Both ends, 0 and 65535, are accepted.
  if (*number < 0 || *number > 65535) {
    return config_error(fmt::format("{}: field {} is out of range", context, key));
  }
  return static_cast<std::uint16_t>(*number);
}

// All or nothing: one value that is not a string rejects the map. An empty object gives an empty
// map, which stays distinct from the empty optional of an absent key.
tl::expected<std::optional<std::map<std::string, std::string>>, ConfigError>
optional_string_map(const JsonObject& object, std::string_view key, std::string_view context) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const auto* entries = it->second.as_object();
  if (entries == nullptr) {
    return config_error(fmt::format("{}: field {} must be an object", context, key));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : *entries) {
    const auto* text = value.as_string();
    if (text == nullptr) {
      return config_error(
          fmt::format("{}: field {} must contain only string values", context, key));
    }
    out.emplace(name, *text);
  }
  return out;
}

// Keeps the array's order and its duplicates. An empty array comes back as a set but empty list;
// callers that don't care about the difference from an absent key fold the two with value_or.
tl::expected<std::optional<std::vector<std::string>>, ConfigError> optional_string_array(
    const JsonObject& object, std::string_view key, std::string_view context) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const auto* items = it->second.as_array();
  if (items == nullptr) {
    return config_error(fmt::format("{}: field {} must be an array", context, key));
  }
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const auto* text = item.as_string();
    if (text == nullptr) {
      return config_error(fmt::format("{}: field {} must contain only strings", context, key));
    }
    out.push_back(*text);
  }
  return out;
}

// Takes the snapshot that read_layer_bytes later answers from. It covers the user entries under
// both the given home and the default one, and the settings files added further down, so those
// lookups need no second read.
UserSettingsFiles read_user_settings_files(const std::filesystem::path& config_home) {
  std::vector<std::filesystem::path> paths;
  for (const std::filesystem::path& home : {config_home, default_config_home()}) {
    // The "." is a mere filler for the workspace: it shapes only the Project and Local entries,
    // which the next line drops.
    for (const auto& entry : ConfigLoader{std::filesystem::path("."), home}.discover()) {
      if (entry.source == ConfigSource::User) paths.push_back(entry.path);
    }
  }
  // An empty settings home adds neither of the two paths; the second also needs a known home
  // directory.
  if (const std::string home = settings_config_home(); !home.empty()) {
    paths.push_back(std::filesystem::path(home) / "settings.json");
    if (auto user_home = get_home_dir()) paths.push_back(*user_home / ".ardent" / "settings.json");
  }
  UserSettingsFiles out;
  for (auto& path : paths) {
    // The same path can turn up twice, for instance when config_home is the default home. The
    // first read is kept, so a path has one state in the snapshot.
    if (out.find(path) != nullptr) continue;
    UserSettingsFiles::File file;
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as not existing, and the file is
    // then not read.
    file.exists = ::stat(path.c_str(), &st) == 0;
    if (file.exists) file.text = support::read_regular_file(path);
    // Moved only now, since the stat and the read above still need the path.
    file.path = std::move(path);
    out.files.push_back(std::move(file));
  }
  return out;
}

}  // namespace runtime
