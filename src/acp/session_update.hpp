#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "events/ui_event.hpp"

// How the engine's events look to an Agent Client Protocol client: each one
// that the protocol knows becomes a `session_update` notification.
namespace runtime::acp_server {

/// The notification for `event` in session `session_id` (copied as given,
/// empty included): {"jsonrpc":"2.0","method":"session_update","params":
/// {"sessionId":…,"update":{"type":…,…}}}, every object with its members in
/// name order. None for events the protocol has no update for (ticks,
/// sidebar, banner, ask-user questions, agent lifecycle apart from status).
std::optional<nlohmann::json> ui_event_to_notification(std::string_view session_id, const events::UiEvent& event);

}  // namespace runtime::acp_server
