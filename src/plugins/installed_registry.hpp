#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "plugins/definition.hpp"
#include "plugins/plugin_error.hpp"

// "installed.json": the record of every plugin installed through the plugin
// manager and of every bundled plugin it copied. Written with two-space
// indentation, ids in byte order, record keys in a fixed order and no final
// line feed, replacing the file atomically.
namespace plugins {

struct LocalPathSource {
  std::filesystem::path path;

  bool operator==(const LocalPathSource&) const = default;
};

struct GitUrlSource {
  std::string url;

  bool operator==(const GitUrlSource&) const = default;
};

/// Where a plugin was installed from, in the form the user gave it.
using PluginInstallSource = std::variant<LocalPathSource, GitUrlSource>;

struct InstalledPluginRecord {
  PluginKind kind = PluginKind::External;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::filesystem::path install_path;
  PluginInstallSource source;
  std::uint64_t installed_at_unix_ms = 0;
  std::uint64_t updated_at_unix_ms = 0;

  bool operator==(const InstalledPluginRecord&) const = default;
};

struct InstalledPluginRegistry {
  /// Keyed by plugin id.
  std::map<std::string, InstalledPluginRecord> plugins;

  bool operator==(const InstalledPluginRegistry&) const = default;
};

/// The URL of a git source, the path of a local one.
std::string describe_install_source(const InstalledPluginRecord& record);

/// The registry in `file`: empty when the file is missing or blank; fails
/// with the system's text when it can't be read and with the JSON reader's
/// text when it is not a registry.
tl::expected<InstalledPluginRegistry, PluginError> read_installed_registry(const std::filesystem::path& file);

/// Replaces `file` (creating its directory) with `registry`.
tl::expected<void, PluginError> write_installed_registry(const std::filesystem::path& file,
                                                         const InstalledPluginRegistry& registry);

}  // namespace plugins
