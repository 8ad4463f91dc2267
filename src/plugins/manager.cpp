/*
 * Finds the plugins of one user and keeps the installed copies and their registry file in step
 * with the disk. plugin_registry runs discover_plugins, which first refreshes the bundled copies,
 * then gathers built-in and installed plugins, and last adds those of the external directories.
 * The steps share no state in memory except config_: each loads the registry file again, so
 * changes have to be stored before the next step runs. A plugin that does not load becomes a line
 * in `left_out`, while an unreadable registry or directory ends the whole call with an error.
 */
#include "plugins/manager.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/clock.hpp"
#include "support/files.hpp"

#ifndef TARVIK_BUNDLED_PLUGINS_DIR
// Applies only when the build does not define the macro itself.
#define TARVIK_BUNDLED_PLUGINS_DIR "/usr/local/share/tarvik/plugins/bundled"
#endif

namespace plugins {

namespace fs = std::filesystem;

namespace {

// Returns tl::unexpected, so the result converts to an expected of any value type with a
// PluginError.
tl::unexpected<PluginError> io_failure(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return tl::make_unexpected(PluginError{support::io_error(op, path, ec.value()).message});
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}


// The clock value is signed. Without the lower bound of 0, a time of -1 would turn into
// 18446744073709551615 in the cast.
std::uint64_t now_millis() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, support::now_millis())); }

// Whether the copy at `install_dir` is the bundled plugin as it is now.
bool bundled_copy_is_current(const InstalledPluginRegistry& registry, const std::string& id,
                             const PluginManifest& manifest, const fs::path& install_dir) {
  auto it = registry.plugins.find(id);
  if (it == registry.plugins.end()) return false;
  const InstalledPluginRecord& record = it->second;
  // Compares the record with the bundled manifest, not the files themselves: a bundled plugin with
  // a changed script is copied again only if its version, name or description changes too. Loading
  // the copy's manifest comes last, after the cheaper tests.
  return record.kind == PluginKind::Bundled && record.version == manifest.version && record.name == manifest.name &&
         record.description == manifest.description && record.install_path == install_dir && path_exists(install_dir) &&
         load_plugin_from_directory(install_dir, PathCheck::Deferred).has_value();
}

// Kind and source come from the record, because the copy does not tell them. The kind also shapes
// the id: the same directory gives "demo@bundled" here and "demo@external" through load_external.
tl::expected<PluginDefinition, PluginError> load_recorded(const fs::path& dir, const InstalledPluginRecord& record) {
  return load_plugin_definition(dir, record.kind, describe_install_source(record), plugin_kind_label(record.kind),
                                PathCheck::Deferred);
}

// Whether a recorded plugin counts as enabled; its manifest's default is not
// known when the manifest does not load, so only the settings can disable it.
bool recorded_enabled(const InstalledPluginRecord& record, const std::map<std::string, bool>& enabled_plugins) {
  PluginMetadata metadata;
  metadata.id = record.id;
  metadata.kind = record.kind;
  metadata.default_enabled = true;
  return is_enabled(metadata, enabled_plugins);
}

// Without a record the directory itself is the only known source.
tl::expected<PluginDefinition, PluginError> load_external(const fs::path& dir) {
  return load_plugin_definition(dir, PluginKind::External, dir.string(), plugin_kind_label(PluginKind::External),
                                PathCheck::Deferred);
}

}  // namespace

fs::path resolve_plugin_path(const fs::path& cwd, const fs::path& config_home, std::string_view value) {
  const fs::path path(value);
  if (path.is_absolute()) return path;
  // Looks at the first character only, so ".hidden" is joined to `cwd` just like "../x". Nothing
  // is normalised: "../x" under "/a/b" gives "/a/b/../x".
  if (value.starts_with(".")) return cwd / path;
  return config_home / path;
}

PluginManagerConfig plugin_manager_config(const runtime::RuntimePluginConfig& settings, const fs::path& cwd,
                                          const fs::path& config_home) {
  PluginManagerConfig config;
  config.config_home = config_home;
  config.enabled_plugins = settings.enabled_plugins;
  for (const auto& dir : settings.external_directories) {
    config.external_dirs.push_back(resolve_plugin_path(cwd, config_home, dir));
  }
  // An unset location stays unset, which lets install_root(), registry_path() and bundled_root()
  // fall back to their defaults later. reserved_tool_names is not filled in here.
  const auto resolve = [&](const std::optional<std::string>& value) -> std::optional<fs::path> {
    if (!value) return std::nullopt;
    return resolve_plugin_path(cwd, config_home, *value);
  };
  config.install_root = resolve(settings.install_root);
  config.registry_path = resolve(settings.registry_path);
  config.bundled_root = resolve(settings.bundled_root);
  return config;
}

fs::path default_bundled_root() { return TARVIK_BUNDLED_PLUGINS_DIR; }

// Replacing the separators keeps the name a single path component, so a copy lies directly under
// the install root: "a/b@bundled" becomes "a-b-bundled".
std::string install_dir_name(std::string_view plugin_id) {
  std::string name(plugin_id);
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == '@' || c == '\\'; }, '-');
  return name;
}

// Independent of registry_path(): configuring one does not move the other.
fs::path PluginManager::install_root() const {
  return config_.install_root.value_or(config_.config_home / "plugins" / "installed");
}

fs::path PluginManager::registry_path() const {
  return config_.registry_path.value_or(config_.config_home / "plugins" / "installed.json");
}

fs::path PluginManager::bundled_root() const { return config_.bundled_root.value_or(default_bundled_root()); }

// Nothing is cached, so a caller that changes the returned records has to pass them to
// store_registry itself.
tl::expected<InstalledPluginRegistry, PluginError> PluginManager::load_registry() const {
  return read_installed_registry(registry_path());
}

tl::expected<void, PluginError> PluginManager::store_registry(const InstalledPluginRegistry& registry) const {
  return write_installed_registry(registry_path(), registry);
}

tl::expected<void, PluginError> remove_installed_copy(const fs::path& root, const fs::path& path) {
  const auto refuse = [&] {
    return tl::make_unexpected(PluginError{fmt::format(
        "refusing to remove `{}`: it is not inside the plugin install root `{}`", path.string(), root.string())});
  };
  // Works on the text alone, without the disk. With root "/p/installed", the path
  // "/p/installed/demo" gives "demo", while "/p/installed/../x" gives "../x" and is refused.
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  // An empty result means the paths cannot be related, such as an absolute and a relative one; "."
  // is the root itself, which must not be removed with everything in it.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return refuse();
  // Every folder between the root and the copy is a real folder: a link
  // among them would carry the removal out of the root.
  fs::path at = root;
  std::error_code ec;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    const auto status = fs::symlink_status(at, ec);
    if (ec || status.type() == fs::file_type::not_found) return {};
    // The last part leaves the loop before the folder test, since the copy itself may be a link or
    // a plain file.
    if (std::next(part) == relative.end()) break;
    if (status.type() != fs::file_type::directory) return refuse();
  }
  // remove_all takes a link away without following it, here and below.
  fs::remove_all(at, ec);
  if (ec) return io_failure("remove", at, ec);
  return {};
}

namespace {

// Records a plugin that did not load; without a list the caller only wants
// the plugins that did.
void note_left_out(std::vector<std::string>* left_out, std::string_view plugin, const PluginError& error) {
  if (left_out) left_out->push_back(left_out_text(plugin, error.message));
}

}  // namespace

// Works on one registry in memory and stores it once at the end, and only if something changed. A
// failure on the way returns before that, so the file keeps its earlier records and the next sync
// compares against those.
tl::expected<void, PluginError> PluginManager::sync_bundled_plugins(std::vector<std::string>* left_out) const {
  auto dirs = discover_plugin_dirs(bundled_root());
  if (!dirs) return tl::make_unexpected(std::move(dirs.error()));
  auto registry = load_registry();
  if (!registry) return tl::make_unexpected(std::move(registry.error()));
  const fs::path root = install_root();

  bool changed = false;
  std::set<std::string> seen;
  for (const auto& dir : *dirs) {
    auto manifest = load_plugin_from_directory(dir, PathCheck::Deferred);
    if (!manifest) {
      note_left_out(left_out, dir.string(), manifest.error());
      continue;
    }
    // Built in the same form as the ids of load_plugin_definition, so registry keys match what
    // discovery reports.
    const std::string id = fmt::format("{}@{}", manifest->name, plugin_kind_label(PluginKind::Bundled));
    // Noted before the test for a current copy; otherwise unchanged plugins would be taken for
    // gone ones below and removed.
    seen.insert(id);
    const fs::path install_dir = root / install_dir_name(id);
    const std::uint64_t now = now_millis();
    if (bundled_copy_is_current(*registry, id, *manifest, install_dir)) continue;

    // The old copy has to go first: copy_dir_all only adds and overwrites, so files that the new
    // version dropped would stay behind.
    if (auto removed = remove_installed_copy(root, install_dir); !removed) return removed;
    if (auto copied = copy_dir_all(dir, install_dir); !copied) return copied;
    // A refresh keeps the first install time: a plugin installed at 1000 and refreshed at 5000 is
    // recorded with 1000 and 5000.
    auto old = registry->plugins.find(id);
    const std::uint64_t installed_at = old != registry->plugins.end() ? old->second.installed_at_unix_ms : now;
    registry->plugins.insert_or_assign(
        id, InstalledPluginRecord{PluginKind::Bundled, id, manifest->name, manifest->version, manifest->description,
                                  install_dir, LocalPathSource{dir}, installed_at, now});
    changed = true;
  }

  // Collected first, because erasing from the map inside the range loop would invalidate its
  // iterator. Only bundled records qualify; when the bundled root does not exist, `seen` is empty
  // and all of them go.
  std::vector<std::string> gone;
  for (const auto& [id, record] : registry->plugins) {
    if (record.kind == PluginKind::Bundled && !seen.contains(id)) gone.push_back(id);
  }
  for (const auto& id : gone) {
    // Extracting keeps the record alive for its install_path. That path is read from the registry
    // file rather than computed, so remove_installed_copy checks it against the root.
    auto node = registry->plugins.extract(id);
    if (auto removed = remove_installed_copy(root, node.mapped().install_path); !removed) return removed;
    changed = true;
  }
  if (changed) return store_registry(*registry);
  return {};
}

// Makes two passes: first over the directories under the install root, then over the records whose
// directory the first pass did not take. `ids` spans both, so a plugin found in the first pass
// wins over a later one with the same id.
tl::expected<std::vector<PluginDefinition>, PluginError> PluginManager::discover_installed_plugins(
    std::vector<std::string>* left_out) const {
  auto registry = load_registry();
  if (!registry) return tl::make_unexpected(std::move(registry.error()));
  auto dirs = discover_plugin_dirs(install_root());
  if (!dirs) return tl::make_unexpected(std::move(dirs.error()));

  std::vector<PluginDefinition> found;
  std::set<std::string> ids;
  std::vector<fs::path> taken_dirs;
  for (const auto& dir : *dirs) {
    // Matched by path, not by id, as the id is known only after loading. The comparison is
    // textual: "/a/./b" does not match "/a/b".
    const auto record = std::find_if(registry->plugins.begin(), registry->plugins.end(),
                                     [&](const auto& entry) { return entry.second.install_path == dir; });
    auto plugin = record != registry->plugins.end() ? load_recorded(dir, record->second) : load_external(dir);
    if (!plugin) {
      // Its directory stays taken: the record is not stale, only broken.
      taken_dirs.push_back(dir);
      if (record == registry->plugins.end()) {
        note_left_out(left_out, dir.string(), plugin.error());
      } else if (recorded_enabled(record->second, config_.enabled_plugins)) {
        // A disabled plugin is not missed: once disabled, it stops being named.
        note_left_out(left_out, record->first, plugin.error());
      }
      continue;
    }
    // The directory is not marked as taken here. If it has a record, the second pass loads it
    // again and drops it at the same test, and the record stays.
    if (!ids.insert(plugin->metadata.id).second) continue;
    taken_dirs.push_back(dir);
    found.push_back(std::move(*plugin));
  }

  std::vector<std::string> stale;
  for (const auto& [id, record] : registry->plugins) {
    // Also skips directories that failed to load above, which would otherwise be reported twice.
    if (std::find(taken_dirs.begin(), taken_dirs.end(), record.install_path) != taken_dirs.end()) continue;
    // Only a missing directory or manifest makes a record stale; a manifest that is there but does
    // not load keeps its record.
    if (!path_exists(record.install_path) || !plugin_manifest_path(record.install_path)) {
      stale.push_back(id);
      continue;
    }
    auto plugin = load_recorded(record.install_path, record);
    if (!plugin) {
      if (recorded_enabled(record, config_.enabled_plugins)) note_left_out(left_out, id, plugin.error());
      continue;
    }
    if (!ids.insert(plugin->metadata.id).second) continue;
    taken_dirs.push_back(record.install_path);
    found.push_back(std::move(*plugin));
  }

  // Without stale records the file is not written at all.
  if (!stale.empty()) {
    for (const auto& id : stale) registry->plugins.erase(id);
    if (auto stored = store_registry(*registry); !stored) return tl::make_unexpected(std::move(stored.error()));
  }
  return found;
}

tl::expected<std::vector<PluginDefinition>, PluginError> PluginManager::discover_plugins(
    std::vector<std::string>* left_out) const {
  // Has to come before discover_installed_plugins, which reads the copies and records that this
  // call brings up to date.
  if (auto synced = sync_bundled_plugins(left_out); !synced) return tl::make_unexpected(std::move(synced.error()));
  std::vector<PluginDefinition> plugins = builtin_plugins();
  auto installed = discover_installed_plugins(left_out);
  if (!installed) return tl::make_unexpected(std::move(installed.error()));
  std::move(installed->begin(), installed->end(), std::back_inserter(plugins));

  std::set<std::string> ids;
  for (const auto& plugin : plugins) ids.insert(plugin.metadata.id);
  for (const auto& external : config_.external_dirs) {
    auto dirs = discover_plugin_dirs(external);
    if (!dirs) return tl::make_unexpected(std::move(dirs.error()));
    for (const auto& dir : *dirs) {
      auto plugin = load_external(dir);
      if (!plugin) {
        note_left_out(left_out, dir.string(), plugin.error());
        continue;
      }
      // A plugin "demo" in an external directory has the id "demo@external" and gives way to an
      // installed one with that id, but stands beside "demo@bundled". The duplicate is dropped
      // without a line in `left_out`.
      if (ids.insert(plugin->metadata.id).second) plugins.push_back(std::move(*plugin));
    }
  }
  return plugins;
}

tl::expected<PluginRegistry, PluginError> PluginManager::plugin_registry(std::vector<std::string>* left_out) const {
  auto plugins = discover_plugins(left_out);
  if (!plugins) return tl::make_unexpected(std::move(plugins.error()));
  return PluginRegistry::from(std::move(*plugins), config_.enabled_plugins);
}

PluginToolSet PluginManager::usable_tools() const {
  std::vector<std::string> left_out;
  auto registry = plugin_registry(&left_out);
  // Lines gathered before the failure are kept, and the failure itself is added last.
  if (!registry) {
    left_out.push_back(fmt::format("plugins not loaded: {}", registry.error().message));
    return PluginToolSet{{}, std::move(left_out)};
  }
  PluginToolSet set = registry->usable_tools(config_.reserved_tool_names);
  // Plugins that never loaded come first: they were left out before any
  // tool was weighed.
  left_out.insert(left_out.end(), std::make_move_iterator(set.problems.begin()),
                  std::make_move_iterator(set.problems.end()));
  set.problems = std::move(left_out);
  return set;
}

// Passes no list for left-out plugins, so those that do not load are simply absent from the
// result. Built-in plugins and external directories are not consulted.
tl::expected<std::vector<PluginSummary>, PluginError> PluginManager::list_installed_plugins() const {
  if (auto synced = sync_bundled_plugins(); !synced) return tl::make_unexpected(std::move(synced.error()));
  auto installed = discover_installed_plugins();
  if (!installed) return tl::make_unexpected(std::move(installed.error()));
  const auto registry = PluginRegistry::from(std::move(*installed), config_.enabled_plugins);
  std::vector<PluginSummary> summaries;
  for (const auto& plugin : registry.plugins) summaries.push_back(plugin.summary());
  return summaries;
}

tl::expected<void, PluginError> copy_dir_all(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // A target directory that already exists is no error.
  fs::create_directories(target, ec);
  if (ec) return io_failure("create", target, ec);
  fs::directory_iterator it(source, ec);
  if (ec) return io_failure("read", source, ec);
  // When increment fails, the iterator becomes the end iterator and the loop stops as if finished;
  // the test of `ec` after the loop tells the two apart.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const fs::path to = target / entry.filename();
    // Asks for the entry's own type, so only real directories are entered. A link to a directory
    // goes on to the regular-file test and fails there, which also keeps a cycle of links from
    // recursing forever.
    const auto own_type = fs::symlink_status(entry, ec);
    if (ec) return io_failure("stat", entry, ec);
    if (fs::is_directory(own_type)) {
      if (auto copied = copy_dir_all(entry, to); !copied) return copied;
      continue;
    }
    const auto followed = fs::status(entry, ec);
    if (ec) return io_failure("stat", entry, ec);
    if (!fs::is_regular_file(followed)) {
      return tl::make_unexpected(PluginError{fmt::format(
          "copy {}: the source path is neither a regular file nor a symlink to a regular file", entry.string())});
    }
    // Follows links, so the target receives a regular file with the contents. Without
    // overwrite_existing, a file already there would be an error.
    fs::copy_file(entry, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_failure("copy", entry, ec);
  }
  if (ec) return io_failure("read", source, ec);
  return {};
}

}  // namespace plugins
