#pragma once

#include <nlohmann/json_fwd.hpp>

#include "store/session_store.hpp"

// A stored session as the protocol front ends hand it to a client that asks
// to load it. Both the Agent Client Protocol server and the control socket
// answer with this one shape.
namespace session_store {

/// "sessionId", "conversationId", "model", "cwd", "systemPrompt", "status",
/// "messageCount" and "session": the stored conversation as a JSON value, or
/// null when the stored text is not JSON.
nlohmann::json stored_session_detail(const StoredSession& stored);

}  // namespace session_store
