#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/hook_settings.hpp"
#include "config/mcp_json.hpp"
#include "config/memory_location.hpp"
#include "config/workspace_keys.hpp"
#include "config/user_settings_files.hpp"

// The typed reading of `settings.json` files: a user layer and a project
// layer merged into one value. Reading never fails; a missing, unreadable or
// invalid file is a layer of defaults. Nothing is cached, so an edit takes
// effect the next time settings are loaded.
namespace runtime {

struct PermissionRulesSettings {
  std::vector<std::string> allow;
  std::vector<std::string> ask;
  std::vector<std::string> deny;
  friend bool operator==(const PermissionRulesSettings&, const PermissionRulesSettings&) = default;
};

struct AutoModeSettings {
  std::vector<std::string> environment;
  std::vector<std::string> allow;
  std::vector<std::string> soft_deny;
  friend bool operator==(const AutoModeSettings&, const AutoModeSettings&) = default;
};

struct PluginSettings {
  std::vector<std::string> enabled;
  friend bool operator==(const PluginSettings&, const PluginSettings&) = default;
};

struct SkillSettings {
  bool enabled = true;
  friend bool operator==(const SkillSettings&, const SkillSettings&) = default;
};

struct SandboxFilesystemSettings {
  std::vector<std::string> allow_read;
  std::vector<std::string> allow_write;
  std::vector<std::string> deny_read;
  std::vector<std::string> deny_write;
  friend bool operator==(const SandboxFilesystemSettings&,
                         const SandboxFilesystemSettings&) = default;
};

struct SandboxNetworkSettings {
  std::vector<std::string> allowed_domains;
  std::vector<std::string> denied_domains;
  friend bool operator==(const SandboxNetworkSettings&, const SandboxNetworkSettings&) = default;
};

struct SandboxSettings {
  bool enabled = false;
  std::optional<std::string> mode;
  std::optional<SandboxFilesystemSettings> filesystem;
  std::optional<SandboxNetworkSettings> network;
  bool auto_allow_bash_if_sandboxed = false;
  friend bool operator==(const SandboxSettings&, const SandboxSettings&) = default;
};

struct ExtendedThinkingSettings {
  bool enabled = false;
  std::optional<std::uint32_t> budget_tokens;
  friend bool operator==(const ExtendedThinkingSettings&,
                         const ExtendedThinkingSettings&) = default;
};

struct SubagentSettings {
  std::vector<std::string> disabled_subagents;
  friend bool operator==(const SubagentSettings&, const SubagentSettings&) = default;
};

struct StatusLineSettings {
  std::optional<std::string> type;
  std::optional<std::string> command;
  friend bool operator==(const StatusLineSettings&, const StatusLineSettings&) = default;
};

/// One settings file, or the merge of two. A default-constructed value is
/// what an empty JSON object reads as.
struct Settings {
  std::optional<std::string> default_mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> permissions;
  std::optional<std::string> theme;
  std::optional<std::string> system_prompt;
  std::optional<std::uint32_t> max_turns;
  bool auto_compact = true;
  bool include_co_authored_by = true;
  bool auto_memory_enabled = true;
  std::optional<std::string> auto_memory_directory;
  std::map<std::string, std::string> env;
  std::vector<std::string> additional_directories;
  std::vector<std::string> tarvik_md_excludes;
  std::vector<std::string> file_suggestion_patterns;
  std::vector<std::string> exclude_from_context;
  PermissionRulesSettings permission_rules;
  std::optional<AutoModeSettings> auto_mode;
  McpServerMap mcp_servers;
  std::vector<std::string> allowed_mcp_servers;
  std::vector<std::string> denied_mcp_servers;
  PluginSettings plugins;
  std::map<std::string, bool> enabled_plugins;
  HookSettings hooks;
  bool disable_all_hooks = false;
  SkillSettings skills;
  std::optional<SandboxSettings> sandbox;
  std::map<std::string, std::string> model_aliases;
  std::optional<ExtendedThinkingSettings> extended_thinking;
  bool allow_model_selection = true;
  std::optional<std::string> force_model;
  std::optional<std::string> fallback_model;
  bool prompt_cache_enabled = true;
  SubagentSettings subagents;
  std::optional<std::string> terminal_theme;
  bool vi_mode_enabled = false;
  bool fast_mode_enabled = false;
  std::optional<StatusLineSettings> status_line;
  std::map<std::string, std::string> notification_hooks;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Strict reading with the settings file's rules: unknown keys skipped, a key
// given twice refused, null only for optional members, no coercion, counts as
// whole u32 numbers, absent keys defaulted, the array form of each record
// accepted. Each returns the decoder's error text on failure.
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, Settings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     PermissionRulesSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     AutoModeSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, PluginSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, SkillSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     SandboxSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     SandboxFilesystemSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     SandboxNetworkSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     ExtendedThinkingSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     SubagentSettings& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src,
                                                     StatusLineSettings& out);

/// The one way to a workspace's typed settings: the user layer merged with
/// the project layer of `working_dir` (an empty path means the current
/// directory). With `WorkspaceTrust::Untrusted` the project layer keeps only
/// what `workspace_key_rules()` lets an untrusted layer keep, and where the
/// memory file the workspace would get (its own choice or the default)
/// leads out of it through a link, `autoMemoryEnabled` is false. The user
/// layer counts in full either way. Never fails: an unusable layer counts
/// as defaults.
Settings load_settings(const std::filesystem::path& working_dir, WorkspaceTrust trust);

/// `load_settings`, and whether the memory location it gives is the one the
/// user's own layer names (which may lie anywhere), from the same read.
struct LoadedSettings {
  Settings settings;
  bool users_memory_location = false;
};
LoadedSettings load_settings_with_origin(const std::filesystem::path& working_dir, WorkspaceTrust trust);

/// `load_settings_with_origin` with the user layer taken from `user_files`
/// (read once, at a server's start) when given: no user settings file is
/// opened.
LoadedSettings load_settings_with_origin(const std::filesystem::path& working_dir, WorkspaceTrust trust,
                                         const UserSettingsFiles* user_files);

/// Every top-level key a settings file is read for, as the reader knows
/// them.
std::vector<std::string_view> settings_file_keys();


/// `base` followed by the entries of `extra` not already present (exact,
/// case-sensitive comparison); duplicates already in `base` stay.
std::vector<std::string> merge_vecs(std::vector<std::string> base, std::vector<std::string> extra);

/// Start-up's export of the merged `env` map: each entry is set unless the
/// variable already holds a non-empty UTF-8 value.
void export_settings_env(const Settings& settings);

}  // namespace runtime
