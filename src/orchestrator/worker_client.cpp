#include "orchestrator/worker_client.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers.hpp"
#include "engine/branding.hpp"
#include "host/agent_client.hpp"
#include "orchestrator/labels.hpp"
#include "support/json_write.hpp"
#include "support/overloaded.hpp"

namespace orchestrator::worker {
namespace {

using support::overloaded;

// Cancel is looked at this often while the stream is silent.
constexpr std::chrono::milliseconds kCancelPoll{100};

events::StatusUpdate thinking_status() { return events::StatusUpdate{"thinking", std::nullopt, 0, std::nullopt, std::nullopt}; }

tl::unexpected<runtime::RuntimeError> fail(std::string message) {
  return tl::make_unexpected(runtime::RuntimeError{std::move(message)});
}

}  // namespace

bool StreamFolder::push(const api::StreamEvent& event) {
  std::visit(
      overloaded{
          [](const api::MessageStartEvent&) {},
          [&](const api::MessageDeltaEvent& e) {
            link_.send_quiet(events::UsageUpdate{link_.agent_id, e.usage.input_tokens, e.usage.output_tokens, model_});
            runtime::TokenUsage usage;
            usage.input_tokens = e.usage.input_tokens;
            usage.output_tokens = e.usage.output_tokens;
            events_.emplace_back(runtime::UsageEvent{usage});
          },
          [&](const api::ContentBlockStartEvent& e) {
            const auto* tool = std::get_if<api::OutputToolUse>(&e.content_block);
            if (!tool) return;
            // Most gateways open a tool call with an empty object and send the
            // input as deltas; some send it whole here and no delta follows.
            const bool empty_object = tool->input.is_object() && tool->input.empty();
            pending_ = PendingToolUse{tool->id, tool->name,
                                      empty_object || tool->input.is_null() ? std::string() : support::to_compact(tool->input),
                                      false};
          },
          [&](const api::ContentBlockDeltaEvent& e) {
            std::visit(overloaded{
                           [&](const api::TextDelta& d) {
                             if (d.text.empty()) return;
                             std::string text = runtime::scrub_model_identity(d.text);
                             // Text of a cancelled run would follow its end.
                             if (!link_.cancel.is_cancelled()) link_.offer(events::StreamDelta{link_.agent_id, text});
                             events_.emplace_back(runtime::TextDelta{std::move(text)});
                           },
                           [&](const api::InputJsonDelta& d) {
                             if (!pending_) return;
                             if (!pending_->got_delta) pending_->input.clear();
                             pending_->got_delta = true;
                             pending_->input += d.partial_json;
                           },
                           [&](const api::ThinkingDelta& d) {
                             if (!d.thinking.empty()) link_.send_quiet(thinking_status());
                           },
                           [](const api::SignatureDelta&) {},
                       },
                       e.delta);
          },
          [&](const api::ContentBlockStopEvent&) {
            if (!pending_) return;
            PendingToolUse tool = std::move(*pending_);
            pending_.reset();
            {
              std::lock_guard lock(link_.call_ids->mu);
              link_.call_ids->value.push_back(tool.id);
            }
            link_.send_quiet(events::ToolCallStart{link_.agent_id, tool.id, tool.name, truncate_utf8(tool.input, 120)});
            events_.emplace_back(runtime::ToolUseEvent{std::move(tool.id), std::move(tool.name), std::move(tool.input)});
          },
          [&](const api::MessageStopEvent&) {
            events_.emplace_back(runtime::MessageStop{});
            stopped_ = true;
          },
      },
      event);
  return !stopped_;
}

std::vector<runtime::AssistantEvent> StreamFolder::finish() && {
  if (!stopped_) events_.emplace_back(runtime::MessageStop{});
  return std::move(events_);
}

ChannelApiClient::ChannelApiClient(WorkerLink link, api::ProviderClient client, std::string model,
                                   std::vector<api::ToolDefinition> tools,
                                   std::optional<std::uint32_t> thinking_budget)
    : link_(std::move(link)), client_(std::move(client)), model_(std::move(model)), tools_(std::move(tools)),
      thinking_budget_(thinking_budget) {}

api::MessageRequest ChannelApiClient::build_request(const runtime::ApiRequest& request) const {
  api::MessageRequest out;
  out.model = model_;
  out.max_tokens = api::max_tokens_for_model(model_);
  out.messages = tarvik::to_input_messages(request.messages);
  if (std::string system = tarvik::join_system_prompt(request.system_prompt); !system.empty()) {
    out.system = std::move(system);
  }
  if (!tools_.empty()) out.tools = tools_;
  out.stream = true;
  if (thinking_budget_) out.thinking = api::ThinkingConfig{"enabled", *thinking_budget_};
  return out;
}

tl::expected<std::vector<runtime::AssistantEvent>, runtime::RuntimeError> ChannelApiClient::stream(
    const runtime::ApiRequest& request) {
  if (link_.cancel.is_cancelled()) return fail(std::string(kCancelledError));
  if (link_.follow_up) {
    bool stop = false;
    {
      std::lock_guard lock(link_.follow_up->mu);
      stop = link_.follow_up->value.should_stop_for_follow_up();
    }
    if (stop) return fail(std::string(kFollowUpBoundary));
  }
  link_.send_quiet(thinking_status());

  // A cancel must also end a request still waiting for the gateway's
  // headers, or quitting waits for the request to give up by itself.
  auto stream = client_.with_cancellation([cancel = link_.cancel] { return cancel.is_cancelled(); })
                    .stream_message(build_request(request));
  if (!stream) {
    if (link_.cancel.is_cancelled()) return fail(std::string(kCancelledError));
    return fail(stream.error().message());
  }

  StreamFolder folder(link_, model_);
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + link_.limits.stream_idle;
  for (;;) {
    if (link_.cancel.is_cancelled()) return fail(std::string(kCancelledError));
    const auto now = Clock::now();
    if (now >= deadline) return fail(std::string(kStreamIdleError));
    auto next = stream->next_event_within(std::min<Clock::duration>(deadline - now, kCancelPoll));
    if (!next) continue;
    if (!*next) return fail(fmt::format("Stream error: {}", next->error().message()));
    if (!**next) break;
    deadline = Clock::now() + link_.limits.stream_idle;
    if (!folder.push(***next)) break;
  }
  return std::move(folder).finish();
}

}  // namespace orchestrator::worker
