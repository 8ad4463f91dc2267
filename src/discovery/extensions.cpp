#include "discovery/extensions.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_paths.hpp"
#include "support/files.hpp"
#include "support/json_parse.hpp"
#include "support/utf8.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "tarvik-extension.json";

// Sub-directories of `root` in name order; none when it can't be listed.
// The system gives them in no particular order, and which extension wins a
// name must not depend on that.
std::vector<fs::path> sub_directories(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return dirs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The manifest of `dir`; none when it is missing or can't be read as a
// manifest. A missing, null or empty name is kept as the empty name.
std::optional<ExtensionManifest> read_manifest(const fs::path& dir) {
  auto text = support::read_file(dir / kManifestName);
  if (!text || !*text || !support::is_valid_utf8(**text)) return std::nullopt;
  auto parsed = support::parse_json_bounded(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& json = *parsed;
  ExtensionManifest manifest;
  if (auto name = json.find("name"); name != json.end() && !name->is_null()) {
    if (!name->is_string()) return std::nullopt;
    manifest.name = name->get<std::string>();
  }
  if (auto files = json.find("contextFiles"); files != json.end() && !files->is_null()) {
    if (!files->is_array()) return std::nullopt;
    for (const auto& entry : *files) {
      if (!entry.is_string()) return std::nullopt;
      manifest.context_files.push_back(entry.get<std::string>());
    }
  }
  return manifest;
}

void load_from(const fs::path& root, std::set<std::string>& names, ExtensionLoadResult& result) {
  for (const auto& dir : sub_directories(root)) {
    std::error_code ec;
    if (!fs::is_regular_file(dir / kManifestName, ec)) continue;
    auto manifest = read_manifest(dir);
    if (!manifest) continue;
    if (manifest->name.empty()) {
      result.warnings.push_back(
          fmt::format("extension at `{}` has no name; skipping", support::utf8_lossy(dir.string())));
      continue;
    }
    if (!names.insert(manifest->name).second) continue;
    result.extensions.push_back(LoadedExtension{dir, std::move(*manifest)});
  }
}

}  // namespace

ExtensionLoadResult load_extensions_verbose(const fs::path& working_dir) {
  ExtensionLoadResult result;
  std::set<std::string> names;
  load_from(working_dir / ".tarvik" / "extensions", names, result);
  if (auto home = user_config_home()) load_from(*home / "extensions", names, result);
  return result;
}

fs::path resolve_path(const fs::path& extension_dir, std::string_view entry) {
  fs::path path(entry);
  if (path.is_absolute()) return path;
  return extension_dir / path;
}

}  // namespace runtime
