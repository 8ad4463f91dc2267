#include "server/event_stream.hpp"


namespace server {

namespace {

class EventStreamSource final : public BodySource, public EventWatcher {
 public:
  EventStreamSource(std::optional<std::string> snapshot, std::shared_ptr<std::atomic<bool>> stopping)
      : stopping_(std::move(stopping)) {
    if (snapshot) snapshot_ = std::make_shared<const std::string>(std::move(*snapshot));
  }

  void attach(support::BroadcastReceiver<EventPtr> receiver) { receiver_.emplace(std::move(receiver)); }

  Pull pull(std::size_t max_bytes) override {
    Pull out;
    if (snapshot_) out.pieces.push_back(std::move(snapshot_));
    // Armed before looking: an event published from here on wakes the
    // transport, one published before is found below.
    armed_.store(true);
    // Frames are a hundred bytes or more: this many fill a write.
    auto taken = receiver_->try_take(max_bytes / 100 + 1);
    for (const EventPtr& event : taken.events) {
      if (!event->frame) continue;  // not writable as JSON: left out
      // Shares the frame every stream of the session sends.
      out.pieces.emplace_back(event, &*event->frame);
    }
    // Events overwritten before this client read them (taken.missed) are
    // lost for it alone.
    out.ended = taken.closed;
    if (stopping_ && stopping_->load()) out.ended = true;
    if (!out.pieces.empty() || out.ended) armed_.store(false);
    return out;
  }

  void set_waker(std::function<void()> wake) override { waker_ = std::move(wake); }

  void wake() override {
    if (armed_.exchange(false) && waker_) waker_();
  }

 private:
  SharedText snapshot_;
  std::optional<support::BroadcastReceiver<EventPtr>> receiver_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  std::atomic<bool> armed_{false};
  // Set before the first pull arms the source, so a wake never sees it
  // half-written.
  std::function<void()> waker_;
};

}  // namespace

std::shared_ptr<BodySource> event_stream_source(EventChannel& channel, std::optional<std::string> snapshot,
                                                std::shared_ptr<std::atomic<bool>> stopping) {
  auto source = std::make_shared<EventStreamSource>(std::move(snapshot), std::move(stopping));
  source->attach(channel.subscribe(std::weak_ptr<EventWatcher>(source)));
  return source;
}

}  // namespace server
