#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/beneath.hpp"

// The folders definition files (rules, styles, skills, agents, commands,
// extensions, instruction files) are read from. A workspace's come with a
// repository: they are opened beneath the workspace at the moment of use and
// read from what was opened, so a link out of it (to a key, to the user's
// own configuration), made before or during the read, leads nowhere. The
// user's and the managed ones are theirs and may link anywhere.
namespace runtime {

/// The most bytes of one workspace definition file brought into a prompt;
/// the rest is cut.
inline constexpr std::size_t kMaxWorkspaceFileBytes = 256u << 10;

/// The most bytes of all the files one folder of a workspace (its rules, its
/// styles, ...) brings into a prompt; files past it are left out.
inline constexpr std::size_t kMaxWorkspaceFolderBytes = 2u << 20;

/// The most bytes of text a workspace's own files (instruction files, its
/// settings, its rules) bring into one system prompt together; files past it
/// are left out. One folder's bound: a prompt this size is already far past
/// what a model reads.
inline constexpr std::size_t kMaxWorkspacePromptBytes = kMaxWorkspaceFolderBytes;

/// One entry of a listed folder.
struct DefinitionEntry {
  std::string name;
  /// A folder, or a link to one.
  bool directory = false;
  /// What a link in a workspace's folder names, found when it was listed.
  std::optional<support::FileIdentity> target;
};

class DefinitionFolder {
 public:
  /// The user's or the managed folder `dir`, read by path; nullopt when it
  /// is no folder, with a notice when it can't be looked at.
  static std::optional<DefinitionFolder> anywhere(const std::filesystem::path& dir, std::string area);

  /// The folder `dir` (beneath `workspace`, absolute or relative to it)
  /// opened beneath the workspace; nullopt when it is missing or leads out
  /// of the workspace, which is said on standard error as "[<area>] skipped".
  /// Its files are read beneath the workspace, or beneath the folder itself
  /// with `own_folder_only` (skills and commands keep to their folder).
  static std::optional<DefinitionFolder> in_workspace(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& dir, std::string area,
                                                      bool own_folder_only = false);

  /// The folder's own path, for names and messages.
  const std::filesystem::path& path() const { return path_; }
  bool in_workspace() const { return door_ != nullptr; }
  std::string_view area() const { return area_; }

  /// The entries of the sub-folder `rel` ("" for the folder itself); an
  /// entry that leads out of the workspace is left out with a notice, and a
  /// folder that can't be listed gives none, with a notice.
  std::vector<DefinitionEntry> list(const std::filesystem::path& rel = {}) const;

  /// The identity of the sub-folder `rel`, to visit each folder once.
  std::optional<support::FileIdentity> identity(const std::filesystem::path& rel) const;

  /// Whether `rel` names a regular file (links followed, beneath the
  /// workspace for a workspace folder).
  bool is_file(const std::filesystem::path& rel) const;

  /// The text of the file `rel`: nullopt when it is missing, or with a
  /// notice when it is no regular file (a folder, a pipe, never waited on),
  /// is not UTF-8, can't be read or leads out.
  /// A workspace's file is cut at `kMaxWorkspaceFileBytes` on a character
  /// boundary, and past `kMaxWorkspaceFolderBytes` read from this folder in
  /// all no file is read (with a notice; the cut's notice is said once a
  /// start).
  std::optional<std::string> read_text(const std::filesystem::path& rel) const;

 private:
  DefinitionFolder(std::filesystem::path path, std::string area) : path_(std::move(path)), area_(std::move(area)) {}

  // Says on standard error that `rel` was skipped, and why.
  void skipped(const std::filesystem::path& rel, std::string_view why) const;

  // What a path of the folder is opened as beneath the door.
  std::filesystem::path inside(const std::filesystem::path& rel) const { return prefix_ / rel; }

  std::filesystem::path path_;
  std::string area_;
  std::shared_ptr<const support::Beneath> door_;  // a workspace's only
  std::filesystem::path prefix_;                  // the folder beneath the door
  std::shared_ptr<std::size_t> bytes_read_ = std::make_shared<std::size_t>(0);
};

/// Calls `visit` with each regular file's path (relative to `folder`) in the
/// tree below it, down to `max_depth` folders, each folder visited once
/// however many links lead to it: a tree of links costs what its files do.
/// Entries are visited in name order.
void walk_definition_files(const DefinitionFolder& folder, std::size_t max_depth,
                           const std::function<void(const std::filesystem::path& rel)>& visit);

/// The text of the one file `file` (absolute, or relative to `workspace`)
/// read beneath the workspace as `DefinitionFolder::read_text` reads it.
std::optional<std::string> read_workspace_text(const std::filesystem::path& workspace,
                                               const std::filesystem::path& file, std::string area);

/// How a skip line says a link loop (ELOOP): in its own words, never as a
/// link out.
std::string_view link_loop_reason();

using support::report_skipped;

}  // namespace runtime
