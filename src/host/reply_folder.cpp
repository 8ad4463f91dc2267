#include "host/reply_folder.hpp"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "engine/branding.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"

namespace host {
namespace {

using support::overloaded;

// A gateway may report the input counts in message_start and only the output
// count in message_delta, or repeat every count in message_delta: a count a
// later report leaves at zero keeps the earlier one, and none is added twice.
api::Usage merge_usage(const api::Usage& earlier, const api::Usage& later) {
  const auto pick = [](std::uint32_t before, std::uint32_t after) { return after != 0 ? after : before; };
  return api::Usage{pick(earlier.input_tokens, later.input_tokens),
                    pick(earlier.cache_creation_input_tokens, later.cache_creation_input_tokens),
                    pick(earlier.cache_read_input_tokens, later.cache_read_input_tokens),
                    pick(earlier.output_tokens, later.output_tokens)};
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

}  // namespace

void ReplyFolder::take_text(const std::string& text) {
  if (text.empty()) return;
  std::string shown = options_.scrub_identity ? runtime::scrub_model_identity(text) : text;
  sink_.on_text(shown);
  events_.emplace_back(runtime::TextDelta{std::move(shown)});
}

void ReplyFolder::take_block(const api::OutputContentBlock& block) {
  std::visit(overloaded{
                 [&](const api::OutputText& b) { take_text(b.text); },
                 [&](const api::OutputToolUse& b) {
                   // Most gateways open a tool call with an empty object and
                   // send the input as deltas; some send it whole here.
                   const bool empty_object = b.input.is_object() && b.input.empty();
                   pending_ = PendingToolUse{b.id, b.name,
                                             empty_object || b.input.is_null() ? std::string()
                                                                               : support::to_compact(b.input),
                                             false};
                 },
                 [](const api::OutputThinking&) {},
                 [](const api::OutputRedactedThinking&) {},
             },
             block);
}

bool ReplyFolder::push(api::StreamEvent event) {
  if (stopped_) return false;
  std::visit(
      overloaded{
          [&](const api::MessageStartEvent& e) {
            usage_ = e.message.usage;
            for (const auto& block : e.message.content) take_block(block);
          },
          [&](const api::MessageDeltaEvent& e) {
            usage_ = merge_usage(usage_, e.usage);
            const runtime::TokenUsage usage{usage_.input_tokens, usage_.output_tokens,
                                            usage_.cache_creation_input_tokens, usage_.cache_read_input_tokens};
            sink_.on_usage(usage);
            events_.emplace_back(runtime::UsageEvent{usage});
          },
          [&](const api::ContentBlockStartEvent& e) { take_block(e.content_block); },
          [&](api::ContentBlockDeltaEvent& e) {
            std::visit(overloaded{
                           [&](const api::TextDelta& d) { take_text(d.text); },
                           [&](api::InputJsonDelta& d) {
                             if (!pending_) return;
                             if (!pending_->got_delta) pending_->input.clear();
                             pending_->got_delta = true;
                             // A whole input sent in one delta is taken, not
                             // copied: it can be megabytes.
                             if (pending_->input.empty()) {
                               pending_->input = std::move(d.partial_json);
                             } else {
                               pending_->input += d.partial_json;
                             }
                           },
                           [&](const api::ThinkingDelta& d) {
                             if (!d.thinking.empty()) sink_.on_thinking();
                           },
                           [](const api::SignatureDelta&) {},
                       },
                       e.delta);
          },
          [&](const api::ContentBlockStopEvent&) {
            sink_.on_block_end();
            if (!pending_) return;
            PendingToolUse tool = std::move(*pending_);
            pending_.reset();
            // A call without arguments: its input is the empty object, not
            // text that no JSON reader would take.
            if (blank(tool.input)) tool.input = "{}";
            runtime::ToolUseEvent call{std::move(tool.id), std::move(tool.name), std::move(tool.input)};
            sink_.on_tool_call(call);
            events_.emplace_back(std::move(call));
          },
          [&](const api::MessageStopEvent&) {
            sink_.on_block_end();
            events_.emplace_back(runtime::MessageStop{});
            stopped_ = true;
          },
      },
      event);
  return !stopped_;
}

std::vector<runtime::AssistantEvent> ReplyFolder::finish() && {
  if (!stopped_) events_.emplace_back(runtime::MessageStop{});
  return std::move(events_);
}

}  // namespace host
