#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "host/reply_folder.hpp"
#include "host/reply_stream.hpp"
#include "render/markdown_stream.hpp"
#include "render/terminal_renderer.hpp"
#include "repl/plain_output.hpp"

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
  /// How long the gateway may stay silent before the call is given up.
  std::chrono::milliseconds stream_idle = host::kDefaultStreamIdleLimit;
  /// `out` is a file or a pipe (see `PlainOutput`); none: a terminal.
  std::optional<PlainOutput> plain;
};

/// The events of a whole (non-streamed) reply: each block through
/// `push_output_block` (text rendered and written to `out`, null: nowhere),
/// a tool call appended as soon as its block is read, then one usage event
/// with all four counts and a stop. Fails with the first write error.
tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> response_to_events(
    const api::MessageResponse& response, std::FILE* out, bool no_color = false);

/// How one reply is shown while it arrives: text rendered as Markdown in
/// safe pieces, each finished tool call announced with its header. Every
/// write goes to `out` (null: nowhere) and is flushed at once, so text
/// reaches the terminal while the model is still writing. The reply itself
/// is folded by host's folder; the first write error stops the call.
class StreamedReply : public host::ReplySink {
 public:
  StreamedReply(std::FILE* out, bool no_color, ModelCallProgress* progress,
                std::shared_ptr<std::atomic<bool>> spinner_line = nullptr,
                std::optional<PlainOutput> plain = std::nullopt);

  void on_text(const std::string& text) override;
  void on_block_end() override;
  void on_tool_call(const runtime::ToolUseEvent& call) override;
  /// Rendered whole by `response_to_events`; its tool calls get no header.
  std::optional<std::vector<runtime::AssistantEvent>> on_whole_reply(const api::MessageResponse& response) override;
  bool failed() const override { return error_.has_value(); }

  /// The first write error, once there was one.
  const std::optional<runtime::RuntimeError>& error() const { return error_; }

  /// Shows the text still held back for a Markdown boundary (the stream
  /// broke off, or was cut short).
  tl::expected<void, runtime::RuntimeError> flush();

  /// The reply was cancelled (Ctrl-C) with `folded` arrived: the text is
  /// shown whole and kept as the finished message; its tool calls are
  /// dropped.
  tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> cut_short(
      std::vector<runtime::AssistantEvent> folded);

  /// Erases the turn's spinner frame from the line the reply starts on,
  /// once; nothing when it is gone already.
  tl::expected<void, runtime::RuntimeError> erase_spinner_line();

 private:
  tl::expected<void, runtime::RuntimeError> write(std::string_view text);
  /// Plain output: `text` as it is, on a line of its own after an earlier
  /// reply's text.
  tl::expected<void, runtime::RuntimeError> write_plain(std::string_view text);
  void keep(tl::expected<void, runtime::RuntimeError> written);

  std::FILE* out_;
  render::TerminalRenderer renderer_;
  render::MarkdownStreamState markdown_;
  ModelCallProgress* progress_;
  std::shared_ptr<std::atomic<bool>> spinner_line_;
  std::optional<PlainOutput> plain_;
  bool wrote_text_ = false;
  std::optional<runtime::RuntimeError> error_;
};

class DefaultRuntimeClient : public runtime::ApiClient {
 public:
  DefaultRuntimeClient(api::ProviderClient client, RuntimeClientOptions options);

  /// Streams one model call through host's stream loop and returns its
  /// events. A stream that yields nothing usable is asked once more without
  /// streaming. Fails with the provider error's text (request, stream read
  /// or the repeat), a write error's text, or the silence text after
  /// `host::kDefaultStreamIdleLimit` without a word; what was shown stays
  /// on the terminal.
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
