#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "api/client.hpp"
#include "api/types.hpp"
#include "engine/conversation.hpp"
#include "engine/session.hpp"
#include "host/reply_stream.hpp"

// The model client of `agent run`: one blocking call to the gateway per model
// request, its stream folded into the events the turn engine consumes.
namespace tarvik {

/// A tool call of the reply being read whose input may still be arriving as
/// input-JSON deltas (the REPL's reply renderer keeps one).
struct PendingToolCall {
  std::string id;
  std::string name;
  std::string input;  // JSON text built so far
};

/// The events of a whole (non-streamed) answer: a text event per text block
/// (empty ones included), a tool-use event per tool use with its input as
/// compact JSON text, then one usage event with the input and output counts
/// and one stop event. Thinking blocks are ignored.
std::vector<runtime::AssistantEvent> response_to_events(const api::MessageResponse& response);

/// The system-prompt sections as the gateway is sent them: one text with a
/// blank line before every section that follows some text.
std::string join_system_prompt(const std::vector<std::string>& sections);

/// The session's messages as the gateway takes them: assistant messages keep
/// the role "assistant", every other message gets "user"; a tool use whose
/// stored input is not JSON is sent as {"raw": input}; a tool result carries
/// its output as one text item (the tool name is not sent). Messages without
/// blocks are left out. The tool results' text is borrowed from `messages`,
/// which must outlive what is returned.
std::vector<api::InputMessage> to_input_messages(const std::vector<runtime::ConversationMessage>& messages);

/// What a model client puts in every request besides the conversation.
struct RequestOptions {
  std::string model;
  /// The answer's token limit; 0 takes the model's own.
  std::uint32_t max_tokens = 0;
  /// The tools offered; none leaves the member out.
  std::optional<std::vector<api::ToolDefinition>> tools;
  std::optional<api::ToolChoice> tool_choice;
  std::optional<api::ThinkingConfig> thinking;
};

/// The streamed request for `request`: the options, the session's messages
/// (`to_input_messages`) and the system prompt joined (left out when it
/// comes to no text). Every model client builds its requests here, and
/// sends them while `request` is still there: they borrow from it.
api::MessageRequest build_message_request(const RequestOptions& options, const runtime::ApiRequest& request);

/// Where `agent run` writes: the answer (and echoed model text) on `out`,
/// everything else on `err`.
struct AgentStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

/// The model client of `agent run` and of thread sub-agents: streams each
/// model request through the gateway provider client.
class AgentRunApiClient : public runtime::ApiClient {
 public:
  /// `tools` are the definitions offered to the model on every request.
  /// With `verbose`, streamed text is echoed on `streams.out` as it arrives
  /// and each tool call is announced on `streams.err`; otherwise nothing is
  /// written.
  AgentRunApiClient(api::ProviderClient client, std::string model, std::vector<api::ToolDefinition> tools,
                    bool verbose, AgentStreams streams);

  /// The events of one reply, read by host's stream loop. Its usage event
  /// counts what message_start reported where message_delta reports a
  /// count as zero or leaves it out. A stream that ends without a stop event
  /// but with text or a tool call gets one added; a stream that ends with
  /// neither is asked again without streaming. Fails with the provider
  /// error's text when a stream can't be opened or read, or when the repeat
  /// fails, and with "stream timed out: no data received for N seconds"
  /// once the gateway is silent for the idle limit.
  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest& request) override;

  /// The request `stream` sends for `request` (streaming on).
  api::MessageRequest build_request(const runtime::ApiRequest& request) const;

  /// Every request from now on carries `choice`; by default none is sent.
  AgentRunApiClient& with_tool_choice(api::ToolChoice choice) {
    tool_choice_ = std::move(choice);
    return *this;
  }

  /// A gateway silent this long (`host::kDefaultStreamIdleLimit` by
  /// default) fails the call.
  AgentRunApiClient& with_stream_idle_limit(std::chrono::milliseconds limit) {
    stream_idle_ = limit;
    return *this;
  }

 private:
  api::ProviderClient client_;
  std::string model_;
  std::vector<api::ToolDefinition> tools_;
  bool verbose_;
  AgentStreams streams_;
  std::optional<api::ToolChoice> tool_choice_;
  std::chrono::milliseconds stream_idle_ = host::kDefaultStreamIdleLimit;
};

}  // namespace tarvik
