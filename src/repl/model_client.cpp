#include "repl/model_client.hpp"

#include <cstdio>
#include <utility>
#include <variant>

#include "engine/branding.hpp"
#include "repl/tool_display.hpp"
#include "support/interrupt.hpp"
#include "support/overloaded.hpp"

namespace tarvik {
namespace {

using support::overloaded;
using Status = tl::expected<void, runtime::RuntimeError>;

runtime::RuntimeError api_failure(const api::ApiError& error) { return runtime::RuntimeError{error.message()}; }

}  // namespace

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> response_to_events(
    const api::MessageResponse& response, std::FILE* out, bool no_color) {
  std::vector<runtime::AssistantEvent> events;
  for (const auto& block : response.content) {
    std::optional<PendingToolCall> pending;
    if (auto pushed = push_output_block(block, out, events, pending, false, no_color); !pushed) {
      return tl::make_unexpected(pushed.error());
    }
    if (pending) events.emplace_back(runtime::ToolUseEvent{pending->id, pending->name, std::move(pending->input)});
  }
  const auto& usage = response.usage;
  events.emplace_back(runtime::UsageEvent{runtime::TokenUsage{usage.input_tokens, usage.output_tokens,
                                                              usage.cache_creation_input_tokens,
                                                              usage.cache_read_input_tokens}});
  events.emplace_back(runtime::MessageStop{});
  return events;
}

StreamedReply::StreamedReply(std::FILE* out, bool no_color, ModelCallProgress* progress,
                             std::shared_ptr<std::atomic<bool>> spinner_line)
    : out_(out), renderer_(no_color), progress_(progress), spinner_line_(std::move(spinner_line)) {
  // Tables are fitted to the terminal the reply is drawn on.
  renderer_.set_width(terminal_columns(out_));
}

// The spinner drew its frame and put the cursor back at the start of its
// line; the reply is written from there, so the frame goes first.
Status StreamedReply::erase_spinner_line() {
  if (!out_ || !spinner_line_ || !spinner_line_->exchange(false)) return {};
  auto written = render::write_and_flush(out_, "\x1b[2K");
  if (!written) return tl::make_unexpected(runtime::RuntimeError{written.error().message});
  return {};
}

Status StreamedReply::write(std::string_view text) {
  if (!out_) return {};
  if (auto erased = erase_spinner_line(); !erased) return erased;
  auto written = render::write_and_flush(out_, text);
  if (!written) return tl::make_unexpected(runtime::RuntimeError{written.error().message});
  return {};
}

// Text held back for a safe Markdown boundary is shown whole at the end of a
// block; held white space alone is dropped.
Status StreamedReply::flush_markdown() {
  auto rendered = markdown_.finish(renderer_);
  if (!rendered) return {};
  return write(*rendered);
}

Status StreamedReply::emit_pending_tool() {
  if (!pending_) return {};
  PendingToolCall call = std::move(*pending_);
  pending_.reset();
  // A call without arguments: its input is the empty object, not text that
  // no JSON reader would take (the tool gate refuses such input).
  if (call.input.find_first_not_of(" \t\r\n") == std::string::npos) call.input = "{}";
  if (progress_) progress_->mark_tool_phase(call.name, call.input);
  if (auto written = write("\n" + format_tool_call_start(call.name, call.input) + "\n"); !written) return written;
  events_.emplace_back(runtime::ToolUseEvent{std::move(call.id), std::move(call.name), std::move(call.input)});
  return {};
}

Status StreamedReply::handle(const api::StreamEvent& event) {
  return std::visit(
      overloaded{
          [&](const api::MessageStartEvent& e) -> Status {
            start_usage_ = e.message.usage;
            for (const auto& block : e.message.content) {
              if (auto erased = erase_spinner_line(); !erased) return erased;
              if (auto pushed = push_output_block(block, out_, events_, pending_, true, renderer_.no_color()); !pushed) {
                return pushed;
              }
            }
            return {};
          },
          [&](const api::ContentBlockStartEvent& e) -> Status {
            if (auto erased = erase_spinner_line(); !erased) return erased;
            return push_output_block(e.content_block, out_, events_, pending_, true, renderer_.no_color());
          },
          [&](const api::ContentBlockDeltaEvent& e) -> Status {
            return std::visit(
                overloaded{
                    [&](const api::TextDelta& d) -> Status {
                      if (d.text.empty()) return {};
                      std::string text = runtime::scrub_model_identity(d.text);
                      if (progress_) progress_->mark_text_phase(text);
                      if (auto released = markdown_.push(renderer_, text)) {
                        if (auto written = write(*released); !written) return written;
                      }
                      events_.emplace_back(runtime::TextDelta{std::move(text)});
                      return {};
                    },
                    [&](const api::InputJsonDelta& d) -> Status {
                      if (pending_) pending_->input += d.partial_json;
                      return {};
                    },
                    [](const api::ThinkingDelta&) -> Status { return {}; },
                    [](const api::SignatureDelta&) -> Status { return {}; },
                },
                e.delta);
          },
          [&](const api::ContentBlockStopEvent&) -> Status {
            if (auto flushed = flush_markdown(); !flushed) return flushed;
            return emit_pending_tool();
          },
          [&](const api::MessageDeltaEvent& e) -> Status {
            // A gateway may report the input count only in message_start; a
            // zero here must not erase it, or the turn's input goes uncounted.
            runtime::TokenUsage usage;
            usage.input_tokens = e.usage.input_tokens != 0 ? e.usage.input_tokens : start_usage_.input_tokens;
            usage.output_tokens = e.usage.output_tokens != 0 ? e.usage.output_tokens : start_usage_.output_tokens;
            events_.emplace_back(runtime::UsageEvent{usage});
            return {};
          },
          [&](const api::MessageStopEvent&) -> Status {
            stop_seen_ = true;
            if (auto flushed = flush_markdown(); !flushed) return flushed;
            // A tool call whose block never closed is still part of the
            // finished message; dropping it would lose the model's request.
            if (auto emitted = emit_pending_tool(); !emitted) return emitted;
            events_.emplace_back(runtime::MessageStop{});
            return {};
          },
      },
      event);
}

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> StreamedReply::cut_short() {
  // The text shown so far stays, as the reply's whole text; a tool call the
  // person stopped is not run.
  if (auto flushed = flush_markdown(); !flushed) return tl::make_unexpected(flushed.error());
  std::vector<runtime::AssistantEvent> kept;
  for (auto& event : events_) {
    if (!std::holds_alternative<runtime::ToolUseEvent>(event) && !std::holds_alternative<runtime::MessageStop>(event)) {
      kept.push_back(std::move(event));
    }
  }
  kept.emplace_back(runtime::MessageStop{});
  return kept;
}

tl::expected<std::optional<std::vector<runtime::AssistantEvent>>, runtime::RuntimeError> StreamedReply::finish() {
  if (stop_seen_) return std::move(events_);
  if (!has_content(events_)) return std::nullopt;
  // The stream broke off after usable text: show what was still held.
  if (auto flushed = flush_markdown(); !flushed) return tl::make_unexpected(flushed.error());
  events_.emplace_back(runtime::MessageStop{});
  return std::move(events_);
}

// Ctrl-C ends a model call that is waiting or streaming.
DefaultRuntimeClient::DefaultRuntimeClient(api::ProviderClient client, RuntimeClientOptions options)
    : client_(client.with_cancellation([] { return support::interrupt_raised(); })), options_(std::move(options)) {}

api::MessageRequest DefaultRuntimeClient::build_request(const runtime::ApiRequest& request) const {
  RequestOptions options{options_.model, kReplMaxTokens};
  if (options_.enable_tools) {
    options.tools = options_.tools;
    options.tool_choice = api::ToolChoiceAuto{};
  }
  return build_message_request(options, request);
}

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> DefaultRuntimeClient::stream(
    const runtime::ApiRequest& request) {
  // Ctrl-C ends the turn: no further model call is made (an empty reply
  // stops the turn's loop, and gives the gateway nothing to see).
  if (support::interrupt_raised()) return std::vector<runtime::AssistantEvent>{runtime::MessageStop{}};
  if (options_.progress) options_.progress->begin_model_call();
  auto message_request = build_request(request);
  StreamedReply reply(output(), options_.no_color, options_.progress.get(), options_.spinner_line);
  auto stream = client_.stream_message(message_request);
  if (!stream) {
    if (support::interrupt_raised()) return reply.cut_short();
    return tl::make_unexpected(api_failure(stream.error()));
  }

  for (;;) {
    auto next = stream->next_event();
    if (!next) {
      if (support::interrupt_raised()) return reply.cut_short();
      return tl::make_unexpected(api_failure(next.error()));
    }
    if (!*next) break;
    if (auto handled = reply.handle(**next); !handled) return tl::make_unexpected(handled.error());
    if (support::interrupt_raised()) return reply.cut_short();
  }
  auto events = reply.finish();
  if (!events) return tl::make_unexpected(events.error());
  if (*events) return std::move(**events);

  message_request.stream = false;
  auto response = client_.send_message(message_request);
  if (!response) {
    if (support::interrupt_raised()) return reply.cut_short();
    return tl::make_unexpected(api_failure(response.error()));
  }
  // The whole reply is written from the spinner's line like a streamed one,
  // so the frame goes first or its tail stays beside a shorter first line.
  if (auto erased = reply.erase_spinner_line(); !erased) return tl::make_unexpected(erased.error());
  return response_to_events(*response, output(), options_.no_color);
}

}  // namespace tarvik
