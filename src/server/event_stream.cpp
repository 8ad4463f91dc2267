#include "server/event_stream.hpp"

namespace server {

void EventStreamBody::set_snapshot(SharedText snapshot) {
  if (snapshot && !snapshot->empty()) snapshot_ = std::move(snapshot);
}

// Called by the transport, one pull at a time.
BodySource::Pull EventStreamBody::pull(std::size_t max_bytes) {
  Pull out;
  StreamLog::Read read;
  std::size_t bytes = 0;
  if (snapshot_) {
    // The snapshot counts against this write like any frame: a large one
    // goes alone. It is let go once written.
    bytes = snapshot_->size();
    read.frames.push_back(std::move(snapshot_));
  }
  if (stopping_ && stopping_->load()) {
    out.pieces = std::move(read.frames);
    out.ended = true;
    return out;
  }
  // With nothing to send, the log wakes this stream when there is.
  log_->read(*reader_, bytes >= max_bytes ? 0 : max_bytes - bytes, read.frames.empty(), read);
  out.pieces = std::move(read.frames);
  out.ended = read.closed || read.cut;
  return out;
}

bool EventStreamBody::paced() const { return log_->backlog(*reader_) < kStreamSendQueueBytes; }

std::shared_ptr<EventStreamBody> open_event_stream(EventChannel& channel,
                                                   std::shared_ptr<std::atomic<bool>> stopping) {
  std::shared_ptr<EventStreamBody> body(new EventStreamBody(channel.stream_log(), std::move(stopping)));
  body->reader_ = body->log_->join(std::weak_ptr<EventWatcher>(body));
  return body;
}

std::shared_ptr<BodySource> event_stream_source(EventChannel& channel, SharedText snapshot,
                                                std::shared_ptr<std::atomic<bool>> stopping) {
  auto body = open_event_stream(channel, std::move(stopping));
  body->set_snapshot(std::move(snapshot));
  return body;
}

}  // namespace server
