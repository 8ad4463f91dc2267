/*
 * Turns the plugin registry file into an InstalledPluginRegistry and back. Reading goes through
 * private Stored structs, which hold paths as plain text: the decode_json overloads fill them from
 * JSON, then read_installed_registry moves the result into the public records. Writing skips those
 * structs and builds the JSON straight from the public records, so a key or tag that changes on
 * one side has to change on the other too. Failures come back as PluginError values carrying the
 * text of the layer below.
 */
#include "plugins/installed_registry.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/json_decode.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"
#include "support/utf8.hpp"

namespace plugins {

namespace {

using support::DecodeStatus;
using support::field;
using support::JsonSource;

// The record as stored: paths are UTF-8 texts.
struct StoredRecord {
  PluginKind kind = PluginKind::External;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string install_path;
  // Already in its final form, unlike install_path: read_source converts the path while it
  // decodes.
  PluginInstallSource source;
  std::uint64_t installed_at_unix_ms = 0;
  std::uint64_t updated_at_unix_ms = 0;
};

struct StoredRegistry {
  std::map<std::string, StoredRecord> plugins;
};

struct StoredLocal {
  std::string path;
};

struct StoredGit {
  std::string url;
};

DecodeStatus decode_json(JsonSource& src, StoredLocal& out) {
  return support::read_record(src, out, "LocalPath", field("path", &StoredLocal::path));
}

DecodeStatus decode_json(JsonSource& src, StoredGit& out) {
  return support::read_record(src, out, "GitUrl", field("url", &StoredGit::url));
}

// Picks the decoder by the "type" value: an object with type "git_url" and url "u" goes to `git`
// and becomes GitUrlSource{"u"}.
DecodeStatus read_source(JsonSource& src, PluginInstallSource& out) {
  const auto local = [](JsonSource& value, PluginInstallSource& into) -> DecodeStatus {
    StoredLocal stored;
    auto status = support::read_value(value, stored);
    // Assigned only after a successful decode, so a failed one leaves `into` as it was.
    if (status) into = LocalPathSource{stored.path};
    return status;
  };
  const auto git = [](JsonSource& value, PluginInstallSource& into) -> DecodeStatus {
    StoredGit stored;
    auto status = support::read_value(value, stored);
    if (status) into = GitUrlSource{stored.url};
    return status;
  };
  return support::read_tagged<PluginInstallSource>(src, out, "PluginInstallSource", "type",
                                                   {{"local_path", local}, {"git_url", git}});
}

// These names have to equal the labels of plugin_kind_label, which the writer uses; otherwise a
// written registry could not be read again.
DecodeStatus read_kind(JsonSource& src, PluginKind& out) {
  return support::read_enum(src, out,
                             {{"builtin", PluginKind::Builtin},
                              {"bundled", PluginKind::Bundled},
                              {"external", PluginKind::External}});
}

DecodeStatus decode_json(JsonSource& src, StoredRecord& out) {
  return support::read_record(src, out, "InstalledPluginRecord",
                              field("kind", &StoredRecord::kind).read_with(read_kind).or_default(),
                              field("id", &StoredRecord::id), field("name", &StoredRecord::name),
                              field("version", &StoredRecord::version),
                              field("description", &StoredRecord::description),
                              field("install_path", &StoredRecord::install_path),
                              field("source", &StoredRecord::source).read_with(read_source),
                              field("installed_at_unix_ms", &StoredRecord::installed_at_unix_ms),
                              field("updated_at_unix_ms", &StoredRecord::updated_at_unix_ms));
}

// `plugins` is marked or_default, so an empty JSON object counts as a registry without plugins.
DecodeStatus decode_json(JsonSource& src, StoredRegistry& out) {
  return support::read_record(src, out, "InstalledPluginRegistry",
                              field("plugins", &StoredRegistry::plugins).or_default());
}

// "type" comes first because ordered_json keeps keys in the order given. The visitor has one case
// per source type, so a new alternative does not compile until it is handled here.
nlohmann::ordered_json source_json(const PluginInstallSource& source) {
  return std::visit(support::overloaded{
                        [](const LocalPathSource& local) {
                          return nlohmann::ordered_json{{"type", "local_path"}, {"path", local.path.string()}};
                        },
                        [](const GitUrlSource& git) {
                          return nlohmann::ordered_json{{"type", "git_url"}, {"url", git.url}};
                        },
                    },
                    source);
}

}  // namespace

// load_recorded in manager.cpp passes this text on as the plugin's source, so a recorded plugin
// names where it came from and not where its copy lies.
std::string describe_install_source(const InstalledPluginRecord& record) {
  return std::visit(support::overloaded{
                        [](const LocalPathSource& local) { return local.path.string(); },
                        [](const GitUrlSource& git) { return git.url; },
                    },
                    record.source);
}

tl::expected<InstalledPluginRegistry, PluginError> read_installed_registry(const std::filesystem::path& file) {
  auto text = support::read_file(file);
  if (!text) return tl::make_unexpected(PluginError{text.error().message});
  InstalledPluginRegistry registry;
  // The optional is tested before its text is touched. A file holding only a line feed ends here
  // as an empty registry instead of failing as invalid JSON.
  if (!*text || support::trim_unicode(**text).empty()) return registry;
  auto stored = support::decode_text<StoredRegistry>(**text);
  if (!stored) {
    // The file name is put in front because the decoder is given only the text.
    return tl::make_unexpected(
        PluginError{fmt::format("{}: {}", file.string(), std::move(stored.error().message))});
  }
  // Not const, so that the strings can be moved out of `stored`, which is not used afterwards; the
  // map key is const and gets copied.
  for (auto& [id, record] : stored->plugins) {
    registry.plugins.emplace(
        id, InstalledPluginRecord{record.kind, std::move(record.id), std::move(record.name), std::move(record.version),
                                  std::move(record.description), std::filesystem::path(record.install_path),
                                  std::move(record.source), record.installed_at_unix_ms, record.updated_at_unix_ms});
  }
  return registry;
}

tl::expected<void, PluginError> write_installed_registry(const std::filesystem::path& file,
                                                         const InstalledPluginRegistry& registry) {
  // Starts as an object because a default ordered_json is null: a registry without plugins is then
  // written with an empty object.
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  // The std::map yields its ids sorted and ordered_json keeps insertion order, which together fix
  // the order in the file.
  for (const auto& [id, record] : registry.plugins) {
    plugins[id] = nlohmann::ordered_json{
        {"kind", std::string(plugin_kind_label(record.kind))},
        {"id", record.id},
        {"name", record.name},
        {"version", record.version},
        {"description", record.description},
        {"install_path", record.install_path.string()},
        {"source", source_json(record.source)},
        {"installed_at_unix_ms", record.installed_at_unix_ms},
        {"updated_at_unix_ms", record.updated_at_unix_ms},
    };
  }
  const nlohmann::ordered_json document{{"plugins", std::move(plugins)}};
  auto written = support::write_file_atomic(file, support::to_pretty(document));
  if (!written) return tl::make_unexpected(PluginError{written.error().message});
  return {};
}

}  // namespace plugins
