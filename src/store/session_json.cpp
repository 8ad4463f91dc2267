/*
 * Turns one stored row into the JSON object sent to a client, with the conversation nested as a
 * value rather than as a quoted string.
 */
#include "store/session_json.hpp"

#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"

namespace session_store {

nlohmann::json stored_session_detail(const StoredSession& s) {
  // Kept in a local so a failed parse can be tested before the value is moved out.
  auto parsed = support::parse_value(s.session_json);
  return nlohmann::json{{"sessionId", s.session_id},
                        {"conversationId", s.conversation_id},
                        {"model", s.model},
                        {"cwd", s.cwd},
                        {"systemPrompt", s.system_prompt},
                        {"status", s.status},
                        {"messageCount", s.message_count},
                        {"session", parsed ? std::move(*parsed) : nlohmann::json(nullptr)}};
}

}  // namespace session_store
