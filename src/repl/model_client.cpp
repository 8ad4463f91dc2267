#include "repl/model_client.hpp"

#include <cstdio>
#include <utility>
#include <variant>

#include "repl/tool_display.hpp"
#include "support/interrupt.hpp"

namespace tarvik {
namespace {

using Status = tl::expected<void, runtime::RuntimeError>;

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
                             std::shared_ptr<std::atomic<bool>> spinner_line, std::optional<PlainOutput> plain)
    : out_(out),
      renderer_(no_color),
      progress_(progress),
      spinner_line_(std::move(spinner_line)),
      plain_(std::move(plain)) {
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
  if (!out_ || error_) return {};
  if (auto erased = erase_spinner_line(); !erased) return erased;
  auto written = render::write_and_flush(out_, text);
  if (!written) return tl::make_unexpected(runtime::RuntimeError{written.error().message});
  return {};
}

// The first failed write ends the call (the loop asks `failed`); nothing
// more is written after it.
void StreamedReply::keep(Status written) {
  if (!written && !error_) error_ = std::move(written.error());
}

Status StreamedReply::write_plain(std::string_view text) {
  if (!out_ || error_ || text.empty()) return {};
  std::string piece;
  // A reply after a tool call starts on a line of its own.
  if (!wrote_text_ && plain_->open_line->load()) piece = "\n";
  piece.append(text);
  wrote_text_ = true;
  plain_->open_line->store(piece.back() != '\n');
  auto written = render::write_and_flush(out_, piece);
  if (!written) return tl::make_unexpected(runtime::RuntimeError{written.error().message});
  return {};
}

void StreamedReply::on_text(const std::string& text) {
  if (progress_) progress_->mark_text_phase(text);
  if (plain_) {
    keep(write_plain(text));
    return;
  }
  if (auto released = markdown_.push(renderer_, text)) keep(write(*released));
}

// Text held back for a safe Markdown boundary is shown whole at the end of a
// block; held white space alone is dropped.
void StreamedReply::on_block_end() { keep(flush()); }

void StreamedReply::on_tool_call(const runtime::ToolUseEvent& call) {
  if (progress_) progress_->mark_tool_phase(call.name, call.input);
  if (plain_) {
    // Shown beside the answer, not in it; a failed write there is no
    // reason to fail the reply.
    if (out_ && plain_->activity) {
      (void)render::write_and_flush(plain_->activity, format_tool_call_start(call.name, call.input) + "\n");
    }
    return;
  }
  keep(write("\n" + format_tool_call_start(call.name, call.input) + "\n"));
}

std::optional<std::vector<runtime::AssistantEvent>> StreamedReply::on_whole_reply(
    const api::MessageResponse& response) {
  // The whole reply is written from the spinner's line like a streamed one,
  // so the frame goes first or its tail stays beside a shorter first line.
  if (auto erased = erase_spinner_line(); !erased) {
    keep(erased);
    return std::vector<runtime::AssistantEvent>{};
  }
  auto events = response_to_events(response, plain_ ? nullptr : out_, renderer_.no_color());
  if (!events) {
    keep(tl::make_unexpected(events.error()));
    return std::vector<runtime::AssistantEvent>{};
  }
  if (plain_) {
    for (const auto& event : *events) {
      if (const auto* text = std::get_if<runtime::TextDelta>(&event)) keep(write_plain(text->text));
    }
  }
  return std::move(*events);
}

Status StreamedReply::flush() {
  if (plain_) return {};
  auto rendered = markdown_.finish(renderer_);
  if (!rendered) return {};
  return write(*rendered);
}

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> StreamedReply::cut_short(
    std::vector<runtime::AssistantEvent> folded) {
  // The text shown so far stays, as the reply's whole text; a tool call the
  // person stopped is not run.
  if (auto flushed = flush(); !flushed) return tl::make_unexpected(flushed.error());
  std::vector<runtime::AssistantEvent> kept;
  for (auto& event : folded) {
    if (!std::holds_alternative<runtime::ToolUseEvent>(event) && !std::holds_alternative<runtime::MessageStop>(event)) {
      kept.push_back(std::move(event));
    }
  }
  kept.emplace_back(runtime::MessageStop{});
  return kept;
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
  StreamedReply reply(output(), options_.no_color, options_.progress.get(), options_.spinner_line, options_.plain);
  host::ReplyStreamOptions stream_options;
  stream_options.fold.scrub_identity = true;
  stream_options.idle_limit = options_.stream_idle;
  stream_options.cancelled = [] { return support::interrupt_raised(); };
  auto events = host::stream_reply(client_, build_request(request), reply, stream_options);
  if (events) {
    // A stream that broke off after usable text still holds some back.
    if (auto flushed = reply.flush(); !flushed) return tl::make_unexpected(flushed.error());
    return std::move(*events);
  }
  auto& failure = events.error();
  using Kind = host::ReplyStreamFailure::Kind;
  switch (failure.kind) {
    case Kind::Cancelled:
      return reply.cut_short(std::move(failure.folded));
    case Kind::Sink:
      return tl::make_unexpected(reply.error().value_or(runtime::RuntimeError{"write failed"}));
    case Kind::Silent:
      return tl::make_unexpected(runtime::RuntimeError{host::silent_stream_message(stream_options.idle_limit)});
    case Kind::Open:
    case Kind::Read:
    case Kind::Repeat:
      break;
  }
  return tl::make_unexpected(runtime::RuntimeError{std::move(failure.message)});
}

}  // namespace tarvik
