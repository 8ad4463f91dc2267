#pragma once

#include <filesystem>
#include <optional>

#include "server/router.hpp"
#include "server/state.hpp"
#include "server/turn_folder.hpp"

namespace server {

struct WorkspaceBrowserOptions {
  /// The server's configuration home: never served, whatever the root.
  std::filesystem::path config_home;
  /// Hosted mode: each caller browses its own tenant workspace only.
  bool hosted = false;
  /// The tenants' folders, held as the turns hold them: a tenant's is
  /// opened beneath them and browsed through that descriptor alone.
  WorkspacesRoot workspaces;
};

/// The read-only workspace browser: info, directory listing, file reading
/// and download. A local server browses the process's workspace (held to
/// its jail); a hosted one the caller's tenant workspace, reached through
/// the held tenants' folder and opened beneath it, so that no link at a
/// name, swapped in at any moment, leads a listing or a read out of it.
/// Neither serves anything inside the configuration home but a tenant's own
/// workspace: a folder or file a local server opens is looked at once open.
void add_workspace_routes(Router& router, const AppState& state, const WorkspaceBrowserOptions& options);

/// Whether the open descriptor `fd` (found as a link under `fd_links`)
/// leads inside the tenant's workspace, or, with no tenant, outside the
/// configuration home: the check after opening, since the name may have
/// been swapped for a link after the path was checked. False when the link
/// can't be read.
bool opened_file_within(int fd, const std::optional<std::filesystem::path>& tenant_root,
                        const std::filesystem::path& config_home,
                        const std::filesystem::path& fd_links = "/proc/self/fd");

}  // namespace server
