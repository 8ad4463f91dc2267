/*
 * Reads JSON settings files into layers and merges the user's layer with the workspace's. A layer
 * pairs the decoded values with a bit set, filled during decoding, of the booleans its file gave.
 * load_settings_with_origin drives the main path: it reads the user layer, then the project layer,
 * whose text is filtered when the workspace is untrusted, merges them field by field, and last
 * checks where the memory file lies. That path turns an unusable file into defaults, while
 * read_settings_file returns the error. One table of fields serves both the decoding and the list
 * of known keys.
 */
#include "config/settings.hpp"
#include "config/settings_internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bitset>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "config/environment.hpp"
#include "config/json.hpp"
#include "config/folder_trust.hpp"
#include "support/beneath.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;
using support::DecodeStatus;
using support::field;
using support::JsonSource;

namespace {

// The nine booleans whose layers are combined by who set them rather than by
// their value.
enum class SettingsFlag : std::size_t {
  AutoCompact,
  IncludeCoAuthoredBy,
  AutoMemoryEnabled,
  DisableAllHooks,
  SkillsEnabled,
  AllowModelSelection,
  PromptCacheEnabled,
  ViModeEnabled,
  FastModeEnabled,
  // Not a flag but the size of FlagSet, so it has to stay last; new flags go above it.
  Count,
};

using FlagSet = std::bitset<static_cast<std::size_t>(SettingsFlag::Count)>;

// One file's settings and the flags the file itself set.
struct SettingsLayer {
  Settings settings;
  // A bit is set when the key stood in the file, whatever its value, so an explicit false can be
  // told from a missing key.
  FlagSet explicit_flags;
};

// Reads a flag's boolean and notes that the file gave it.
struct FlagReader {
  // Null when no one needs to know which flags were given; otherwise the caller's set, which has
  // to outlive the decoding.
  FlagSet* seen;
  SettingsFlag flag;
  DecodeStatus operator()(JsonSource& src, bool& out) const {
    // The bit is set before the value is read, so it stays set even if the read fails. parse_layer
    // drops the whole layer in that case, so such a bit never reaches the merge.
    if (seen) seen->set(static_cast<std::size_t>(flag));
    return support::read_value(src, out);
  }
};

// Used both for the nested "skills" object of a settings file, with the file's flag set, and for a
// SkillSettings decoded alone, with null.
DecodeStatus read_skills(JsonSource& src, SkillSettings& out, FlagSet* seen) {
  return support::read_record(src, out, "SkillSettings",
                              field("enabled", &SkillSettings::enabled)
                                  .or_default()
                                  .read_with(FlagReader{seen, SettingsFlag::SkillsEnabled}));
}

// Every key defaults, so an empty object reads as the defaults. A file is an
// object only: read by position, an array would set whichever keys its
// values happen to line up with.
auto settings_fields(FlagSet* seen) {
  using S = Settings;
  // Captures the pointer by value because the field descriptors outlive this call. A new flag
  // needs an enum value, a flag_field entry in this table and a line in merge_layers.
  const auto flag_field = [seen](std::string_view key, bool S::*member, SettingsFlag flag) {
    return field(key, member).or_default().read_with(FlagReader{seen, flag});
  };
  // The single table of settings keys: read_settings decodes with it and settings_file_keys lists
  // it. A field added here but not in merge_layers is decoded and then lost in the merge, which
  // starts from default settings.
  return std::make_tuple(
      field("defaultMode", &S::default_mode).or_default(),
      field("model", &S::model).or_default(), field("effort", &S::effort).or_default(),
      field("permissions", &S::permissions).or_default(), field("theme", &S::theme).or_default(),
      field("systemPrompt", &S::system_prompt).or_default(),
      field("maxTurns", &S::max_turns).or_default(),
      flag_field("autoCompact", &S::auto_compact, SettingsFlag::AutoCompact),
      flag_field("includeCoAuthoredBy", &S::include_co_authored_by,
                 SettingsFlag::IncludeCoAuthoredBy),
      flag_field("autoMemoryEnabled", &S::auto_memory_enabled, SettingsFlag::AutoMemoryEnabled),
      field("autoMemoryDirectory", &S::auto_memory_directory).or_default(),
      field("env", &S::env).or_default(),
      field("additionalDirectories", &S::additional_directories).or_default(),
      field("tarvikMdExcludes", &S::tarvik_md_excludes).or_default(),
      field("fileSuggestionPatterns", &S::file_suggestion_patterns).or_default(),
      field("excludeFromContext", &S::exclude_from_context).or_default(),
      field("permissionRules", &S::permission_rules).or_default(),
      field("autoMode", &S::auto_mode).or_default(),
      field("mcpServers", &S::mcp_servers).or_default(),
      field("allowedMcpServers", &S::allowed_mcp_servers).or_default(),
      field("deniedMcpServers", &S::denied_mcp_servers).or_default(),
      field("plugins", &S::plugins).or_default(),
      field("enabledPlugins", &S::enabled_plugins).or_default(),
      field("hooks", &S::hooks).or_default(),
      flag_field("disableAllHooks", &S::disable_all_hooks, SettingsFlag::DisableAllHooks),
      field("skills", &S::skills).or_default().read_with([seen](JsonSource& s, SkillSettings& o) {
        // The nested object has to report into the same set as the top level. Without this reader,
        // {"skills":{"enabled":false}} would leave SkillsEnabled unmarked and the merge would
        // ignore the false.
        return read_skills(s, o, seen);
      }),
      field("sandbox", &S::sandbox).or_default(),
      field("modelAliases", &S::model_aliases).or_default(),
      field("extendedThinking", &S::extended_thinking).or_default(),
      flag_field("allowModelSelection", &S::allow_model_selection,
                 SettingsFlag::AllowModelSelection),
      field("forceModel", &S::force_model).or_default(),
      field("fallbackModel", &S::fallback_model).or_default(),
      flag_field("promptCacheEnabled", &S::prompt_cache_enabled, SettingsFlag::PromptCacheEnabled),
      field("subagents", &S::subagents).or_default(),
      field("terminalTheme", &S::terminal_theme).or_default(),
      flag_field("viModeEnabled", &S::vi_mode_enabled, SettingsFlag::ViModeEnabled),
      flag_field("fastModeEnabled", &S::fast_mode_enabled, SettingsFlag::FastModeEnabled),
      field("statusLine", &S::status_line).or_default(),
      field("notificationHooks", &S::notification_hooks).or_default());
}

DecodeStatus read_settings(JsonSource& src, Settings& out, FlagSet* seen) {
  // Unpacks the field table into the argument list of the record reader, so the table can grow
  // without a change here.
  return std::apply(
      [&](const auto&... fields) { return support::read_object_record(src, out, "Settings", fields...); },
      settings_fields(seen));
}

tl::unexpected<SettingsError> file_error(const fs::path& path, std::string_view reason) {
  return tl::make_unexpected(SettingsError{fmt::format("{}: {}", path.string(), reason)});
}

// Whether a candidate exists at all (following symlinks), whatever its kind:
// existence, not validity, decides whether a fallback is tried.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  // Any failure of stat counts as absent, including a dangling link or a parent folder that can't
  // be searched, so in those cases the fallback is still tried.
  return ::stat(path.c_str(), &st) == 0;
}

// The layer `text` holds, read from `path`. For a layer of an untrusted
// workspace, `untrusted_workspace` is that workspace: the text is read as
// strictly as any other, then read again with only what the workspace key
// list keeps, so the flags it set are the kept ones alone.
tl::expected<SettingsLayer, SettingsError> parse_layer(const std::string& text, const fs::path& path,
                                                       const fs::path* untrusted_workspace = nullptr) {
  // Checked on the raw bytes before decoding, so that bad encoding gets its own message under the
  // file's path.
  if (!support::is_valid_utf8(text)) return file_error(path, "stream did not contain valid UTF-8");
  SettingsLayer layer;
  auto status = support::decode_text_with(text, [&](JsonSource& src) {
    return read_settings(src, layer.settings, &layer.explicit_flags);
  });
  // This holds for an untrusted layer too: a wrong value under a key that the filter would drop
  // still rejects the whole file.
  if (!status) return file_error(path, status.error().message);
  if (untrusted_workspace == nullptr) return layer;

  auto parsed = JsonValue::parse(text);
  JsonObject* object = parsed ? parsed->as_object() : nullptr;
  if (object == nullptr) return file_error(path, "not a JSON object of settings");
  // Edits the object inside `parsed` in place. The working list of keys lives in
  // keep_untrusted_layer_keys, not in the field table above.
  keep_untrusted_layer_keys(*object, *untrusted_workspace);
  // A fresh layer, not the first one reused: a flag whose key was dropped must have no bit here,
  // or its value would still override the user's in the merge.
  SettingsLayer kept;
  status = support::decode_text_with(JsonValue(std::move(*object)).render(), [&](JsonSource& src) {
    return read_settings(src, kept.settings, &kept.explicit_flags);
  });
  if (!status) return file_error(path, status.error().message);
  return kept;
}

// One file's layer; none when the file does not exist.
tl::expected<std::optional<SettingsLayer>, SettingsError> read_layer(const fs::path& path,
                                                                     const fs::path* untrusted_workspace = nullptr) {
  if (!has_metadata(path)) return std::nullopt;
  auto text = support::read_regular_file(path);
  if (!text) return tl::make_unexpected(SettingsError{text.error().message});
  // A read that succeeds without giving any text is also reported as no file, not as an error.
  if (!*text) return std::nullopt;
  auto layer = parse_layer(**text, path, untrusted_workspace);
  if (!layer) return tl::make_unexpected(layer.error());
  return std::move(*layer);
}

// A layer that can't be used counts as defaults, and loading says nothing.
SettingsLayer read_layer_file(const fs::path& path, const fs::path* untrusted_workspace = nullptr) {
  auto layer = read_layer(path, untrusted_workspace);
  // An error and a missing file end the same way here, as default settings with no flag marked, so
  // such a layer overrides nothing in the merge.
  if (!layer || !*layer) return {};
  return std::move(**layer);
}

// The candidate when it exists, else the fallback when that exists.
SettingsLayer read_first_existing(const fs::path& candidate, const std::optional<fs::path>& fallback,
                                  const fs::path* untrusted_workspace = nullptr) {
  // The choice is final once the candidate exists: if it holds broken JSON the result is defaults,
  // even when the fallback is valid.
  if (has_metadata(candidate)) return read_layer_file(candidate, untrusted_workspace);
  if (fallback && has_metadata(*fallback)) return read_layer_file(*fallback, untrusted_workspace);
  return {};
}

// The user layer as `user_files` holds it, by the same rule: the settings
// home's file when it was there, else the fallback when that was.
SettingsLayer user_layer_of(const UserSettingsFiles& user_files, const fs::path& candidate,
                            const std::optional<fs::path>& fallback) {
  // Points into `user_files`, and is null when the snapshot has no entry for that path. The
  // fallback's entry replaces it only if the candidate was absent, and may be null as well, hence
  // the second test.
  const auto* file = user_files.find(candidate);
  if ((file == nullptr || !file->exists) && fallback) file = user_files.find(*fallback);
  // An entry that existed but has no usable text gives defaults, as an unreadable file on disk
  // does.
  if (file == nullptr || !file->exists || !file->text || !*file->text) return {};
  auto layer = parse_layer(**file->text, file->path);
  return layer ? std::move(*layer) : SettingsLayer{};
}

// With a snapshot the layer comes from the recorded contents alone; with null the same two paths
// are read from disk.
SettingsLayer read_user_layer(const UserSettingsFiles* user_files = nullptr) {
  const std::string home = settings_config_home();
  // Without a settings home the `.ardent` fallback is not tried either.
  if (home.empty()) return {};
  std::optional<fs::path> fallback;
  if (auto user_home = get_home_dir()) fallback = *user_home / ".ardent" / "settings.json";
  if (user_files != nullptr) return user_layer_of(*user_files, fs::path(home) / "settings.json", fallback);
  return read_first_existing(fs::path(home) / "settings.json", fallback);
}

// The workspace's `.tarvik/settings.json`, else its `.ardent/settings.json`,
// each opened beneath the workspace and read from what was opened: one that
// leads out of it (to a credential file, to the user's own settings) is
// skipped with a notice, and counts as there, so no fallback is read.
SettingsLayer read_project_layer(const fs::path& dir, WorkspaceTrust trust) {
  // The empty path is the current directory, as for the layer's own path.
  const fs::path workspace = dir.empty() ? fs::path(".") : dir;
  // Points at the local copy, so an empty `dir` reaches the key filter as ".". It is null for a
  // trusted workspace, which makes parse_layer keep every key.
  const fs::path* untrusted = trust == WorkspaceTrust::Untrusted ? &workspace : nullptr;
  for (const fs::path& rel : {fs::path(".tarvik") / "settings.json", fs::path(".ardent") / "settings.json"}) {
    auto text = support::read_file_beneath(workspace, rel);
    if (!text) {
      // Other read errors also end the search with defaults, but without a notice.
      if (text.error().code == support::kLeavesFolder) support::report_refused("settings", dir / rel, workspace, text.error());
      return {};
    }
    // Only a file that is not there, with no error, lets the loop go on to the next name.
    if (!*text) continue;
    auto layer = parse_layer(**text, dir / rel, untrusted);
    // A malformed first file still ends the search, so `.ardent` is not used to stand in for it.
    return layer ? std::move(*layer) : SettingsLayer{};
  }
  return {};
}

// Takes the value whole and never merges inside it: a project "sandbox" that gives only "mode"
// hides the user's entire sandbox record, including its "enabled". The chosen value is moved out,
// so a field can be taken from its layer only once.
template <typename T>
std::optional<T> project_else_user(std::optional<T>& user, std::optional<T>& project) {
  return project ? std::move(project) : std::move(user);
}

// Keeps the keys of both layers, with the project's value where both have one: user {A:1, B:2} and
// project {B:3} give {A:1, B:3}. The project map's values are moved from afterwards.
template <typename Map>
Map overlay(Map user, Map& project) {
  for (auto& [key, value] : project) user.insert_or_assign(key, std::move(value));
  return user;
}

// An empty project list can't be told from a missing one, so a project can replace the user's list
// but can't clear it with [].
std::vector<std::string> project_if_non_empty(std::vector<std::string>& user,
                                              std::vector<std::string>& project) {
  return project.empty() ? std::move(user) : std::move(project);
}

// A flag takes the project's explicit value, else the user's explicit value,
// else its default. A layer's plain boolean can't say whether the file set
// it, and taking the project's boolean alone would leave every user value
// dead, so each layer remembers which flags its file gave.
template <typename Get>
bool flag(const SettingsLayer& user, const SettingsLayer& project, SettingsFlag which, Get get) {
  // With viModeEnabled true in the user file, a project file that omits it gives true and one that
  // says false gives false. If neither names it, the default of a fresh Settings applies.
  const auto bit = static_cast<std::size_t>(which);
  if (project.explicit_flags.test(bit)) return get(project.settings);
  if (user.explicit_flags.test(bit)) return get(user.settings);
  return get(Settings{});
}

// Both layers come by value because their fields are moved out one at a time. The flags can still
// be read between those moves, since moving the other fields leaves the booleans and bit sets
// alone.
Settings merge_layers(SettingsLayer user_layer, SettingsLayer project_layer) {
  Settings& u = user_layer.settings;
  Settings& p = project_layer.settings;
  const auto flag_of = [&](SettingsFlag which, bool Settings::*member) {
    return flag(user_layer, project_layer, which,
                [member](const Settings& s) { return s.*member; });
  };
  // Starts from defaults, so a field with no line below keeps its default whatever the files say.
  Settings out;
  out.default_mode = project_else_user(u.default_mode, p.default_mode);
  out.model = project_else_user(u.model, p.model);
  out.effort = project_else_user(u.effort, p.effort);
  out.permissions = project_else_user(u.permissions, p.permissions);
  out.theme = project_else_user(u.theme, p.theme);
  out.system_prompt = project_else_user(u.system_prompt, p.system_prompt);
  out.max_turns = project_else_user(u.max_turns, p.max_turns);
  out.auto_compact = flag_of(SettingsFlag::AutoCompact, &Settings::auto_compact);
  out.include_co_authored_by =
      flag_of(SettingsFlag::IncludeCoAuthoredBy, &Settings::include_co_authored_by);
  out.auto_memory_enabled =
      flag_of(SettingsFlag::AutoMemoryEnabled, &Settings::auto_memory_enabled);
  out.auto_memory_directory = project_else_user(u.auto_memory_directory, p.auto_memory_directory);
  out.env = overlay(std::move(u.env), p.env);
  // Fields joined with merge_vecs hold the user's entries first, then the project's new ones. A
  // project can therefore add to such a list but not remove from it.
  out.additional_directories =
      merge_vecs(std::move(u.additional_directories), std::move(p.additional_directories));
  out.tarvik_md_excludes =
      merge_vecs(std::move(u.tarvik_md_excludes), std::move(p.tarvik_md_excludes));
  out.file_suggestion_patterns =
      project_if_non_empty(u.file_suggestion_patterns, p.file_suggestion_patterns);
  out.exclude_from_context =
      merge_vecs(std::move(u.exclude_from_context), std::move(p.exclude_from_context));
  // Each of the three rule lists is joined on its own. The same rule may end up in both allow and
  // deny, and nothing here settles which one wins.
  out.permission_rules.allow =
      merge_vecs(std::move(u.permission_rules.allow), std::move(p.permission_rules.allow));
  out.permission_rules.ask =
      merge_vecs(std::move(u.permission_rules.ask), std::move(p.permission_rules.ask));
  out.permission_rules.deny =
      merge_vecs(std::move(u.permission_rules.deny), std::move(p.permission_rules.deny));
  out.auto_mode = project_else_user(u.auto_mode, p.auto_mode);
  out.mcp_servers = overlay(std::move(u.mcp_servers), p.mcp_servers);
  out.allowed_mcp_servers =
      merge_vecs(std::move(u.allowed_mcp_servers), std::move(p.allowed_mcp_servers));
  out.denied_mcp_servers =
      merge_vecs(std::move(u.denied_mcp_servers), std::move(p.denied_mcp_servers));
  // Decided by whether the project's list is empty, with no mixing: a project that enables one
  // plugin replaces the user's whole record.
  out.plugins = p.plugins.enabled.empty() ? std::move(u.plugins) : std::move(p.plugins);
  out.enabled_plugins = overlay(std::move(u.enabled_plugins), p.enabled_plugins);
  // Matchers of two layers are never combined: one project matcher for any
  // event hides every user hook.
  out.hooks = has_any_matcher(p.hooks) ? std::move(p.hooks) : std::move(u.hooks);
  out.disable_all_hooks = flag_of(SettingsFlag::DisableAllHooks, &Settings::disable_all_hooks);
  // The boolean sits one level down, out of reach of flag_of's member pointer, so it has its own
  // getter. Only `enabled` is copied; a new SkillSettings field would need its own line.
  out.skills.enabled = flag(user_layer, project_layer, SettingsFlag::SkillsEnabled,
                            [](const Settings& s) { return s.skills.enabled; });
  out.sandbox = project_else_user(u.sandbox, p.sandbox);
  out.model_aliases = overlay(std::move(u.model_aliases), p.model_aliases);
  out.extended_thinking = project_else_user(u.extended_thinking, p.extended_thinking);
  out.allow_model_selection =
      flag_of(SettingsFlag::AllowModelSelection, &Settings::allow_model_selection);
  out.force_model = project_else_user(u.force_model, p.force_model);
  out.fallback_model = project_else_user(u.fallback_model, p.fallback_model);
  out.prompt_cache_enabled =
      flag_of(SettingsFlag::PromptCacheEnabled, &Settings::prompt_cache_enabled);
  // An empty project list leaves the user's list in force; a non-empty one replaces it instead of
  // adding to it.
  out.subagents =
      p.subagents.disabled_subagents.empty() ? std::move(u.subagents) : std::move(p.subagents);
  out.terminal_theme = project_else_user(u.terminal_theme, p.terminal_theme);
  out.vi_mode_enabled = flag_of(SettingsFlag::ViModeEnabled, &Settings::vi_mode_enabled);
  out.fast_mode_enabled = flag_of(SettingsFlag::FastModeEnabled, &Settings::fast_mode_enabled);
  out.status_line = project_else_user(u.status_line, p.status_line);
  out.notification_hooks = overlay(std::move(u.notification_hooks), p.notification_hooks);
  return out;
}

}  // namespace

DecodeStatus decode_json(JsonSource& src, Settings& out) {
  // No flag set is passed, so a Settings decoded this way can't tell an explicit false from a
  // default and is not fit to be a merge layer.
  return read_settings(src, out, nullptr);
}

DecodeStatus decode_json(JsonSource& src, PermissionRulesSettings& out) {
  using R = PermissionRulesSettings;
  // Each key may be left out: {"deny":["x"]} decodes with `allow` and `ask` at their defaults. The
  // other small records below work the same way.
  return support::read_record(
      src, out, "PermissionRulesSettings", field("allow", &R::allow).or_default(),
      field("ask", &R::ask).or_default(), field("deny", &R::deny).or_default());
}

DecodeStatus decode_json(JsonSource& src, AutoModeSettings& out) {
  using R = AutoModeSettings;
  return support::read_record(
      src, out, "AutoModeSettings", field("environment", &R::environment).or_default(),
      field("allow", &R::allow).or_default(), field("softDeny", &R::soft_deny).or_default());
}

DecodeStatus decode_json(JsonSource& src, PluginSettings& out) {
  return support::read_record(src, out, "PluginSettings",
                              field("enabled", &PluginSettings::enabled).or_default());
}

DecodeStatus decode_json(JsonSource& src, SkillSettings& out) {
  // Decoding the record alone has no layer to report to, hence the null set.
  return read_skills(src, out, nullptr);
}

DecodeStatus decode_json(JsonSource& src, SandboxSettings& out) {
  using R = SandboxSettings;
  return support::read_record(
      src, out, "SandboxSettings", field("enabled", &R::enabled).or_default(),
      field("mode", &R::mode).or_default(), field("filesystem", &R::filesystem).or_default(),
      field("network", &R::network).or_default(),
      field("autoAllowBashIfSandboxed", &R::auto_allow_bash_if_sandboxed).or_default());
}

DecodeStatus decode_json(JsonSource& src, SandboxFilesystemSettings& out) {
  using R = SandboxFilesystemSettings;
  return support::read_record(src, out, "SandboxFilesystemSettings",
                              field("allowRead", &R::allow_read).or_default(),
                              field("allowWrite", &R::allow_write).or_default(),
                              field("denyRead", &R::deny_read).or_default(),
                              field("denyWrite", &R::deny_write).or_default());
}

DecodeStatus decode_json(JsonSource& src, SandboxNetworkSettings& out) {
  using R = SandboxNetworkSettings;
  return support::read_record(src, out, "SandboxNetworkSettings",
                              field("allowedDomains", &R::allowed_domains).or_default(),
                              field("deniedDomains", &R::denied_domains).or_default());
}

DecodeStatus decode_json(JsonSource& src, ExtendedThinkingSettings& out) {
  using R = ExtendedThinkingSettings;
  return support::read_record(src, out, "ExtendedThinkingSettings",
                              field("enabled", &R::enabled).or_default(),
                              field("budgetTokens", &R::budget_tokens).or_default());
}

DecodeStatus decode_json(JsonSource& src, SubagentSettings& out) {
  return support::read_record(
      src, out, "SubagentSettings",
      field("disabledSubagents", &SubagentSettings::disabled_subagents).or_default());
}

DecodeStatus decode_json(JsonSource& src, StatusLineSettings& out) {
  using R = StatusLineSettings;
  return support::read_record(src, out, "StatusLineSettings", field("type", &R::type).or_default(),
                              field("command", &R::command).or_default());
}

namespace {

// Trims Unicode white space, not just ASCII, so a memory directory made of such characters counts
// as not named.
bool is_blank_text(std::string_view text) { return support::trim_unicode(text).empty(); }

}  // namespace


LoadedSettings load_settings_with_origin(const fs::path& working_dir, WorkspaceTrust trust) {
  // A null snapshot means the user's files are read from disk.
  return load_settings_with_origin(working_dir, trust, nullptr);
}

LoadedSettings load_settings_with_origin(const fs::path& working_dir, WorkspaceTrust trust,
                                         const UserSettingsFiles* user_files) {
  SettingsLayer user = read_user_layer(user_files);
  SettingsLayer project = read_project_layer(working_dir, trust);
  // A reference into `user`, good only until the merge moves that layer away.
  const auto& users = user.settings.auto_memory_directory;
  const bool users_named = users && !is_blank_text(*users);
  // Whether the memory file is the user's choice, read before the merge
  // takes the layers apart: the user may keep it anywhere.
  const bool users_memory_file = !project.settings.auto_memory_directory && users_named;
  // A copy, because the comparison with the merged value comes after the user layer has been moved
  // from.
  const std::optional<std::string> users_choice = users_named ? users : std::nullopt;
  LoadedSettings loaded{merge_layers(std::move(user), std::move(project)), false};
  // The value that won the merge. Both sides are trimmed before they are compared, so a user's "
  // notes " and a project's "notes" count as the same place.
  const auto& chosen = loaded.settings.auto_memory_directory;
  // The same value from the workspace's layer is the same place.
  loaded.users_memory_location = users_choice && chosen && support::trim_unicode(*users_choice) == support::trim_unicode(*chosen);
  // The memory location is not checked for a trusted workspace, which may keep its file outside
  // the folder.
  if (trust == WorkspaceTrust::Trusted) return loaded;
  // With no directory named by either layer users_memory_file is false, so the default location is
  // checked too. On failure only the flag is turned off; the directory setting stays as merged.
  if (!users_memory_file &&
      !stays_within(working_dir, memory_file_location(working_dir, loaded.settings.auto_memory_directory))) {
    // A MEMORY.md the repository made a link to a file of the user's.
    loaded.settings.auto_memory_enabled = false;
  }
  return loaded;
}

Settings load_settings(const fs::path& working_dir, WorkspaceTrust trust) {
  return load_settings_with_origin(working_dir, trust).settings;
}

// Builds the field table just for its keys and decodes nothing, hence the null set. The views
// refer to string literals and stay valid; their order is that of the table.
std::vector<std::string_view> settings_file_keys() {
  return std::apply([](const auto&... fields) { return std::vector<std::string_view>{fields.key...}; },
                    settings_fields(nullptr));
}

// The user layer without a merge: keys the file left out hold their defaults, and no workspace
// file is looked at.
Settings load_user_settings() { return read_user_layer().settings; }

// Hides errors: a missing, unreadable or malformed file gives the same defaults as an empty
// object. Use read_settings_file where the difference matters.
Settings load_settings_file(const fs::path& path) { return read_layer_file(path).settings; }

// Keeps three outcomes apart: no value for a missing file, an error for one that can't be read or
// decoded, and settings otherwise, so a file holding {} yields defaults and not an empty optional.
tl::expected<std::optional<Settings>, SettingsError> read_settings_file(const fs::path& path) {
  auto layer = read_layer(path);
  if (!layer) return tl::make_unexpected(std::move(layer.error()));
  if (!*layer) return std::nullopt;
  return std::move((*layer)->settings);
}

// Keeps the order of `base` and appends each new entry once: [a, a, b] with [b, c, c] gives [a, a,
// b, c]. The second c is found because the first is already in `base`; duplicates that `base` came
// with stay.
std::vector<std::string> merge_vecs(std::vector<std::string> base, std::vector<std::string> extra) {
  for (auto& entry : extra) {
    if (std::find(base.begin(), base.end(), entry) == base.end()) base.push_back(std::move(entry));
  }
  return base;
}

void export_settings_env(const Settings& settings) {
  // Hands over a copy of the map's pairs, leaving `settings` as it was. In settings from
  // load_settings, overlay has already put project values over user values of the same name.
  fill_env({settings.env.begin(), settings.env.end()});
}

}  // namespace runtime
