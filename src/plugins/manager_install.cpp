// The operations of the plugin manager that change plugins: install, update,
// uninstall, enable and disable.
#include "plugins/manager.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/clock.hpp"
#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace plugins {

namespace fs = std::filesystem;

namespace {

tl::unexpected<PluginError> fail(std::string message) { return tl::make_unexpected(PluginError{std::move(message)}); }

tl::unexpected<PluginError> io_failure(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return fail(support::io_error(op, path, ec.value()).message);
}

bool path_exists(const fs::path& path) {
  // The error-code overload reports a filesystem error in `ec`, which is dropped here, instead of
  // throwing through functions that return their failures as values.
  std::error_code ec;
  return fs::exists(path, ec);
}

// A clock set before 1970 gives a negative count, and the cast alone would turn -5 into
// 18446744073709551611. The clamp makes it 0.
std::uint64_t now_millis() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, support::now_millis())); }

// Decides from the text alone, without looking at the disk: a local directory called "tools.git"
// is still treated as something to clone.
bool is_git_source(std::string_view source) {
  if (source.starts_with("http://") || source.starts_with("https://") || source.starts_with("git@")) return true;
  // With its slash, "repo.git/" has an empty file name and so no extension. Stripping leaves
  // "repo.git", while the size test keeps a lone "/" from becoming empty.
  std::string_view last = source;
  while (last.size() > 1 && last.ends_with('/')) last.remove_suffix(1);
  const std::string extension = fs::path(last).filename().extension().string();
  // "repo.GIT" matches as well. A path ending in a bare ".git" does not, because a file name that
  // starts with its only dot has no extension.
  return support::ascii_lower(extension) == ".git";
}

// Replacing the install directory must not remove the directory being
// installed from, and copying must not descend into its own output.
tl::expected<void, PluginError> check_no_overlap(const PluginInstallSource& source, const fs::path& fetched,
                                                 const fs::path& install_dir) {
  // A clone is made below the install root by `materialize_source` and is thrown away afterwards,
  // so the test concerns a user's own directory alone.
  if (!std::holds_alternative<LocalPathSource>(source)) return {};
  const fs::path from = support::resolved_path(fetched);
  const fs::path to = support::resolved_path(install_dir);
  // Both directions matter. A source inside the target would be deleted with the old copy, and a
  // target inside the source would be copied into itself.
  if (support::path_is_within(from, to) || support::path_is_within(to, from)) {
    return fail(fmt::format("plugin source `{}` overlaps the install directory `{}`", fetched.string(),
                            install_dir.string()));
  }
  return {};
}

void remove_clone(const PluginInstallSource& source, const fs::path& fetched) {
  // For a local source `fetched` is the user's own directory, not a temporary copy, so it must not
  // be deleted.
  if (!std::holds_alternative<GitUrlSource>(source)) return;
  std::error_code ignored;
  // A leftover clone does not change the result of the operation, so a failed removal is not
  // reported.
  fs::remove_all(fetched, ignored);
}

// Puts a fresh copy of `fetched` at `install_dir`, which lies in `root`.
tl::expected<void, PluginError> replace_copy(const fs::path& root, const fs::path& fetched,
                                             const fs::path& install_dir) {
  // The old copy goes first, so that a file the new version no longer has does not stay behind
  // among the copied ones.
  if (auto removed = remove_installed_copy(root, install_dir); !removed) return removed;
  return copy_dir_all(fetched, install_dir);
}

}  // namespace

tl::expected<fs::path, PluginError> resolve_local_source(std::string_view source) {
  const fs::path path(source);
  // Existence is the whole test here. A file, or a directory without a manifest, passes and is
  // refused later by `load_plugin_from_directory`.
  if (!path_exists(path)) return fail(fmt::format("plugin source `{}` was not found", source));
  return path;
}

// Returns a directory that holds the plugin's files. A local source is returned in place without
// copying, while a git source is cloned into a new directory under `staging_root`, which the
// caller gives to `remove_clone` when finished.
tl::expected<fs::path, PluginError> materialize_source(const PluginInstallSource& source, const fs::path& staging_root) {
  std::error_code ec;
  fs::create_directories(staging_root, ec);
  if (ec) return io_failure("create", staging_root, ec);
  if (const auto* local = std::get_if<LocalPathSource>(&source)) return local->path;

  const std::string& url = std::get<GitUrlSource>(source).url;
  // Git would read a leading "-" as one of its own options.
  if (url.starts_with("-")) return fail(fmt::format("plugin source `{}` must not start with `-`", url));
  // The time in milliseconds names the clone, as in "plugin-1700000000000". Git creates this
  // directory itself, so just its parent is made above.
  const fs::path target = staging_root / fmt::format("plugin-{}", now_millis());
  support::Command command;
  // One commit of history is enough, since the files are copied out and the clone is discarded.
  // The "--" ends git's options, so the URL and target are read as plain arguments.
  command.argv = {"git", "clone", "--depth", "1", "--", url, target.string()};
  // No terminal can answer a credential prompt here: fail instead of waiting.
  command.env.set = {{"GIT_TERMINAL_PROMPT", "0"}};
  auto result = support::run_process(command);
  // Two failures are told apart: an error from `run_process` itself, and a git that ran but exited
  // with a nonzero code, whose own error output then becomes the detail.
  if (!result) return fail(result.error().message);
  if (result->exit_code != 0) {
    const std::string detail(support::trim_unicode(support::utf8_lossy(result->err)));
    return fail(fmt::format("git clone failed for `{}`: {}", url, detail));
  }
  return target;
}

// Sets the plugin's flag in settings.json, or removes its entry when `state` is empty. The whole
// document is read, changed and written back, so unrelated settings survive.
tl::expected<void, PluginError> write_enabled_state(const fs::path& config_home, std::string_view plugin_id,
                                                    std::optional<bool> state) {
  std::error_code ec;
  fs::create_directories(config_home, ec);
  if (ec) return io_failure("create", config_home, ec);
  const fs::path file = config_home / "settings.json";

  auto text = support::read_file(file);
  if (!text) return fail(text.error().message);
  nlohmann::json document = nlohmann::json::object();
  // An absent file and one holding just whitespace both count as an empty object. Text that
  // doesn't parse is an error instead, so existing settings are not overwritten.
  if (*text && !support::trim_unicode(**text).empty()) {
    auto parsed = support::parse_value(**text);
    if (!parsed) return fail(fmt::format("{}: {}", file.string(), parsed.error().message));
    document = std::move(*parsed);
  }
  // This must come before the lookup below: indexing a JSON array or number with a string key
  // throws.
  if (!document.is_object()) return fail(fmt::format("settings file {} must contain a JSON object", file.string()));

  // Indexing inserts a null when the key is absent. The next line turns that null, or a value of
  // another type, into an empty object.
  nlohmann::json& enabled = document["enabledPlugins"];
  if (!enabled.is_object()) enabled = nlohmann::json::object();
  if (state) {
    enabled[std::string(plugin_id)] = *state;
  } else {
    // Erasing an id that isn't there does nothing. The "enabledPlugins" object itself stays in the
    // file, even when it becomes empty.
    enabled.erase(std::string(plugin_id));
  }
  auto written = support::write_file_atomic(file, support::to_pretty(document));
  if (!written) return fail(written.error().message);
  return {};
}

// Fetches the source, validates it and refuses clashes before the install directory is touched.
// Then it copies the files, records the plugin in the registry and enables it. An existing install
// with the same id is replaced.
tl::expected<InstallOutcome, PluginError> PluginManager::install(std::string_view source_text) {
  PluginInstallSource source = GitUrlSource{std::string(source_text)};
  if (!is_git_source(source_text)) {
    auto path = resolve_local_source(source_text);
    if (!path) return tl::make_unexpected(std::move(path.error()));
    source = LocalPathSource{std::move(*path)};
  }
  auto fetched = materialize_source(source, install_root() / ".tmp");
  if (!fetched) return tl::make_unexpected(std::move(fetched.error()));
  // The path check defaults to `PathCheck::Now`, so a plugin whose "./" entries name missing files
  // is refused at this point.
  auto manifest = load_plugin_from_directory(*fetched);
  if (!manifest) return tl::make_unexpected(std::move(manifest.error()));

  const std::string id = fmt::format("{}@{}", manifest->name, plugin_kind_label(PluginKind::External));
  const fs::path install_dir = install_root() / install_dir_name(id);
  if (auto ok = check_no_overlap(source, *fetched, install_dir); !ok) return tl::make_unexpected(std::move(ok.error()));
  // Installing enables: a plugin that could not load beside the enabled ones
  // would only be left out at every start, so it is refused here.
  if (auto refused = refuse_clash(*fetched, PluginKind::External); !refused) {
    remove_clone(source, *fetched);
    return tl::make_unexpected(std::move(refused.error()));
  }
  if (auto copied = replace_copy(install_root(), *fetched, install_dir); !copied) return tl::make_unexpected(std::move(copied.error()));
  // This has to precede the registry entry below, which moves `source` away.
  remove_clone(source, *fetched);

  const std::uint64_t now = now_millis();
  auto registry = load_registry();
  if (!registry) return tl::make_unexpected(std::move(registry.error()));
  // Reinstalling replaces the whole record, so both of its times start again from `now`.
  registry->plugins.insert_or_assign(
      id, InstalledPluginRecord{PluginKind::External, id, manifest->name, manifest->version, manifest->description,
                                install_dir, std::move(source), now, now});
  if (auto stored = store_registry(*registry); !stored) return tl::make_unexpected(std::move(stored.error()));
  if (auto enabled = write_enabled_state(config_.config_home, id, true); !enabled) {
    return tl::make_unexpected(std::move(enabled.error()));
  }
  // The map in memory changes last, after the registry and the settings file were written, so a
  // failed write leaves it as it was.
  config_.enabled_plugins[id] = true;
  return InstallOutcome{id, manifest->version, install_dir};
}

// Fetches again from the source stored in the record and replaces the files at the recorded
// install path. The enabled state is not touched.
tl::expected<UpdateOutcome, PluginError> PluginManager::update(std::string_view plugin_id) {
  auto registry = load_registry();
  if (!registry) return tl::make_unexpected(std::move(registry.error()));
  auto found = registry->plugins.find(std::string(plugin_id));
  if (found == registry->plugins.end()) return fail(fmt::format("plugin `{}` is not installed", plugin_id));
  // A reference into the loaded registry, so the assignments below change what `store_registry`
  // later writes.
  InstalledPluginRecord& record = found->second;

  auto fetched = materialize_source(record.source, install_root() / ".tmp");
  if (!fetched) return tl::make_unexpected(std::move(fetched.error()));
  auto manifest = load_plugin_from_directory(*fetched);
  if (!manifest) return tl::make_unexpected(std::move(manifest.error()));
  if (auto ok = check_no_overlap(record.source, *fetched, record.install_path); !ok) {
    return tl::make_unexpected(std::move(ok.error()));
  }
  if (auto copied = replace_copy(install_root(), *fetched, record.install_path); !copied) {
    return tl::make_unexpected(std::move(copied.error()));
  }
  remove_clone(record.source, *fetched);

  // Built before the record changes, because it needs the old version beside the new one: updating
  // 1.0 to 1.1 reports both.
  UpdateOutcome outcome{std::string(plugin_id), record.version, manifest->version, record.install_path};
  record.version = manifest->version;
  record.description = manifest->description;
  record.updated_at_unix_ms = now_millis();
  if (auto stored = store_registry(*registry); !stored) return tl::make_unexpected(std::move(stored.error()));
  return outcome;
}

tl::expected<void, PluginError> PluginManager::uninstall(std::string_view plugin_id) {
  auto registry = load_registry();
  if (!registry) return tl::make_unexpected(std::move(registry.error()));
  auto found = registry->plugins.find(std::string(plugin_id));
  if (found == registry->plugins.end()) return fail(fmt::format("plugin `{}` is not installed", plugin_id));
  // Bundled plugins are turned away before anything is deleted.
  if (found->second.kind == PluginKind::Bundled) {
    return fail(fmt::format("plugin `{}` is bundled and managed automatically; disable it instead", plugin_id));
  }
  // The path is read from the record, so this must happen before `erase` invalidates `found`.
  if (auto removed = remove_installed_copy(install_root(), found->second.install_path); !removed) return removed;
  registry->plugins.erase(found);
  if (auto stored = store_registry(*registry); !stored) return stored;
  // An empty state removes the id from the settings instead of storing false, so no choice is left
  // behind for a plugin that is gone.
  if (auto cleared = write_enabled_state(config_.config_home, plugin_id, std::nullopt); !cleared) return cleared;
  config_.enabled_plugins.erase(std::string(plugin_id));
  return {};
}

tl::expected<void, PluginError> PluginManager::enable(std::string_view plugin_id) { return set_enabled(plugin_id, true); }

tl::expected<void, PluginError> PluginManager::disable(std::string_view plugin_id) {
  return set_enabled(plugin_id, false);
}

tl::expected<void, PluginError> PluginManager::ensure_known_plugin(std::string_view plugin_id) const {
  auto registry = plugin_registry();
  if (!registry) return tl::make_unexpected(std::move(registry.error()));
  bool known = std::any_of(registry->plugins.begin(), registry->plugins.end(),
                           [&](const auto& plugin) { return plugin.definition.metadata.id == plugin_id; });
  // A recorded plugin whose manifest no longer reads is not discovered, but
  // it must still be possible to switch it off.
  if (!known) {
    auto records = load_registry();
    // A registry that can't be read leaves `known` false, so the caller gets the "not installed or
    // discoverable" message and not the read error.
    known = records && records->plugins.contains(std::string(plugin_id));
  }
  if (!known) return fail(fmt::format("plugin `{}` is not installed or discoverable", plugin_id));
  return {};
}

// Builds a definition from `dir`, which needn't be installed yet, and tests it against the
// discovered plugins and the reserved tool names. `install` calls it on the fetched files, before
// they replace anything.
tl::expected<void, PluginError> PluginManager::refuse_clash(const fs::path& dir, PluginKind kind) const {
  auto candidate = load_plugin_definition(dir, kind, dir.string(), plugin_kind_label(kind));
  if (!candidate) return tl::make_unexpected(std::move(candidate.error()));
  auto registry = plugin_registry();
  if (!registry) return tl::make_unexpected(std::move(registry.error()));
  if (auto clash = registry->clash_of(*candidate, config_.reserved_tool_names)) return fail(std::move(*clash));
  return {};
}

tl::expected<void, PluginError> PluginManager::set_enabled(std::string_view plugin_id, bool enabled) {
  // Enabling needs the plugin's definition for the clash test, so it must be discoverable.
  // Disabling skips that test and accepts a plugin known from its registry record alone.
  if (enabled) {
    auto registry = plugin_registry();
    if (!registry) return tl::make_unexpected(std::move(registry.error()));
    const auto found = std::find_if(registry->plugins.begin(), registry->plugins.end(),
                                    [&](const auto& plugin) { return plugin.definition.metadata.id == plugin_id; });
    if (found == registry->plugins.end()) {
      return fail(fmt::format("plugin `{}` is not installed or discoverable", plugin_id));
    }
    if (auto clash = registry->clash_of(found->definition, config_.reserved_tool_names)) return fail(std::move(*clash));
  } else if (auto known = ensure_known_plugin(plugin_id); !known) {
    return known;
  }
  // The file is written before the map, so both keep the old value when the write fails.
  if (auto written = write_enabled_state(config_.config_home, plugin_id, enabled); !written) return written;
  config_.enabled_plugins[std::string(plugin_id)] = enabled;
  return {};
}

}  // namespace plugins
