#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Installed extensions as far as the system prompt needs them: where each one
// lives and which context files its manifest `tarvik-extension.json` names.
// Other manifest keys are not read here.
namespace runtime {

struct ExtensionManifest {
  std::string name;
  /// The manifest's "contextFiles", in manifest order.
  std::vector<std::string> context_files;
};

struct LoadedExtension {
  std::filesystem::path directory;
  ExtensionManifest manifest;
};

struct ExtensionLoadResult {
  std::vector<std::string> warnings;
  std::vector<LoadedExtension> extensions;
};

/// The extensions under `<working_dir>/.tarvik/extensions`, then under the
/// user configuration home's `extensions`: one per sub-directory holding a
/// `tarvik-extension.json`, sub-directories in name order, the first
/// extension of a name winning. Unreadable directories and manifests (not
/// JSON, not an object, a name or "contextFiles" of the wrong type) are
/// skipped; a manifest without a name gives the warning
/// "extension at `<dir>` has no name; skipping". Never fails.
ExtensionLoadResult load_extensions_verbose(const std::filesystem::path& working_dir);

/// `entry` as a path when it is absolute, else joined to `extension_dir`;
/// whether it exists is not checked.
std::filesystem::path resolve_path(const std::filesystem::path& extension_dir, std::string_view entry);

}  // namespace runtime
