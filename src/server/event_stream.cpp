#include "server/event_stream.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include "server/limits.hpp"

namespace server {

namespace {

class EventStreamSource final : public BodySource, public EventWatcher {
 public:
  EventStreamSource(SharedText snapshot, std::shared_ptr<std::atomic<bool>> stopping)
      : stopping_(std::move(stopping)) {
    if (snapshot && !snapshot->empty()) snapshot_ = std::move(snapshot);
  }

  void attach(support::BroadcastReceiver<EventPtr> receiver) {
    std::lock_guard lock(mu_);
    receiver_.emplace(std::move(receiver));
    take_locked();
  }

  Pull pull(std::size_t max_bytes) override {
    Pull out;
    std::lock_guard lock(mu_);
    std::size_t bytes = 0;
    if (snapshot_) {
      // The snapshot counts against this write like any frame: a large one
      // goes alone.
      bytes = snapshot_->size();
      out.pieces.push_back(std::move(snapshot_));
    }
    while (!queue_.empty() && (out.pieces.empty() || bytes < max_bytes)) {
      EventPtr event = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= event->frame->size();
      bytes += event->frame->size();
      // Shares the frame every stream of the session sends.
      out.pieces.emplace_back(event, &*event->frame);
    }
    out.ended = (closed_ && queue_.empty()) || stopped();
    armed_ = out.pieces.empty() && !out.ended;
    return out;
  }

  void set_waker(std::function<void()> wake) override { waker_ = std::move(wake); }

  // On the publisher's thread, right after each event: the event moves into
  // this stream's queue now, not when the transport next writes, so the
  // channel's short ring is never what a reader that keeps up depends on.
  void wake() override {
    bool notify = false;
    {
      std::lock_guard lock(mu_);
      take_locked();
      notify = armed_ && (!queue_.empty() || closed_ || stopped());
      if (notify) armed_ = false;
    }
    if (notify && waker_) waker_();
  }

 private:
  bool stopped() const { return stopping_ && stopping_->load(); }

  void take_locked() {
    if (!receiver_ || closed_) return;
    // Events overwritten in the channel before this stream took them
    // (`missed`, only when more than its capacity are published at once)
    // are lost for it alone.
    const auto taken = receiver_->take_each([this](const EventPtr& event) {
      if (!event->frame) return;  // not writable as JSON: left out
      queued_bytes_ += event->frame->size();
      queue_.push_back(event);
    });
    // A client that doesn't read loses the oldest events, never the newest.
    while (queued_bytes_ > kStreamEventQueueBytes && queue_.size() > 1) {
      queued_bytes_ -= queue_.front()->frame->size();
      queue_.pop_front();
    }
    closed_ = taken.closed;
  }

  std::shared_ptr<std::atomic<bool>> stopping_;
  std::mutex mu_;  // everything below
  SharedText snapshot_;
  std::optional<support::BroadcastReceiver<EventPtr>> receiver_;
  std::deque<EventPtr> queue_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool armed_ = false;
  // Set before the first pull arms the source, so a wake never sees it
  // half-written.
  std::function<void()> waker_;
};

}  // namespace

std::shared_ptr<BodySource> event_stream_source(EventChannel& channel, SharedText snapshot,
                                                std::shared_ptr<std::atomic<bool>> stopping) {
  auto source = std::make_shared<EventStreamSource>(std::move(snapshot), std::move(stopping));
  source->attach(channel.subscribe(std::weak_ptr<EventWatcher>(source)));
  return source;
}

}  // namespace server
