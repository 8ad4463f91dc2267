#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

// The user's installed extensions: one directory per extension, named after
// its manifest's `name`, directly under the extensions root (the user
// configuration home's `extensions`, which extension discovery searches).
// Installs come from a git repository (cloned with the `git` program) or a
// local directory; there is no registry besides the directories themselves.
// Errors are texts meant for the user.
namespace runtime::extension_install {

struct InstalledExtension {
  std::string name;
  std::string version;
  std::string description;
  std::filesystem::path root;
  /// `root` holds a ".git" directory.
  bool is_git = false;

  bool operator==(const InstalledExtension&) const = default;
};

/// Where installs go, and where git's own output (progress, errors) is shown.
struct ExtensionStore {
  /// None when there is no user configuration home.
  std::optional<std::filesystem::path> root;
  /// Null drops git's output.
  std::FILE* git_output = stderr;
};

/// `<user config home>/extensions`; none without a user configuration home.
std::optional<std::filesystem::path> user_extensions_root();

/// True when `git --version` runs and exits with 0.
bool is_git_available();

/// Clones `url` (one commit deep) into a private temporary directory, checks
/// its manifest and moves it to `<root>/<name>`. Refuses a URL starting with
/// "-" and a name that is not one plain directory name. An existing install
/// of the name fails with "extension `{}` is already installed at `{}`. Use
/// `--force` to overwrite." unless `force`, which replaces it. The clone is
/// removed on every failure after git ran, except where the wording says
/// it stays.
tl::expected<InstalledExtension, std::string> install_git(const ExtensionStore& store, std::string_view url,
                                                          bool force);

/// Copies the directory `source` (symbolic links and special files left out)
/// to `<root>/<name>`, with the same checks as `install_git`. Refuses a
/// source that is the destination, lies inside it or holds the extensions
/// root, so a forced install never removes its own source. `source` is not
/// changed.
tl::expected<InstalledExtension, std::string> install_local(const ExtensionStore& store,
                                                            const std::filesystem::path& source, bool force);

/// Every directory under the root with a readable manifest, sorted by name
/// (byte order, ties in listing order); empty without a root. Never fails.
std::vector<InstalledExtension> list_installed(const ExtensionStore& store);

/// `git pull --ff-only` in `<root>/<name>`, then its manifest read again.
/// Fails for a name that is not installed, an install without ".git", a
/// missing git, a pull that fails and a manifest that no longer reads.
tl::expected<InstalledExtension, std::string> update(const ExtensionStore& store, std::string_view name);

/// Removes `<root>/<name>`: true when it was there, false when there was
/// nothing to remove (or no root). Refuses a name that is not one plain
/// directory name.
tl::expected<bool, std::string> uninstall(const ExtensionStore& store, std::string_view name);

/// Copies regular files (contents and permission bits) and directories of
/// `source` into `destination`, creating it; other entries are skipped. The
/// first failure ends the copy and what was copied stays.
tl::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                   const std::filesystem::path& destination);

}  // namespace runtime::extension_install
