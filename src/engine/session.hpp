#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "config/json.hpp"
#include "engine/usage.hpp"
#include "support/json_pieces.hpp"
#include "support/shared_text.hpp"

// A conversation: the ordered messages every turn works on. Sessions have two
// JSON shapes: the session file (our own JsonValue, compact, sorted keys) and
// the record form used by the stores and protocols (declaration order, usage
// written as null when absent).
namespace support {
class JsonSource;
struct DecodeError;
}  // namespace support

namespace runtime {

enum class MessageRole { System, User, Assistant, Tool };

/// A failed load or save; shown as `message` alone.
struct SessionError {
  enum class Kind { Io, Json, Format };
  Kind kind = Kind::Format;
  std::string message;
};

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
  support::SharedText input;  // the JSON text exactly as the model sent it, shared by its copies
  friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string tool_name;
  // Shared by the copies of the block (the session's, the turn's summary,
  // an event a front end sends on): a tool's answer may be tens of
  // megabytes.
  support::SharedText output;
  bool is_error = false;
  /// The output came whole from an executor that already masked secrets in
  /// it, so the turn's own masking pass may skip it (a search result can be
  /// megabytes). Never stored: a block read back has it false and is masked
  /// again, and it takes no part in comparing blocks.
  bool secrets_masked = false;
  friend bool operator==(const ToolResultBlock& a, const ToolResultBlock& b) {
    return a.tool_use_id == b.tool_use_id && a.tool_name == b.tool_name && a.output == b.output &&
           a.is_error == b.is_error;
  }
};
struct ImageBlock {
  std::string media_type;
  std::string data;  // base64
  friend bool operator==(const ImageBlock&, const ImageBlock&) = default;
};

using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ImageBlock>;

/// The block as an object of the session file form.
JsonValue block_to_json(const ContentBlock& block);
/// The block from the file form, or the first shape problem.
tl::expected<ContentBlock, SessionError> block_from_json(const JsonValue& value);

/// The text under `key`, or Format "missing {key}" when absent or not text.
tl::expected<std::string, SessionError> required_string(const JsonObject& object, std::string_view key);

JsonValue usage_to_json(const TokenUsage& usage);
tl::expected<TokenUsage, SessionError> usage_from_json(const JsonValue& value);

struct ConversationMessage {
  MessageRole role = MessageRole::User;
  std::vector<ContentBlock> blocks;
  std::optional<TokenUsage> usage;

  static ConversationMessage user_text(std::string text);
  static ConversationMessage tool_result(std::string tool_use_id, std::string tool_name,
                                         support::SharedText output, bool is_error);
  JsonValue to_json() const;
  static tl::expected<ConversationMessage, SessionError> from_json(const JsonValue& value);
  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

struct Session {
  std::uint32_t version = 1;
  std::vector<ConversationMessage> messages;

  JsonValue to_json() const;
  /// The text `to_json().render()` gives, written straight from the
  /// session into one buffer of its size: a save holds the session and
  /// its text, not a tree with a second copy of every text beside them.
  std::string render_json() const;
  /// The same text in pieces that view the session's long texts: written
  /// to a file a slice at a time. The session must outlive them, unchanged.
  support::JsonPieces render_pieces() const;
  static tl::expected<Session, SessionError> from_json(const JsonValue& value);
  /// Writes the session file (one compact line) so that an interrupted save
  /// never leaves a truncated file; missing directories are not created.
  tl::expected<void, SessionError> save_to_path(const std::filesystem::path& path) const;
  /// Reads a session file: Io, Json (reader message) or Format errors.
  static tl::expected<Session, SessionError> load_from_path(const std::filesystem::path& path);

  friend bool operator==(const Session&, const Session&) = default;
};

// The session record form: the general JSON writer and the strict record
// reader, keys in declaration order, "type" first in blocks, an absent usage
// written as null. Stores and protocols carry sessions this way.

nlohmann::ordered_json usage_to_record(const TokenUsage& usage);
nlohmann::ordered_json block_to_record(const ContentBlock& block);
nlohmann::ordered_json message_to_record(const ConversationMessage& message);
nlohmann::ordered_json session_to_record(const Session& session);
/// Compact record text: what `support::to_compact(session_to_record(s))`
/// writes, built straight from the session in one buffer of its size.
std::string session_record_text(const Session& session);
/// The same record texts appended to `out`, their long texts viewed rather
/// than copied, for a writer that puts them inside a larger text (an event
/// of the server's stream).
void append_session_record(support::JsonPieces& out, const Session& session);
void append_message_record(support::JsonPieces& out, const ConversationMessage& message);

/// A session from record text; the reader's message (with its position) as
/// a Json error when it does not read.
tl::expected<Session, SessionError> session_from_record_text(std::string_view text);
tl::expected<Session, SessionError> session_from_record_value(const nlohmann::json& value);

tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, MessageRole& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, TokenUsage& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, ContentBlock& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, ConversationMessage& out);
tl::expected<void, support::DecodeError> decode_json(support::JsonSource& src, Session& out);

}  // namespace runtime
