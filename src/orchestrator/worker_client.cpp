/*
 * Makes one model call for a worker turn: the call is refused early on a cancel or a waiting
 * follow-up, otherwise host::stream_reply runs the request and folds the reply while a ChannelSink
 * passes its parts to the front end. The sink also queues tool-call ids in the link's shared
 * call_ids, from which the tool executor later claims them. Failures return as RuntimeError texts,
 * some of them fixed constants from the header.
 */
#include "orchestrator/worker_client.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers.hpp"
#include "engine/branding.hpp"
#include "host/agent_client.hpp"
#include "host/reply_stream.hpp"
#include "orchestrator/labels.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"

namespace orchestrator::worker {
namespace {

using support::overloaded;

events::StatusUpdate thinking_status() { return events::StatusUpdate{"thinking", std::nullopt, 0, std::nullopt, std::nullopt}; }

tl::unexpected<runtime::RuntimeError> fail(std::string message) {
  return tl::make_unexpected(runtime::RuntimeError{std::move(message)});
}

}  // namespace

void ChannelSink::on_text(const std::string& text) {
  // Text of a cancelled run would follow its end.
  if (!link_.cancel.is_cancelled()) link_.offer(events::StreamDelta{link_.agent_id, text});
}

void ChannelSink::on_thinking() { link_.send_quiet(thinking_status()); }

void ChannelSink::on_usage(const runtime::TokenUsage& usage) {
  link_.send_quiet(events::UsageUpdate{link_.agent_id, usage.input_tokens, usage.output_tokens, model_});
}

void ChannelSink::on_tool_call(const runtime::ToolUseEvent& call) {
  {
    // The lock ends before the send below, which may wait for room; the executor takes the same
    // mutex to claim ids.
    std::lock_guard lock(link_.call_ids->mu);
    link_.call_ids->value.push_back(call.id);
  }
  link_.send_quiet(events::ToolCallStart{link_.agent_id, call.id, call.name, truncate_utf8(call.input, 120)});
}

ChannelApiClient::ChannelApiClient(WorkerLink link, api::ProviderClient client, std::string model,
                                   std::vector<api::ToolDefinition> tools,
                                   std::optional<std::uint32_t> thinking_budget)
    : link_(std::move(link)), client_(std::move(client)), model_(std::move(model)), tools_(std::move(tools)),
      thinking_budget_(thinking_budget) {}

api::MessageRequest ChannelApiClient::build_request(const runtime::ApiRequest& request) const {
  tarvik::RequestOptions options{model_};
  if (!tools_.empty()) options.tools = tools_;
  // The test is on the optional, not on its number, so a budget of 0 still asks for thinking.
  if (thinking_budget_) options.thinking = api::ThinkingConfig{"enabled", *thinking_budget_};
  return tarvik::build_message_request(options, request);
}

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> ChannelApiClient::stream(
    const runtime::ApiRequest& request) {
  if (link_.cancel.is_cancelled()) return fail(std::string(kCancelledError));
  if (link_.follow_up) {
    bool stop = false;
    {
      // The decision is copied out under the lock. Asking before the request is built means a turn
      // yields to the follow-up between model calls, never in the middle of a reply.
      std::lock_guard lock(link_.follow_up->mu);
      stop = link_.follow_up->value.should_stop_for_follow_up();
    }
    if (stop) return fail(std::string(kFollowUpBoundary));
  }
  link_.send_quiet(thinking_status());

  // The sink keeps a reference to link_, so it lives only for this call.
  ChannelSink sink(link_, model_);
  host::ReplyStreamOptions options;
  options.fold.scrub_identity = true;
  options.idle_limit = link_.limits.stream_idle;
  // A cancel must also end a request still waiting for the gateway's
  // headers, or quitting waits for the request to give up by itself.
  options.cancelled = [cancel = link_.cancel] { return cancel.is_cancelled(); };
  auto events = host::stream_reply(client_, build_request(request), sink, options);
  if (events) return std::move(*events);
  using Kind = host::ReplyStreamFailure::Kind;
  switch (events.error().kind) {
    // A stop from the sink gets the same text as a cancel.
    case Kind::Cancelled:
    case Kind::Sink:
      return fail(std::string(kCancelledError));
    case Kind::Silent:
      return fail(std::string(kStreamIdleError));
    case Kind::Read:
      return fail(fmt::format("Stream error: {}", events.error().message));
    // Both keep the failure's own message, without the "Stream error: " prefix of a broken read.
    case Kind::Open:
    case Kind::Repeat:
      break;
  }
  return fail(std::move(events.error().message));
}

}  // namespace orchestrator::worker
