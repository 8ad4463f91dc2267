#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "api/client.hpp"
#include "api/types.hpp"
#include "engine/conversation.hpp"
#include "host/reply_folder.hpp"

// One model call read to its end, the same way for every front end: the
// request sent streaming, its events folded by `ReplyFolder` into the turn
// engine's events while the front end's sink shows them, a silent stream
// given up, and a stream that carried nothing usable asked again whole.
namespace host {

/// How long a model call may go without a word from the gateway (before
/// the answer's headers, or between two events) when the caller sets no
/// limit of its own.
inline constexpr std::chrono::milliseconds kDefaultStreamIdleLimit{std::chrono::seconds(60)};

struct ReplyStreamOptions {
  ReplyFoldOptions fold;
  /// The longest silence before the call is given up; zero waits for ever.
  std::chrono::milliseconds idle_limit = kDefaultStreamIdleLimit;
  /// True ends the call. Asked between events and, while the request is
  /// still waiting for its answer, from the request's own thread: it must
  /// be safe to call from any thread and own what it reads.
  std::function<bool()> cancelled;
};

/// Why a call ended without a reply.
struct ReplyStreamFailure {
  enum class Kind {
    /// The request could not be sent, or was refused; `message` is the
    /// provider error's text.
    Open,
    /// Reading the stream failed; `message` is the provider error's text.
    Read,
    /// Nothing came for the idle limit.
    Silent,
    /// The repeat without streaming failed; `message` is its error's text.
    Repeat,
    /// `cancelled` answered true.
    Cancelled,
    /// The sink could not go on (`ReplySink::failed`); it knows why.
    Sink,
  };
  Kind kind = Kind::Open;
  std::string message;
  /// The events folded before the call ended (no stop added).
  std::vector<runtime::AssistantEvent> folded;
};

/// Sends `request` streaming through `client` and folds the answer, telling
/// `sink` of its parts. The events end with exactly one stop: a stream
/// that ends without one but with text or a tool call keeps them and gets
/// one added. A stream that ends with neither (nor a stop) is sent once
/// more without streaming, and that reply's events are the answer; the sink
/// shows it as `ReplySink::on_whole_reply` says. After the stop the rest of
/// the body is read for a short while, so the connection can serve the
/// next call.
tl::expected<std::vector<runtime::AssistantEvent>, ReplyStreamFailure> stream_reply(
    const api::ProviderClient& client, api::MessageRequest request, ReplySink& sink,
    const ReplyStreamOptions& options = {});

/// "stream timed out: no data received for N seconds", N being `limit` in
/// whole seconds.
std::string silent_stream_message(std::chrono::milliseconds limit);

/// The stream events a whole reply would have come as: its blocks each
/// opened and closed, its usage, a stop.
std::vector<api::StreamEvent> whole_reply_events(const api::MessageResponse& response);

}  // namespace host

namespace tarvik {

/// Whether a stream's events carry something a turn can use: non-empty text
/// or a tool call. A stream cut off before its stop is kept when they do;
/// one that carried nothing is worth asking again without streaming.
bool has_content(const std::vector<runtime::AssistantEvent>& events);

}  // namespace tarvik
