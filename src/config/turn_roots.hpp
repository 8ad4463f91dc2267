#pragma once

#include <filesystem>
#include <memory>
#include <optional>

// The folders one turn may read on its own account: where its instruction
// files, rules, skills, agents, styles, commands, extensions and memory are
// looked for. A turn is built from one such value instead of each reader
// asking the environment, so that a turn acting for a stranger (a hosted
// tenant) is given its folder and nothing of whoever runs the server.
namespace support {
class Beneath;
}

namespace runtime {

struct UserSettingsFiles;

struct TurnRoots {
  /// The turn's own folder; always searched.
  std::filesystem::path workspace;
  /// That folder as the turn checked and opened it when it started. Set, the
  /// turn's readers and writers reach it through this descriptor and never
  /// by `workspace`'s name again (see `support::held_folder`).
  std::shared_ptr<const support::Beneath> folder;
  /// The managed (machine-wide) configuration home.
  std::optional<std::filesystem::path> managed_home;
  /// The user's own configuration home (its settings' `rules`, `skills`,
  /// `agents`, `output-styles`, `commands`, `extensions`).
  std::optional<std::filesystem::path> config_home;
  /// The home folder as HOME names it (an empty value counts, as the
  /// environment's readers take it): the other assistants' folders below it,
  /// and where the walk for instruction files stops.
  std::optional<std::filesystem::path> home;
  /// The other assistant's home when its variable moves it from below `home`.
  std::optional<std::filesystem::path> pilcrow_home;
  /// The instruction files of the folders above the workspace are read.
  bool folders_above = false;
  /// A place the user's own settings name (`autoMemoryDirectory`) is used
  /// wherever it lies. Without it such a setting does not apply.
  bool users_places = false;
  /// The user's settings files as read once (a server's start, of its
  /// operator); when set, the turn's settings come from this copy and no
  /// settings file of the user's is opened again.
  std::shared_ptr<const UserSettingsFiles> user_settings;
};

/// Whether the turn reads anything of a user's own at all: roots without a
/// configuration home or HOME (a hosted tenant's) name no user whose trust
/// list, plugins or homes it could consult.
bool reads_users_files(const TurnRoots& roots);

/// Everything the environment names for the person running tarvik in
/// `workspace`: the managed and user configuration homes, HOME and the
/// folders above. What every CLI front end and a local server's owner read.
TurnRoots users_roots(const std::filesystem::path& workspace);

/// `users_roots(workspace)` with `config_home` as the user's configuration
/// home (a server reads the home it was started with).
TurnRoots users_roots(const std::filesystem::path& workspace, const std::filesystem::path& config_home);

/// The folder alone: no configuration home, no HOME, nothing above it, and
/// no place named by someone else's settings. A hosted tenant's turn.
TurnRoots folder_roots(const std::filesystem::path& folder);

}  // namespace runtime
