#include "host/reply_stream.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>


namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = ReplyStreamFailure::Kind;

// A cancel is seen this soon while the stream is silent.
constexpr std::chrono::milliseconds kPollStep{100};
// How long the rest of a reply's body is waited for once its stop came.
constexpr std::chrono::milliseconds kDrainLimit{500};

tl::unexpected<ReplyStreamFailure> fail(Kind kind, std::string message = {},
                                        std::vector<runtime::AssistantEvent> folded = {}) {
  return tl::make_unexpected(ReplyStreamFailure{kind, std::move(message), std::move(folded)});
}

// Whether the request has had its answer's headers, and whether the wait
// for them was given up as silent. Shared with the request's own thread,
// which may ask after this call has returned.
struct HeaderWait {
  std::atomic<bool> answered{false};
  std::atomic<bool> expired{false};
};

// The connection goes back to the client's pool, for the next model call
// to reuse, only once the body has been read to its end; a reply left
// unread here would leave the next call a new connection to open.
void drain(api::MessageStream& stream, const std::function<bool()>& cancelled) {
  const auto until = Clock::now() + kDrainLimit;
  while (!cancelled() && Clock::now() < until) {
    auto next = stream.next_event_within(std::min<Clock::duration>(until - Clock::now(), kPollStep));
    if (next && (!*next || !**next)) break;
  }
}

}  // namespace

std::string silent_stream_message(std::chrono::milliseconds limit) {
  return fmt::format("stream timed out: no data received for {} seconds",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::vector<api::StreamEvent> whole_reply_events(const api::MessageResponse& response) {
  std::vector<api::StreamEvent> events;
  api::MessageResponse head = response;
  head.content.clear();
  events.emplace_back(api::MessageStartEvent{std::move(head)});
  std::uint32_t index = 0;
  for (const auto& block : response.content) {
    events.emplace_back(api::ContentBlockStartEvent{index, block});
    events.emplace_back(api::ContentBlockStopEvent{index});
    ++index;
  }
  events.emplace_back(api::MessageDeltaEvent{api::MessageDelta{response.stop_reason, response.stop_sequence},
                                             response.usage});
  events.emplace_back(api::MessageStopEvent{});
  return events;
}

tl::expected<std::vector<runtime::AssistantEvent>, ReplyStreamFailure> stream_reply(
    const api::ProviderClient& client, api::MessageRequest request, ReplySink& sink,
    const ReplyStreamOptions& options) {
  const std::function<bool()> cancelled = [&options] { return options.cancelled && options.cancelled(); };
  if (cancelled()) return fail(Kind::Cancelled);
  const auto idle = options.idle_limit;
  const bool bounded = idle.count() > 0;

  // A gateway that never answers is given up as much as one that goes
  // quiet halfway: the request itself is stopped once the limit passes
  // without its headers.
  auto wait = std::make_shared<HeaderWait>();
  const auto header_deadline = Clock::now() + idle;
  auto stop_request = [wait, header_deadline, bounded, cancel = options.cancelled] {
    if (cancel && cancel()) return true;
    if (!bounded || wait->answered.load() || Clock::now() < header_deadline) return false;
    wait->expired.store(true);
    return true;
  };
  auto stream = client.with_cancellation(std::move(stop_request)).stream_message(request);
  wait->answered.store(true);
  if (!stream) {
    if (cancelled()) return fail(Kind::Cancelled);
    if (wait->expired.load()) return fail(Kind::Silent);
    return fail(Kind::Open, stream.error().message());
  }

  ReplyFolder folder(sink, options.fold);
  auto last_event = Clock::now();
  for (;;) {
    if (cancelled()) return fail(Kind::Cancelled, {}, folder.events());
    auto step = Clock::duration(kPollStep);
    if (bounded) {
      const auto silent = Clock::now() - last_event;
      if (silent >= idle) return fail(Kind::Silent, {}, folder.events());
      step = std::min<Clock::duration>(idle - silent, kPollStep);
    }
    auto waited = stream->next_event_within(step);
    if (!waited) continue;
    last_event = Clock::now();
    auto& next = *waited;
    if (!next) {
      // A cancel also stops the request itself, which breaks the body off.
      if (cancelled()) return fail(Kind::Cancelled, {}, folder.events());
      return fail(Kind::Read, next.error().message(), folder.events());
    }
    if (!*next) break;
    const bool more = folder.push(std::move(**next));
    if (sink.failed()) return fail(Kind::Sink, {}, folder.events());
    if (!more) {
      drain(*stream, cancelled);
      break;
    }
  }
  if (folder.stopped() || tarvik::has_content(folder.events())) return std::move(folder).finish();

  // Nothing usable came (a gateway that sent only usage, or nothing): the
  // same request once more, answered whole. Its answer comes in one piece,
  // so the stream's silence limit bounds the whole wait for it.
  request.stream = false;
  auto repeat = std::make_shared<HeaderWait>();
  const auto repeat_deadline = Clock::now() + idle;
  auto stop_repeat = [repeat, repeat_deadline, bounded, cancel = options.cancelled] {
    if (cancel && cancel()) return true;
    if (!bounded || Clock::now() < repeat_deadline) return false;
    repeat->expired.store(true);
    return true;
  };
  auto response = client.with_cancellation(std::move(stop_repeat)).send_message(request);
  if (!response) {
    if (cancelled()) return fail(Kind::Cancelled);
    if (repeat->expired.load()) return fail(Kind::Silent);
    return fail(Kind::Repeat, response.error().message());
  }
  if (auto shown = sink.on_whole_reply(*response)) {
    if (sink.failed()) return fail(Kind::Sink);
    return std::move(*shown);
  }
  ReplyFolder whole(sink, options.fold);
  for (auto& event : whole_reply_events(*response)) {
    whole.push(std::move(event));
    if (sink.failed()) return fail(Kind::Sink, {}, whole.events());
  }
  return std::move(whole).finish();
}

}  // namespace host

namespace tarvik {

bool has_content(const std::vector<runtime::AssistantEvent>& events) {
  for (const auto& event : events) {
    if (const auto* text = std::get_if<runtime::TextDelta>(&event); text && !text->text.empty()) return true;
    if (std::holds_alternative<runtime::ToolUseEvent>(event)) return true;
  }
  return false;
}

}  // namespace tarvik
