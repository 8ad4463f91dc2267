#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "engine/conversation.hpp"

// One model reply's stream events folded into the events the turn engine
// consumes, the same way for every model client. What a client shows while
// the reply arrives (echoed text, UI events, nothing at all) is its sink.
namespace host {

/// Told of a reply's parts as they are folded.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  /// A non-empty piece of text, as it goes into the reply.
  virtual void on_text(const std::string& /*text*/) {}
  /// A non-empty piece of thinking (its text goes nowhere).
  virtual void on_thinking() {}
  /// The reply's usage so far, each time the stream reports it.
  virtual void on_usage(const runtime::TokenUsage& /*usage*/) {}
  /// A content block ended, or the whole reply did: text held back for a
  /// boundary may be shown now. Told before the block's tool call.
  virtual void on_block_end() {}
  /// A tool call whose input is complete.
  virtual void on_tool_call(const runtime::ToolUseEvent& /*call*/) {}
  /// A reply that came whole (the stream carried nothing usable and the
  /// call was made again without streaming): its events, for a sink that
  /// shows such a reply its own way. None folds it as if it had streamed,
  /// so the sink hears of its parts as of any other reply.
  virtual std::optional<std::vector<runtime::AssistantEvent>> on_whole_reply(
      const api::MessageResponse& /*response*/) {
    return std::nullopt;
  }
  /// True once the sink cannot go on (a write failed, the text keeps
  /// repeating): the model call ends there.
  virtual bool failed() const { return false; }
};

struct ReplyFoldOptions {
  /// Replace the model's own name in text by this system's (the front ends
  /// that show text to a user of this product).
  bool scrub_identity = false;
};

class ReplyFolder {
 public:
  /// `sink` must outlive the folder.
  explicit ReplyFolder(ReplySink& sink, ReplyFoldOptions options = {}) : sink_(sink), options_(options) {}

  /// Takes one event; false once the reply has stopped.
  ///  - Text and tool calls of message_start and of each block are taken.
  ///  - A tool call's input is the block's own input, unless input-JSON
  ///    deltas follow: then those alone. Input that comes to no text is the
  ///    empty object, "{}".
  ///  - Usage counts what message_start reported where a later report gives
  ///    a count as zero or leaves it out.
  bool push(api::StreamEvent event);

  bool stopped() const { return stopped_; }
  /// The events folded so far (no stop is added).
  const std::vector<runtime::AssistantEvent>& events() const { return events_; }
  /// The events of the reply, ending with exactly one stop. A tool call
  /// still open is dropped.
  std::vector<runtime::AssistantEvent> finish() &&;

 private:
  struct PendingToolUse {
    std::string id;
    std::string name;
    std::string input;
    bool got_delta = false;
  };
  void take_block(const api::OutputContentBlock& block);
  void take_text(const std::string& text);

  ReplySink& sink_;
  ReplyFoldOptions options_;
  std::vector<runtime::AssistantEvent> events_;
  std::optional<PendingToolUse> pending_;
  api::Usage usage_;
  bool stopped_ = false;
};

}  // namespace host
