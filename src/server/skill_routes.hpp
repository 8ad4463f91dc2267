#pragma once

#include "server/router.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

namespace server {

/// GET /v1/skills, GET /v1/skills/{name}, POST /v1/skills/match and
/// PUT /v1/skills/{name}: the caller's hosted skill catalogue, ranking
/// against a query, and uploads.
void add_skill_catalog_routes(Router& router, const AppState& state, const RouteOptions& options);

}  // namespace server
