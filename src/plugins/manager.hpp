#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "config/config.hpp"
#include "plugins/definition.hpp"
#include "plugins/installed_registry.hpp"
#include "plugins/plugin_error.hpp"
#include "plugins/plugin_registry.hpp"
#include "plugins/plugin_tool.hpp"

// The plugins of one user: built-in ones, bundled ones (copied from the
// bundled root into the install root and kept current), installed ones
// (recorded in "installed.json"), and those of configured external
// directories. Every question reads the disk again, and answering it may
// refresh bundled copies and rewrite "installed.json". Enabled states live in
// the user's settings.json under `enabledPlugins`.
namespace plugins {

struct PluginManagerConfig {
  std::filesystem::path config_home;
  /// Plugin id to enabled state, from the settings.
  std::map<std::string, bool> enabled_plugins;
  std::vector<std::filesystem::path> external_dirs;
  std::optional<std::filesystem::path> install_root;
  std::optional<std::filesystem::path> registry_path;
  std::optional<std::filesystem::path> bundled_root;
  /// The engine's built-in tool names: a plugin declaring one is left out,
  /// and installing or enabling it is refused.
  ReservedToolNames reserved_tool_names;
};

/// A configured location: absolute as is, one beginning with "." joined to
/// `cwd`, any other (the empty text included) joined to `config_home`.
std::filesystem::path resolve_plugin_path(const std::filesystem::path& cwd, const std::filesystem::path& config_home,
                                          std::string_view value);

/// The manager configuration for the settings' plugin section: the enabled
/// map as is, every configured location resolved with `resolve_plugin_path`.
PluginManagerConfig plugin_manager_config(const runtime::RuntimePluginConfig& settings,
                                          const std::filesystem::path& cwd,
                                          const std::filesystem::path& config_home);

/// Where the bundled plugins are read from unless configured; chosen when the
/// engine is built. No bundled plugins when it does not exist.
std::filesystem::path default_bundled_root();

/// The directory name of a plugin id under the install root: "/", ":", "@"
/// and "\" become "-" ("demo@external" -> "demo-external").
std::string install_dir_name(std::string_view plugin_id);

/// Removes the installed copy at `path`, which must lie below `root` (the
/// install root): named inside it once `.` and `..` are resolved, and
/// reached from it through real folders only, so no link leads the removal
/// elsewhere. A link at `path` itself is removed as a link. Anything else
/// is refused with "refusing to remove `<path>`: it is not inside the
/// plugin install root `<root>`"; a path that does not exist is done.
tl::expected<void, PluginError> remove_installed_copy(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);

struct InstallOutcome {
  std::string plugin_id;
  std::string version;
  std::filesystem::path install_path;
};

struct UpdateOutcome {
  std::string plugin_id;
  std::string old_version;
  std::string new_version;
  std::filesystem::path install_path;
};

class PluginManager {
 public:
  explicit PluginManager(PluginManagerConfig config) : config_(std::move(config)) {}

  /// The configured install root, else {config home}/plugins/installed.
  std::filesystem::path install_root() const;
  /// The configured registry file, else {config home}/plugins/installed.json.
  std::filesystem::path registry_path() const;
  std::filesystem::path bundled_root() const;
  const std::map<std::string, bool>& enabled_plugins() const { return config_.enabled_plugins; }

  tl::expected<InstalledPluginRegistry, PluginError> load_registry() const;
  tl::expected<void, PluginError> store_registry(const InstalledPluginRegistry& registry) const;

  /// Copies every bundled plugin whose installed copy is not current (record,
  /// version, name, description, directory and a loading manifest), and
  /// removes the copies and records of bundled plugins that are gone. A
  /// bundled plugin whose manifest does not load is skipped, with a line in
  /// `left_out` when given.
  tl::expected<void, PluginError> sync_bundled_plugins(std::vector<std::string>* left_out = nullptr) const;
  /// The plugins under the install root (recorded ones with their record's
  /// kind and source, others as external), then recorded ones kept
  /// elsewhere; records whose directory or manifest is gone are dropped
  /// from the registry. A plugin whose manifest does not load is skipped
  /// (one line in `left_out` when given), so one broken plugin never hides
  /// the others; only a registry or directory that cannot be read fails.
  tl::expected<std::vector<PluginDefinition>, PluginError> discover_installed_plugins(
      std::vector<std::string>* left_out = nullptr) const;
  /// Built-in, installed, then external-directory plugins, the first of each
  /// id winning; refreshes the bundled copies first. Skips plugins that do
  /// not load as `discover_installed_plugins` does.
  tl::expected<std::vector<PluginDefinition>, PluginError> discover_plugins(
      std::vector<std::string>* left_out = nullptr) const;
  tl::expected<PluginRegistry, PluginError> plugin_registry(std::vector<std::string>* left_out = nullptr) const;
  /// The tools of the enabled plugins that load (see
  /// `PluginRegistry::usable_tools`, with the reserved names of the
  /// configuration). Never fails: a plugin that does not load, and a
  /// registry or directory that cannot be read, become problem lines, so
  /// a front end always starts and its plugin commands can mend things.
  PluginToolSet usable_tools() const;
  /// Installed and bundled plugins with their enabled state, by id.
  tl::expected<std::vector<PluginSummary>, PluginError> list_installed_plugins() const;

  /// Installs from a git source ("http://", "https://", "git@", or a last
  /// component ending in ".git" in any case) or a local directory, as
  /// "{name}@external" in its own directory under the install root, records
  /// it and enables it. Reinstalling replaces the copy and the record.
  /// A plugin that could not load beside the enabled ones (see
  /// `PluginRegistry::clash_of`) is refused before anything is copied.
  tl::expected<InstallOutcome, PluginError> install(std::string_view source);
  /// Fetches a recorded plugin again from its source and replaces its copy;
  /// the enabled state stays.
  tl::expected<UpdateOutcome, PluginError> update(std::string_view plugin_id);
  /// Removes an installed plugin's copy, record and settings entry. Bundled
  /// plugins are refused: they can only be disabled.
  tl::expected<void, PluginError> uninstall(std::string_view plugin_id);
  /// Sets the enabled state of a plugin that discovery finds, in the
  /// settings and in this manager. Enabling a plugin that could not load
  /// beside the enabled ones is refused with the reason.
  tl::expected<void, PluginError> enable(std::string_view plugin_id);
  tl::expected<void, PluginError> disable(std::string_view plugin_id);

 private:
  tl::expected<void, PluginError> ensure_known_plugin(std::string_view plugin_id) const;
  tl::expected<void, PluginError> set_enabled(std::string_view plugin_id, bool enabled);
  /// Fails when the plugin in `dir` could not load beside the enabled ones.
  tl::expected<void, PluginError> refuse_clash(const std::filesystem::path& dir, PluginKind kind) const;

  PluginManagerConfig config_;
};

/// The directory to install from: a local source as given (nothing copied),
/// a git source cloned one commit deep into `staging_root`/plugin-{ms}.
/// Creates `staging_root` first. Refuses a URL that begins with "-"; a clone
/// that fails gives "git clone failed for `{url}`: {git's trimmed stderr}".
tl::expected<std::filesystem::path, PluginError> materialize_source(const PluginInstallSource& source,
                                                                    const std::filesystem::path& staging_root);

/// `source` as a path when anything is there (relative to the engine's
/// working directory), else "plugin source `{}` was not found".
tl::expected<std::filesystem::path, PluginError> resolve_local_source(std::string_view source);

/// Sets (true or false) or removes (none) `enabledPlugins[plugin_id]` in
/// {config home}/settings.json, keeping its other contents, and writes the
/// file back with sorted keys and two-space indentation. A file that is not
/// JSON, or not an object ("settings file {} must contain a JSON object"),
/// is an error and stays as it was.
tl::expected<void, PluginError> write_enabled_state(const std::filesystem::path& config_home,
                                                    std::string_view plugin_id, std::optional<bool> state);

/// Copies `source` into `target` (created): directories by their own type,
/// everything else as a file whose link is followed, with its permission
/// bits. An entry that is not a regular file once links are followed fails
/// the copy; what was copied stays.
tl::expected<void, PluginError> copy_dir_all(const std::filesystem::path& source,
                                             const std::filesystem::path& target);

}  // namespace plugins
