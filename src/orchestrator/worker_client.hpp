#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/types.hpp"
#include "engine/conversation.hpp"
#include "host/reply_folder.hpp"
#include "orchestrator/worker_link.hpp"

// The model client of a worker turn: one streamed gateway request per model
// call, folded into the turn engine's events while the reply is reported to
// the front end. It is also where a queued follow-up stops a busy turn.
namespace orchestrator::worker {

/// The error text that stops a turn so the oldest follow-up runs next; the
/// turn counts as completed.
inline constexpr std::string_view kFollowUpBoundary = "__tarvik_follow_up_boundary__";
inline constexpr std::string_view kStreamIdleError =
    "Stream timed out — no data received for 30 seconds. The provider may be overloaded or the connection was lost.";
/// The error of a model call made after the agent was cancelled.
inline constexpr std::string_view kCancelledError = "agent run cancelled";

/// Reports a reply to the front end as it is folded: text, thinking, usage
/// and each finished tool call. Text is offered and dropped when the
/// channel is full, so a slow front end never holds the stream for it;
/// every other event waits for room.
class ChannelSink : public host::ReplySink {
 public:
  ChannelSink(const WorkerLink& link, std::string model) : link_(link), model_(std::move(model)) {}

  void on_text(const std::string& text) override;
  void on_thinking() override;
  void on_usage(const runtime::TokenUsage& usage) override;
  void on_tool_call(const runtime::ToolUseEvent& call) override;

 private:
  const WorkerLink& link_;
  std::string model_;
};

/// Folds the stream events of one reply into turn events (host's folder),
/// reporting them through a `ChannelSink`.
class StreamFolder {
 public:
  StreamFolder(const WorkerLink& link, std::string model)
      : sink_(link, std::move(model)), folder_(sink_, host::ReplyFoldOptions{/*scrub_identity=*/true}) {}
  StreamFolder(const StreamFolder&) = delete;
  StreamFolder& operator=(const StreamFolder&) = delete;

  /// Takes one event; false once the reply has stopped.
  bool push(api::StreamEvent event) { return folder_.push(std::move(event)); }

  /// The events of the reply, ending with exactly one stop. A tool call
  /// still open is dropped.
  std::vector<runtime::AssistantEvent> finish() && { return std::move(folder_).finish(); }

 private:
  ChannelSink sink_;
  host::ReplyFolder folder_;
};

class ChannelApiClient : public runtime::ApiClient {
 public:
  /// `tools` are offered on every request (none when empty); with a budget
  /// the request asks for extended thinking.
  ChannelApiClient(WorkerLink link, api::ProviderClient client, std::string model,
                   std::vector<api::ToolDefinition> tools, std::optional<std::uint32_t> thinking_budget);

  /// One model call through host's stream loop (a stream with nothing
  /// usable is asked again whole). Fails with kCancelledError once the
  /// agent is cancelled, with kFollowUpBoundary when a tool call has
  /// finished and a follow-up waits, with the provider's text when the
  /// stream cannot be opened or the repeat fails, "Stream error: {}" when
  /// it breaks, and kStreamIdleError after the idle limit without a word,
  /// before the answer's headers or between two events.
  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest& request) override;

  api::MessageRequest build_request(const runtime::ApiRequest& request) const;

 private:
  WorkerLink link_;
  api::ProviderClient client_;
  std::string model_;
  std::vector<api::ToolDefinition> tools_;
  std::optional<std::uint32_t> thinking_budget_;
};

}  // namespace orchestrator::worker
