#pragma once

#include <memory>

#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

struct RouteOptions;

/// The routes that run turns: sending a message to a session, simple chat.
void add_turn_routes(Router& router, const AppState& state, const RouteOptions& options);

}  // namespace server
