#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/usage.hpp"

// A conversation: the ordered messages every turn works on. Sessions have two
// JSON shapes: the session file (our own JsonValue, compact, sorted keys) and
// the record form used by the stores and protocols (declaration order, usage
// written as null when absent).
namespace runtime {

enum class MessageRole { System, User, Assistant, Tool };

/// "system", "user", "assistant", "tool".
const char* role_word(MessageRole role);
/// The role for one of the four words; none for anything else.
std::optional<MessageRole> role_from_word(std::string_view word);

struct TextBlock {
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};
struct ToolUseBlock {
  std::string id;
  std::string name;
  std::string input;  // the JSON text exactly as the model sent it
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string tool_name;
  std::string output;
  bool is_error = false;
  friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
};
struct ImageBlock {
  std::string media_type;
  std::string data;  // base64
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ImageBlock>;

struct ConversationMessage {
  MessageRole role = MessageRole::User;
  std::vector<ContentBlock> blocks;
  std::optional<TokenUsage> usage;

  static ConversationMessage user_text(std::string text);
  static ConversationMessage tool_result(std::string tool_use_id, std::string tool_name,
                                         std::string output, bool is_error);
  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

struct Session {
  std::uint32_t version = 1;
  std::vector<ConversationMessage> messages;
  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace runtime
