#include "server/event_stream.hpp"

namespace server {

namespace {

// Events are taken off the session's stream log as they are published: the
// span between this stream's cursor and the newest event is its queue, so a
// client that reads as fast as it can loses nothing however fast a turn
// publishes, and one that doesn't read loses the oldest once its queue is
// full.
class EventStreamSource final : public BodySource, public EventWatcher {
 public:
  EventStreamSource(std::shared_ptr<StreamLog> log, SharedText snapshot, std::shared_ptr<std::atomic<bool>> stopping)
      : log_(std::move(log)), cursor_(log_->join()), stopping_(std::move(stopping)) {
    if (snapshot && !snapshot->empty()) snapshot_ = std::move(snapshot);
  }
  ~EventStreamSource() override { log_->leave(); }

  void set_self(std::weak_ptr<EventWatcher> self) { self_ = std::move(self); }

  // Called by the transport, one pull at a time.
  Pull pull(std::size_t max_bytes) override {
    Pull out;
    std::size_t bytes = 0;
    if (snapshot_) {
      // The snapshot counts against this write like any frame: a large one
      // goes alone. It is let go once written.
      bytes = snapshot_->size();
      out.pieces.push_back(std::move(snapshot_));
    }
    if (stopping_ && stopping_->load()) {
      out.ended = true;
      return out;
    }
    if (bytes >= max_bytes) return out;
    StreamLog::Read read;
    read.frames = std::move(out.pieces);
    // With nothing to send, the log wakes this stream when there is.
    log_->read(cursor_, max_bytes - bytes, read.frames.empty() ? &self_ : nullptr, read);
    out.pieces = std::move(read.frames);
    // Events lost to a full queue (read.missed) are lost for this client
    // alone.
    out.ended = read.closed;
    return out;
  }

  void set_waker(std::function<void()> wake) override { waker_ = std::move(wake); }

  // Once per empty pull, when something came.
  void wake() override {
    if (waker_) waker_();
  }

 private:
  std::shared_ptr<StreamLog> log_;
  std::uint64_t cursor_;
  std::shared_ptr<std::atomic<bool>> stopping_;
  SharedText snapshot_;
  std::weak_ptr<EventWatcher> self_;
  // Set before the first pull can register for a wake, so a wake never sees
  // it half-written.
  std::function<void()> waker_;
};

}  // namespace

std::shared_ptr<BodySource> event_stream_source(EventChannel& channel, SharedText snapshot,
                                                std::shared_ptr<std::atomic<bool>> stopping) {
  auto source = std::make_shared<EventStreamSource>(channel.stream_log(), std::move(snapshot), std::move(stopping));
  source->set_self(std::weak_ptr<EventWatcher>(source));
  return source;
}

}  // namespace server
