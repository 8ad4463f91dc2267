/*
 * Converts message roles to and from their words and builds messages of a single block, either
 * user text or a tool result. Both role functions must use the same words, or a role written out
 * could not be read back.
 */
#include "runtime/session.hpp"

namespace runtime {

const char* role_word(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  // Reached only by a value outside the enumerators, such as a bad cast.
  return "user";
}

// The match is exact, so "User" gives none.
std::optional<MessageRole> role_from_word(std::string_view word) {
  if (word == "system") return MessageRole::System;
  if (word == "user") return MessageRole::User;
  if (word == "assistant") return MessageRole::Assistant;
  if (word == "tool") return MessageRole::Tool;
  return std::nullopt;
}

ConversationMessage ConversationMessage::user_text(std::string text) {
  return ConversationMessage{MessageRole::User, {TextBlock{std::move(text)}}, std::nullopt};
}

ConversationMessage ConversationMessage::tool_result(std::string tool_use_id, std::string tool_name,
                                                     std::string output, bool is_error) {
  return ConversationMessage{
      MessageRole::Tool,
      {ToolResultBlock{std::move(tool_use_id), std::move(tool_name), std::move(output), is_error}},
      std::nullopt};
}

}  // namespace runtime
