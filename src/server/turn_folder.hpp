#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/beneath.hpp"

// A session's `cwd` names the folder its turns work in, beneath its
// tenant's workspace. What the text names is read once, here, and that one
// reading is both what is asked of the tenant's room and what is made: a
// cwd can make no folder that was not asked for.
namespace server_store {
class ServerStore;
}

namespace server {

/// Where the tenants' folders lie, `<config home>/workspaces`: by the name
/// the server was given (made absolute) and by the real path its links lead
/// to, worked out once when the server starts. A tenant's folder is one
/// name below it that the server alone makes, so a request judges a cwd's
/// names against these figures without walking the path again.
///
/// The folder itself is held from then on: every tenant's folder is made
/// and opened beneath the held one, never by its name again, so a link
/// swapped in later for `workspaces` or for a tenant's folder leads nowhere.
///
/// A held folder that was removed is dead: nothing can be made or found in
/// it. Then (and only then) it is opened again by its name, checked as at
/// the start: it must lead to the same real path, and it is made private
/// again, tenants' folders included. While nothing is there, the turns that
/// need a folder fail; the server makes no new `workspaces` itself, so an
/// operator putting the folder back never finds one in the way.
class HeldWorkspaces {
 public:
  explicit HeldWorkspaces(std::shared_ptr<const support::Beneath> folder) : folder_(std::move(folder)) {}
  /// The folder held now; none when it could not be opened.
  std::shared_ptr<const support::Beneath> now() const;
  /// The folder opened again at `real` in place of `stale` (what now() gave
  /// the caller): when another caller has replaced it meanwhile, that one.
  tl::expected<std::shared_ptr<const support::Beneath>, support::IoError> reopen(
      const std::shared_ptr<const support::Beneath>& stale, const std::filesystem::path& given,
      const std::filesystem::path& real) const;

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const support::Beneath> folder_;
};

struct WorkspacesRoot {
  std::filesystem::path given;
  std::filesystem::path real;
  /// Named by `real`. None, or holding none, when it could not be opened:
  /// then no turn folder is made or opened until it can be.
  std::shared_ptr<const HeldWorkspaces> held;

  std::filesystem::path tenant(std::string_view user) const { return given / std::string(user); }
  std::filesystem::path real_tenant(std::string_view user) const { return real / std::string(user); }
};

/// `config_home`'s workspaces, made (0700) when missing, their real path
/// resolved and the folder opened now.
WorkspacesRoot workspaces_root(const std::filesystem::path& config_home);

/// `user`'s folder opened beneath `workspaces.held`: never through a link
/// at its name (refused, as something that is no folder is), named by its
/// real path. With `make`, made 0700 first when missing.
tl::expected<support::Beneath, support::IoError> open_tenant_folder(const WorkspacesRoot& workspaces,
                                                                     std::string_view user, bool make = false);

/// `text` (a failure about `user`'s folders) as the tenant may be told it:
/// its own folder, by either name the server knows it by, named as its
/// workspace's root ("/a" for a folder `a` in it), and the tenants' folder
/// by neither of its names. The server's log keeps the names whole.
std::string in_tenant_words(std::string_view text, const WorkspacesRoot& workspaces, std::string_view user);

/// The folders `cwd` names beneath the workspace, outermost first; none is
/// the workspace itself. The text's ends are trimmed of blanks, it is split
/// at `/` and `\`, and empty names and "." are passed over (so "/", "" and
/// "/home/ada/" read as the workspace and `home/ada`). Refused, with the
/// reason: a name that climbs (".."), that is blank or begins or ends with
/// a blank or shows nothing at all (blanks, controls, zero-width and
/// direction characters only), that holds a control character (C1 ones
/// too) or is longer than a file name may be; text that is not UTF-8; more
/// than kMaxTurnFolderDepth names.
///
/// A `cwd` that is exactly `own_folder` (a local server's own folder, the
/// one its sessions without `cwd` take) is the operator's path, not a
/// tenant's text: its names are taken as they are, at any depth, split at
/// `/` alone; only a name that climbs is refused.
tl::expected<std::vector<std::string>, std::string> turn_folder_names(std::string_view cwd,
                                                                      std::string_view own_folder = {});

/// As turn_folder_names, and refused too when the folder's whole path
/// beneath `<user>`'s folder in `workspaces` (that folder's own path
/// counted, by the longer of its given and its real name) would be longer
/// than the kernel takes a path to be.
tl::expected<std::vector<std::string>, std::string> turn_folder_names_in(std::string_view cwd,
                                                                        const WorkspacesRoot& workspaces,
                                                                        std::string_view user,
                                                                        std::string_view own_folder = {});

/// Why a turn's folder was not made: 400 for a cwd refused as it reads, 507
/// when the tenant's room is refused, 500 when the disk fails.
struct TurnFolderRefusal {
  int status = 500;
  std::string message;
};

/// The folder `user`'s turn works in for `cwd`, beneath its folder in
/// `workspaces` and named by that folder's real path, made as
/// `turn_folder_names` reads it (with `own_folder`):
/// the workspace and each named folder not there yet. With `store` (a
/// hosted tenant) those folders are asked for first, as the writers'
/// table's "turn folder", under the lock the tenant's file writes take, and
/// exactly they are made; a refusal makes none. A folder all there is looked
/// at without that lock. A way that leads out of the workspace through a
/// link gives the workspace itself, nothing made; one that can't be looked
/// at (or made) fails, never read as the workspace.
tl::expected<std::filesystem::path, TurnFolderRefusal> make_turn_folder(const server_store::ServerStore* store,
                                                                        const WorkspacesRoot& workspaces,
                                                                        std::string_view user, std::string_view cwd,
                                                                        std::string_view own_folder = {});

}  // namespace server
