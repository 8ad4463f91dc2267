#pragma once

#include <cstdio>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "api/client.hpp"
#include "api/types.hpp"
#include "engine/conversation.hpp"
#include "host/agent_client.hpp"
#include "render/markdown_stream.hpp"
#include "render/terminal_renderer.hpp"

// The REPL's model client: each model call of a turn is streamed from the
// gateway, its text rendered as Markdown on the terminal while it arrives,
// each tool call announced with its header, and the reply handed to the turn
// engine as events.
namespace tarvik {

/// What the progress display of an internal prompt is told while the model
/// works; its own lock guards its state, and it writes its lines itself.
class ModelCallProgress {
 public:
  virtual ~ModelCallProgress() = default;
  /// A model call begins: the first of a run is "analyzing request", later
  /// ones "reviewing findings".
  virtual void begin_model_call() = 0;
  /// Text arrived (already scrubbed).
  virtual void mark_text_phase(std::string_view text) = 0;
  /// A tool call is complete.
  virtual void mark_tool_phase(std::string_view tool_name, std::string_view input) = 0;
};

/// Every model call asks for at most this many output tokens.
inline constexpr std::uint32_t kReplMaxTokens = 64000;

struct RuntimeClientOptions {
  std::string model;
  /// The definitions offered to the model (the allowed-tools set already
  /// applied); sent, even when empty, only with `enable_tools`.
  std::vector<api::ToolDefinition> tools;
  bool enable_tools = true;
  /// Write the reply to `out`; when false nothing is written anywhere.
  bool emit_output = true;
  std::FILE* out = stdout;
  /// The user's NO_COLOR: palette colours are written as ESC[m.
  bool no_color = false;
  std::shared_ptr<ModelCallProgress> progress;
  /// Set while the turn's spinner frame is on the line the reply will
  /// start on: the first output erases it, so no tail of its label is
  /// left beside a shorter first line.
  std::shared_ptr<std::atomic<bool>> spinner_line;
};

/// The events of a whole (non-streamed) reply: each block through
/// `push_output_block` (text rendered and written to `out`, null: nowhere),
/// a tool call appended as soon as its block is read, then one usage event
/// with all four counts and a stop. Fails with the first write error.
tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> response_to_events(
    const api::MessageResponse& response, std::FILE* out, bool no_color = false);

/// One streamed reply being read: the events gathered so far and what is
/// shown of it. Every write goes to `out` (null: nowhere) and is flushed at
/// once, so text reaches the terminal while the model is still writing.
class StreamedReply {
 public:
  StreamedReply(std::FILE* out, bool no_color, ModelCallProgress* progress,
                std::shared_ptr<std::atomic<bool>> spinner_line = nullptr);

  /// Folds one stream event in; fails with the text of a write error.
  tl::expected<void, runtime::RuntimeError> handle(const api::StreamEvent& event);

  /// The stream is over. The events when a stop arrived, or when text or a
  /// tool call did (a stop is then added and the text still held is shown);
  /// none when nothing usable arrived and the call should be made again
  /// without streaming.
  tl::expected<std::optional<std::vector<runtime::AssistantEvent>>, runtime::RuntimeError> finish();

  /// The reply was cancelled (Ctrl-C): the text that arrived is shown whole
  /// and kept as the finished message; its tool calls are dropped.
  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> cut_short();

  /// Erases the turn's spinner frame from the line the reply starts on,
  /// once; nothing when it is gone already.
  tl::expected<void, runtime::RuntimeError> erase_spinner_line();

 private:
  tl::expected<void, runtime::RuntimeError> write(std::string_view text);
  tl::expected<void, runtime::RuntimeError> flush_markdown();
  tl::expected<void, runtime::RuntimeError> emit_pending_tool();

  std::FILE* out_;
  render::TerminalRenderer renderer_;
  render::MarkdownStreamState markdown_;
  ModelCallProgress* progress_;
  std::shared_ptr<std::atomic<bool>> spinner_line_;
  std::vector<runtime::AssistantEvent> events_;
  std::optional<PendingToolCall> pending_;
  api::Usage start_usage_;
  bool stop_seen_ = false;
};

class DefaultRuntimeClient : public runtime::ApiClient {
 public:
  DefaultRuntimeClient(api::ProviderClient client, RuntimeClientOptions options);

  /// Streams one model call and returns its events. A stream that yields
  /// nothing usable is asked once more without streaming. Fails with the
  /// provider error's text (request, stream read or the repeat) or a write
  /// error's text; what was shown stays on the terminal.
  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> stream(
      const runtime::ApiRequest& request) override;

  /// The request `stream` sends for `request` (streaming on).
  api::MessageRequest build_request(const runtime::ApiRequest& request) const;

 private:
  std::FILE* output() const { return options_.emit_output ? options_.out : nullptr; }

  api::ProviderClient client_;
  RuntimeClientOptions options_;
};

}  // namespace tarvik
