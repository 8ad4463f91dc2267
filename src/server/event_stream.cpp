#include "server/event_stream.hpp"

#include <variant>

#include "support/overloaded.hpp"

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
    std::size_t bytes = 0;
    if (snapshot_) {
      bytes += snapshot_->size();
      out.pieces.push_back(std::move(snapshot_));
    }
    // Armed before looking: an event published from here on wakes the
    // transport, one published before is found below.
    armed_.store(true);
    while (bytes < max_bytes && !out.ended) {
      auto next = receiver_->recv_for(std::chrono::milliseconds(0));
      if (!next) break;
      std::visit(support::overloaded{
                     [&](const EventPtr& event) {
                       if (!event->frame) return;  // not writable as JSON: left out
                       // Shares the frame every stream of the session sends.
                       out.pieces.emplace_back(event, &*event->frame);
                       bytes += event->frame->size();
                     },
                     // Too far behind: the overwritten events are lost for
                     // this client only.
                     [](const support::Lagged&) {},
                     [&](const support::Closed&) { out.ended = true; },
                 },
                 *next);
    }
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
