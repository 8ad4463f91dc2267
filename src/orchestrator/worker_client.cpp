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
// How long the rest of a reply's body is waited for once its stop came.
constexpr std::chrono::milliseconds kDrainLimit{500};

events::StatusUpdate thinking_status() { return events::StatusUpdate{"thinking", std::nullopt, 0, std::nullopt, std::nullopt}; }

tl::unexpected<runtime::RuntimeError> fail(std::string message) {
  return tl::make_unexpected(runtime::RuntimeError{std::move(message)});
}

}  // namespace

void StreamFolder::on_text(const std::string& text) {
  // Text of a cancelled run would follow its end.
  if (!link_.cancel.is_cancelled()) link_.offer(events::StreamDelta{link_.agent_id, text});
}

void StreamFolder::on_thinking() { link_.send_quiet(thinking_status()); }

void StreamFolder::on_usage(const runtime::TokenUsage& usage) {
  link_.send_quiet(events::UsageUpdate{link_.agent_id, usage.input_tokens, usage.output_tokens, model_});
}

void StreamFolder::on_tool_call(const runtime::ToolUseEvent& call) {
  {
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
  if (thinking_budget_) options.thinking = api::ThinkingConfig{"enabled", *thinking_budget_};
  return tarvik::build_message_request(options, request);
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
  // The connection goes back to the client's pool, for the next model call
  // to reuse, only once the body has been read to its end; a reply cut off
  // here would leave the next call a new connection to open.
  const auto drain_until = Clock::now() + kDrainLimit;
  while (!link_.cancel.is_cancelled() && Clock::now() < drain_until) {
    auto next = stream->next_event_within(std::min<Clock::duration>(drain_until - Clock::now(), kCancelPoll));
    if (next && (!*next || !**next)) break;
  }
  return std::move(folder).finish();
}

}  // namespace orchestrator::worker
