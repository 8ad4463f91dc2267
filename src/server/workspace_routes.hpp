#pragma once

#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

/// The read-only workspace browser: info, directory listing, file reading
/// and download, all held to the process's workspace jail.
void add_workspace_routes(Router& router, const AppState& state);

}  // namespace server
