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

/// An event stream's body. It joins its channel's stream log when it is
/// opened, so an event published from then on reaches it, before the
/// snapshot it starts with is read. Events are taken off the log as the
/// transport writes them, as fast as the client reads; a client that fails
/// to take its writes while more than kStreamEventQueueBytes of events wait
/// has its stream cut off (its connection closed), never skipped ahead. The
/// stream ends when the channel closes or `stopping` is set (and the
/// channel closed).
class EventStreamBody final : public BodySource, public EventWatcher {
 public:
  /// Call right before the session's stored state is read for the
  /// snapshot: messages published between opening and this are in it, so
  /// they are not sent again.
  void snapshot_from_here() { log_->snapshot_from_here(*reader_); }
  /// Sent first; none or empty for none. Set before the transport pulls.
  void set_snapshot(SharedText snapshot);

  Pull pull(std::size_t max_bytes) override;
  void set_waker(std::function<void()> wake) override { waker_ = std::move(wake); }
  /// Not while a full write waits: the next write goes at once.
  bool paced() const override;
  bool broken() const override { return log_->cut(*reader_); }
  void written() override { log_->written(*reader_); }
  // Once per empty pull, when something came; and when it is cut off.
  void wake() override {
    if (waker_) waker_();
  }

  ~EventStreamBody() override { log_->leave(*reader_); }

 private:
  friend std::shared_ptr<EventStreamBody> open_event_stream(EventChannel& channel,
                                                            std::shared_ptr<std::atomic<bool>> stopping);
  EventStreamBody(std::shared_ptr<StreamLog> log, std::shared_ptr<std::atomic<bool>> stopping)
      : log_(std::move(log)), stopping_(std::move(stopping)) {}

  std::shared_ptr<StreamLog> log_;
  std::shared_ptr<StreamLog::Reader> reader_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  SharedText snapshot_;
  // Set before the first pull can register for a wake, so a wake never sees
  // it half-written.
  std::function<void()> waker_;
};

/// Joins `channel`'s stream log now, so nothing published from here on is
/// missed.
std::shared_ptr<EventStreamBody> open_event_stream(EventChannel& channel,
                                                   std::shared_ptr<std::atomic<bool>> stopping);

/// `open_event_stream` with its snapshot set.
std::shared_ptr<BodySource> event_stream_source(EventChannel& channel, SharedText snapshot,
                                                std::shared_ptr<std::atomic<bool>> stopping);

/// The comment a quiet stream sends so proxies and clients keep it open.
inline constexpr const char* kKeepAliveComment = ":\n\n";

}  // namespace server
