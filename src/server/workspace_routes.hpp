#pragma once

#include <filesystem>

#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

struct WorkspaceBrowserOptions {
  /// The server's configuration home: never served, whatever the root.
  std::filesystem::path config_home;
  /// Hosted mode: each caller browses its own tenant workspace only.
  bool hosted = false;
};

/// The read-only workspace browser: info, directory listing, file reading
/// and download. A local server browses the process's workspace (held to
/// its jail); a hosted one the caller's tenant workspace. Neither serves
/// anything inside the configuration home but a tenant's own workspace.
void add_workspace_routes(Router& router, const AppState& state, const WorkspaceBrowserOptions& options);

}  // namespace server
