/*
 * Installs, lists, updates and removes extensions as directories under the store's root. Both
 * installers follow one sequence: read the manifest, check it, create the root, clear an old
 * install, then move or copy the files in. The manifest is checked before anything under the root
 * is touched, so a bad source leaves an existing install in place even when forced. Before an
 * install, update or removal works on a directory, its name passes `check_name`, because the
 * joined path may be deleted recursively. Failures travel back as text in `tl::expected`.
 */
#include "discovery/extension_install.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/config_paths.hpp"
#include "discovery/extensions.hpp"
#include "support/files.hpp"
#include "support/os_error.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace runtime::extension_install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "tarvik-extension.json";

// The unexpected value converts to an `expected` of whatever value type the caller returns, so one
// helper serves them all.
tl::unexpected<std::string> fail(std::string message) { return tl::make_unexpected(std::move(message)); }

// Path bytes need not be UTF-8, so they are converted lossily before they go into a message.
std::string shown(const fs::path& path) { return support::utf8_lossy(path.string()); }

// Whether anything (a dangling link included) is at `path`.
bool entry_exists(const fs::path& path) {
  // `symlink_status` looks at the entry itself; following the link would report a dangling one as
  // absent. A status that can't be read counts as absent too, since the error code is dropped.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// False when `.git` is a plain file or can't be examined; only a directory, or a link to one,
// counts.
bool has_git_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / ".git", ec);
}

// The manifest text of `dir`, or the reason it can't be read.
tl::expected<std::string, std::string> read_manifest_text(const fs::path& dir) {
  // The result has two layers: an error when the read fails, and an empty optional inside a
  // success when there is no text to return. The second is reported as ENOENT, so callers get one
  // kind of reason for both.
  auto text = support::read_file(dir / kManifestName);
  if (!text) return fail(support::os_error_text(text.error().code));
  if (!*text) return fail(support::os_error_text(ENOENT));
  if (!support::is_valid_utf8(**text)) return fail("stream did not contain valid UTF-8");
  return std::move(**text);
}

// The name becomes a directory under the root, and removal and overwrite
// work on that directory: it must be one plain component.
tl::expected<void, std::string> check_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end after
  // the backslash. So `a/b` and `a\b` are refused, and `..` is refused because joined to the root
  // it would name the root's parent.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) return fail(fmt::format("extension name `{}` is not a single directory name", name));
  return {};
}

// The manifest an install takes from `text`, read at `path`: it must parse
// and name a plain directory.
tl::expected<ExtensionManifest, std::string> install_manifest(std::string_view text, const fs::path& path) {
  auto manifest = parse_manifest(text, path);
  if (!manifest) return fail(std::move(manifest.error()));
  // Trimming serves only this test: a name of blanks is refused, while one with outer spaces is
  // kept as written and becomes the directory name.
  if (support::trim_unicode(manifest->name).empty()) {
    return fail(fmt::format("manifest at `{}` has empty `name` field", shown(path)));
  }
  if (auto ok = check_name(manifest->name); !ok) return fail(std::move(ok.error()));
  return manifest;
}

// Fails only when git can't be run. A git that ran and exited with an error is still a success
// here, so callers must test `exit_code` themselves. `what` is the command as the message names
// it.
tl::expected<support::ProcessResult, std::string> run_git(const ExtensionStore& store, std::vector<std::string> args,
                                                           std::string_view what) {
  support::Command command;
  command.argv = {"git"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  // Git runs in a process group of its own with no terminal input: a
  // credential prompt would wait forever, so it must fail instead.
  command.env.set = {{"GIT_TERMINAL_PROMPT", "0"}};
  auto result = support::run_process(command);
  if (!result) return fail(fmt::format("`{}` failed to start: {}", what, result.error().message));
  // Git's output is captured and written after it has ended, all of standard output before
  // standard error, so the two are not interleaved as git produced them.
  if (store.git_output) {
    std::fwrite(result->out.data(), 1, result->out.size(), store.git_output);
    std::fwrite(result->err.data(), 1, result->err.size(), store.git_output);
    std::fflush(store.git_output);
  }
  return std::move(*result);
}

// An existing root is no error, so this can run before each install.
tl::expected<void, std::string> make_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("can't create extensions root `{}`: {}", shown(root), support::os_error_text(ec.value())));
  return {};
}

// Clears the way for a new install at `destination`.
tl::expected<void, std::string> replace_existing(const std::string& name, const fs::path& destination, bool force) {
  // With nothing in the way, `force` makes no difference.
  if (!entry_exists(destination)) return {};
  if (!force) {
    return fail(fmt::format("extension `{}` is already installed at `{}`. Use `--force` to overwrite.", name,
                            shown(destination)));
  }
  std::error_code ec;
  // If `destination` is a symbolic link, `remove_all` deletes the link and leaves its target
  // alone.
  fs::remove_all(destination, ec);
  if (ec) {
    return fail(fmt::format("can't remove existing install at `{}`: {}", shown(destination), support::os_error_text(ec.value())));
  }
  return {};
}

// `is_git` is read from the directory, not from how the install was made: a local source with its
// own `.git` directory is copied along with it and counts as git.
InstalledExtension installed(const ExtensionManifest& manifest, const fs::path& root) {
  return InstalledExtension{manifest.name, manifest.version, manifest.description, root, has_git_dir(root)};
}

// A private temporary directory removed when it goes out of scope, unless
// the step that failed leaves it for the user to look at.
class CloneDir {
 public:
  explicit CloneDir(fs::path dir) : dir_(std::move(dir)) {}
  // Copying is forbidden because two owners would each remove the same directory.
  CloneDir(const CloneDir&) = delete;
  CloneDir& operator=(const CloneDir&) = delete;
  ~CloneDir() {
    if (keep_) return;
    // The error code overload keeps a failed cleanup from throwing out of the destructor; the
    // failure is ignored.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The clone goes one level below the temporary directory, so it can be renamed away as a whole
  // while the outer directory stays for the destructor to remove.
  fs::path repo() const { return dir_ / "repo"; }
  void keep() { keep_ = true; }

 private:
  fs::path dir_;
  bool keep_ = false;
};

}  // namespace

std::optional<fs::path> user_extensions_root() {
  auto home = user_config_home();
  if (!home) return std::nullopt;
  return *home / "extensions";
}

// A git that can't be started and one that exits with an error both give false.
bool is_git_available() {
  support::Command command;
  command.argv = {"git", "--version"};
  auto result = support::run_process(command);
  return result && result->exit_code == 0;
}

tl::expected<InstalledExtension, std::string> install_git(const ExtensionStore& store, std::string_view url,
                                                          bool force) {
  if (!is_git_available()) {
    return fail(
        "`git` is required to install from a URL but wasn't found on PATH. Install git or use a local-path source "
        "instead.");
  }
  // Git would read a leading "-" as one of its own options.
  if (url.starts_with("-")) return fail(fmt::format("extension source `{}` must not start with `-`", url));

  auto temp = support::make_private_temp_dir("tarvik-extension-install");
  if (!temp) return fail(fmt::format("tmp dir setup failed: {}", temp.error().message));
  // From here on each return removes the temporary directory, unless `keep()` was called before
  // it.
  CloneDir clone(*temp);

  // `--` ends git's options, so the two arguments after it are taken as repository and target.
  auto cloned = run_git(store, {"clone", "--depth=1", "--", std::string(url), clone.repo().string()}, "git clone");
  if (!cloned) {
    clone.keep();
    return fail(std::move(cloned.error()));
  }
  if (cloned->exit_code != 0) {
    return fail(fmt::format("`git clone {}` exited with status {}", url, support::exit_status_text(*cloned)));
  }

  auto text = read_manifest_text(clone.repo());
  if (!text) {
    return fail(fmt::format("cloned repo at `{}` is missing `{}` ({}). Is this really an Tarvik extension?", url,
                            kManifestName, text.error()));
  }
  const fs::path manifest_path = clone.repo() / kManifestName;
  auto manifest = install_manifest(*text, manifest_path);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!store.root) return fail("user config home not resolvable");
  if (auto made = make_root(*store.root); !made) {
    clone.keep();
    return fail(std::move(made.error()));
  }

  // The directory is named after the manifest, not after the URL, so two URLs whose manifests
  // share a name compete for one place.
  const fs::path destination = *store.root / manifest->name;
  if (auto cleared = replace_existing(manifest->name, destination, force); !cleared) {
    // Only a failed removal of the old install leaves the clone in place.
    if (force) clone.keep();
    return fail(std::move(cleared.error()));
  }

  std::error_code ec;
  // On one file system this moves the whole clone, `.git` included, without copying. The
  // destination was cleared above, as a rename can't replace a directory that still has content.
  fs::rename(clone.repo(), destination, ec);
  if (ec) {
    // Another file system: copy instead.
    if (auto copied = copy_dir_recursive(clone.repo(), destination); !copied) {
      clone.keep();
      return fail(std::move(copied.error()));
    }
  }
  return installed(*manifest, destination);
}

tl::expected<InstalledExtension, std::string> install_local(const ExtensionStore& store, const fs::path& source,
                                                            bool force) {
  const fs::path manifest_path = source / kManifestName;
  auto text = read_manifest_text(source);
  if (!text) return fail(fmt::format("can't read manifest at `{}`: {}", shown(manifest_path), text.error()));
  auto manifest = install_manifest(*text, manifest_path);
  if (!manifest) return fail(std::move(manifest.error()));
  if (!store.root) return fail("user config home not resolvable");
  if (auto made = make_root(*store.root); !made) return fail(std::move(made.error()));

  const fs::path destination = *store.root / manifest->name;
  // Both sides are compared as resolved paths, so a differently spelled path to the same place is
  // still recognised. With root `/h/extensions` and name `foo`, the source `/h/extensions/foo` is
  // refused because a forced install would delete it, and `/h` because the copy would descend into
  // its own output. This must come before `replace_existing`, which does the deleting.
  const fs::path from = support::resolved_path(source);
  if (support::path_is_within(from, support::resolved_path(destination)) ||
      support::path_is_within(support::resolved_path(*store.root), from)) {
    return fail(fmt::format("extension source `{}` overlaps the install destination `{}`", shown(source),
                            shown(destination)));
  }
  if (auto cleared = replace_existing(manifest->name, destination, force); !cleared) {
    return fail(std::move(cleared.error()));
  }
  if (auto copied = copy_dir_recursive(source, destination); !copied) return fail(std::move(copied.error()));
  return installed(*manifest, destination);
}

std::vector<InstalledExtension> list_installed(const ExtensionStore& store) {
  std::vector<InstalledExtension> rows;
  if (!store.root) return rows;
  std::error_code ec;
  fs::directory_iterator it(*store.root, ec);
  // A root that doesn't exist yet is simply an empty list.
  if (ec) return rows;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    // A separate code keeps a failed type check on one entry from being taken for a failure of the
    // iteration. Links to directories pass the check.
    std::error_code type_ec;
    if (!fs::is_directory(dir, type_ec)) continue;
    auto text = read_manifest_text(dir);
    if (!text) continue;
    // `parse_manifest` does not check the name, so rows appear here that an install would refuse.
    // The row's name comes from the manifest and can differ from the directory's.
    auto manifest = parse_manifest(*text, dir / kManifestName);
    if (!manifest) continue;
    rows.push_back(installed(*manifest, dir));
  }
  // Directory iteration has no defined order, so the rows are sorted; the stable sort leaves equal
  // names as they were found.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return rows;
}

tl::expected<InstalledExtension, std::string> update(const ExtensionStore& store, std::string_view name) {
  if (!store.root) return fail("user config home not resolvable");
  if (auto ok = check_name(name); !ok) return fail(std::move(ok.error()));
  const fs::path dir = *store.root / name;
  if (!entry_exists(dir)) return fail(fmt::format("extension `{}` is not installed", name));
  // Without a `.git` of its own, git would search the parent directories and could pull in a
  // repository that merely encloses the root.
  if (!has_git_dir(dir)) {
    return fail(fmt::format("extension `{}` was installed from a local path; uninstall and reinstall to update", name));
  }
  if (!is_git_available()) return fail("`git` not found on PATH");

  // `-C` makes git work inside the install. `--ff-only` makes the pull fail when local commits
  // have diverged, instead of creating a merge.
  auto pulled = run_git(store, {"-C", dir.string(), "pull", "--ff-only"}, "git pull");
  if (!pulled) return fail(std::move(pulled.error()));
  if (pulled->exit_code != 0) {
    return fail(fmt::format("`git pull` for `{}` exited with status {}", name, support::exit_status_text(*pulled)));
  }
  // The pull may have changed the version or description, so both are read afresh. If this fails,
  // the pulled files stay.
  auto text = read_manifest_text(dir);
  if (!text) return fail(fmt::format("can't read manifest after update: {}", text.error()));
  auto manifest = parse_manifest(*text, dir / kManifestName);
  if (!manifest) return fail(std::move(manifest.error()));
  return InstalledExtension{manifest->name, manifest->version, manifest->description, *store.root / manifest->name,
                            true};
}

tl::expected<bool, std::string> uninstall(const ExtensionStore& store, std::string_view name) {
  if (auto ok = check_name(name); !ok) return fail(std::move(ok.error()));
  if (!store.root) return false;
  const fs::path dir = *store.root / name;
  // A dangling link counts as present, so it can be uninstalled too.
  if (!entry_exists(dir)) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(fmt::format("can't remove `{}`: {}", shown(dir), support::os_error_text(ec.value())));
  return true;
}

tl::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail(fmt::format("can't create `{}`: {}", shown(destination), support::os_error_text(ec.value())));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(fmt::format("can't read `{}`: {}", shown(source), support::os_error_text(ec.value())));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    const fs::path target = destination / entry.filename();
    // The type is taken without following links. A link to a directory is therefore never entered,
    // which also rules out endless recursion through a link to a parent.
    const auto status = fs::symlink_status(entry, ec);
    if (ec) return fail(fmt::format("can't stat `{}`: {}", shown(entry), support::os_error_text(ec.value())));
    if (fs::is_directory(status)) {
      // The nested call's message already names the path that failed, so it is passed up
      // unchanged.
      if (auto copied = copy_dir_recursive(entry, target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      // Overwriting lets the copy run into a destination that already holds files of the same
      // name.
      fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        return fail(fmt::format("can't copy `{}` to `{}`: {}", shown(entry), shown(target), support::os_error_text(ec.value())));
      }
    }
    // Links, pipes, sockets and devices are not copied: a link could point
    // anywhere on the machine.
  }
  return {};
}

}  // namespace runtime::extension_install
