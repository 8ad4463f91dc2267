#pragma once

#include "server/app.hpp"
#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

/// The whole route table. Routes whose handlers this build lacks answer 501
/// with a JSON error, so their paths and methods still route (and 405) as
/// they will.
void add_routes(Router& router, const AppState& state, const AppOptions& options);

/// The model a session gets when the caller names `model` (or none).
std::string resolve_effective_model(const std::optional<std::string>& model,
                                    const std::optional<std::string>& provider);

}  // namespace server
