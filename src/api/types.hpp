#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_decode.hpp"
#include "support/json_pieces.hpp"

// The records of the model gateway's messages protocol: the request we write
// and the answer and stream events we read. JSON values are nlohmann::json,
// whose objects keep their members in ascending byte order of the key, the
// order in which the gateway is to receive them.
namespace api {

// ---- Request (written, never read) ----

struct Base64ImageSource {
  std::string media_type;
  std::string data;
};
struct UrlImageSource {
  std::string url;
};
using ImageSource = std::variant<Base64ImageSource, UrlImageSource>;

struct ToolResultText {
  std::string text;
  /// Sent in place of `text` when set: the text of a conversation message
  /// that outlives the request, borrowed rather than copied (a tool result
  /// may be megabytes).
  std::optional<std::string_view> borrowed;

  std::string_view view() const { return borrowed ? *borrowed : std::string_view(text); }
};
struct ToolResultJson {
  nlohmann::json value;
};
using ToolResultContentBlock = std::variant<ToolResultText, ToolResultJson>;

struct InputText {
  std::string text;
};
struct InputImage {
  ImageSource source;
};
/// A tool call the model made in an earlier answer, sent back as history.
struct InputToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;
};
struct InputToolResult {
  std::string tool_use_id;
  std::vector<ToolResultContentBlock> content;
  bool is_error = false;
};
using InputContentBlock = std::variant<InputText, InputImage, InputToolUse, InputToolResult>;

struct InputMessage {
  std::string role;  // "user" or "assistant"
  std::vector<InputContentBlock> content;
};

struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;
};

struct ToolChoiceAuto {};
struct ToolChoiceAny {};
struct ToolChoiceTool {
  std::string name;
};
using ToolChoice = std::variant<ToolChoiceAuto, ToolChoiceAny, ToolChoiceTool>;

struct ThinkingConfig {
  std::string type;  // passed through to the gateway as given
  std::uint32_t budget_tokens = 0;
};

struct MessageRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<InputMessage> messages;
  std::optional<std::string> system;
  std::optional<std::vector<ToolDefinition>> tools;
  std::optional<ToolChoice> tool_choice;
  bool stream = false;
  std::optional<ThinkingConfig> thinking;
};

/// The request as the compact JSON body of a gateway call. Absent members
/// are left out (never written as null), `stream` and `is_error` only appear
/// when true, and text that is not UTF-8 is written with U+FFFD. Cannot fail.
std::string to_compact_json(const MessageRequest& request);
/// The same with "stream" written as `stream` says, not as the request does.
std::string to_compact_json(const MessageRequest& request, bool stream);
/// The same body in pieces: the borrowed texts of tool results are escaped
/// only as the body is read out, so they must outlive it.
support::JsonPieces to_json_pieces(const MessageRequest& request, bool stream);

// ---- Answer and stream events (read, never written) ----

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct OutputText {
  std::string text;
  friend bool operator==(const OutputText&, const OutputText&) = default;
};
struct OutputToolUse {
  std::string id;
  std::string name;
  nlohmann::json input;  // any JSON, normally the tool's input object
  friend bool operator==(const OutputToolUse&, const OutputToolUse&) = default;
};
struct OutputThinking {
  std::string thinking;
  std::optional<std::string> signature;
  friend bool operator==(const OutputThinking&, const OutputThinking&) = default;
};
struct OutputRedactedThinking {
  nlohmann::json data;
  friend bool operator==(const OutputRedactedThinking&, const OutputRedactedThinking&) = default;
};
using OutputContentBlock = std::variant<OutputText, OutputToolUse, OutputThinking, OutputRedactedThinking>;

struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct InputJsonDelta {
  std::string partial_json;
  friend bool operator==(const InputJsonDelta&, const InputJsonDelta&) = default;
};
struct ThinkingDelta {
  std::string thinking;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct SignatureDelta {
  std::string signature;
  friend bool operator==(const SignatureDelta&, const SignatureDelta&) = default;
};
using ContentBlockDelta = std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta>;

struct MessageResponse {
  std::string id;
  std::string type;
  std::string role;
  std::vector<OutputContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  Usage usage;
  std::optional<std::string> request_id;
  friend bool operator==(const MessageResponse&, const MessageResponse&) = default;
};

struct MessageDelta {
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  friend bool operator==(const MessageDelta&, const MessageDelta&) = default;
};

struct MessageStartEvent {
  MessageResponse message;
  friend bool operator==(const MessageStartEvent&, const MessageStartEvent&) = default;
};
struct MessageDeltaEvent {
  MessageDelta delta;
  Usage usage;
  friend bool operator==(const MessageDeltaEvent&, const MessageDeltaEvent&) = default;
};
/// `index` names the content block of the answer the event belongs to.
struct ContentBlockStartEvent {
  std::uint32_t index = 0;
  OutputContentBlock content_block;
  friend bool operator==(const ContentBlockStartEvent&, const ContentBlockStartEvent&) = default;
};
struct ContentBlockDeltaEvent {
  std::uint32_t index = 0;
  ContentBlockDelta delta;
  friend bool operator==(const ContentBlockDeltaEvent&, const ContentBlockDeltaEvent&) = default;
};
struct ContentBlockStopEvent {
  std::uint32_t index = 0;
  friend bool operator==(const ContentBlockStopEvent&, const ContentBlockStopEvent&) = default;
};
struct MessageStopEvent {
  friend bool operator==(const MessageStopEvent&, const MessageStopEvent&) = default;
};
using StreamEvent = std::variant<MessageStartEvent, MessageDeltaEvent, ContentBlockStartEvent, ContentBlockDeltaEvent,
                                 ContentBlockStopEvent, MessageStopEvent>;

/// The whole answer of a non-streamed call, or the reader's error (its text
/// ends with the line and column where reading stopped).
support::Decoded<MessageResponse> read_message_response(std::string_view text);

/// One stream event from the data of one frame, which must hold exactly one
/// JSON value (white space may follow). Events of kinds not listed, "ping"
/// and "error" among them, are reading errors.
support::Decoded<StreamEvent> read_stream_event(std::string_view text);

/// Record readers, found by support::read_value: members in any order,
/// unlisted keys skipped, a listed key given twice or a required key missing
/// fails, and the error carries the reader's text.
support::DecodeStatus decode_json(support::JsonSource& src, Usage& out);
support::DecodeStatus decode_json(support::JsonSource& src, OutputContentBlock& out);
support::DecodeStatus decode_json(support::JsonSource& src, ContentBlockDelta& out);
support::DecodeStatus decode_json(support::JsonSource& src, MessageResponse& out);
support::DecodeStatus decode_json(support::JsonSource& src, MessageDelta& out);
support::DecodeStatus decode_json(support::JsonSource& src, StreamEvent& out);

}  // namespace api
