#pragma once

#include <memory>

#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

class TurnRuntime;

/// The routes that run turns: sending a message to a session.
void add_turn_routes(Router& router, const AppState& state, const std::shared_ptr<TurnRuntime>& turns);

}  // namespace server
