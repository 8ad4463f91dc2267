#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "server/http.hpp"
#include "server/state.hpp"

// A session's event stream as a body the transport sends without a thread:
// the snapshot first, then each event of the channel as it is published,
// until the channel closes.
namespace server {

/// Subscribes to `channel` now, so nothing published from here on is
/// missed. `snapshot` (shared with the other streams of the same session
/// state; none or empty for none) is sent first. Events are taken off the
/// channel as they are published; a client that lets more than
/// kStreamEventQueueBytes of them wait loses the oldest. The stream ends
/// when the channel closes or `stopping` is set (and the channel closed).
std::shared_ptr<BodySource> event_stream_source(EventChannel& channel, SharedText snapshot,
                                                std::shared_ptr<std::atomic<bool>> stopping);

/// The comment a quiet stream sends so proxies and clients keep it open.
inline constexpr const char* kKeepAliveComment = ":\n\n";

}  // namespace server
