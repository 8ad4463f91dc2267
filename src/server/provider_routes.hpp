#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.hpp"
#include "server/state.hpp"

namespace server {

class OutsideCalls;

/// The caller's provider credentials: listing, setting, deleting, and trying
/// a key against the gateway's model list (on `outside`).
void add_provider_routes(Router& router, const AppState& state, std::shared_ptr<OutsideCalls> outside);

/// The model ids of a model-list answer ("data"[].id, or "models"[] by id or
/// by name without its "models/" prefixes); none when it holds neither.
std::vector<std::string> parse_models(std::string_view body);

}  // namespace server
