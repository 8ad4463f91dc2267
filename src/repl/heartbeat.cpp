/*
 * Calls a callback periodically on its own thread until stopped. The wait for a stop message
 * doubles as the timer, so stopping cuts the pause short.
 */
#include "repl/heartbeat.hpp"

#include <utility>

namespace tarvik {

void run_heartbeat(const support::Receiver<HeartbeatStop>& stop, const std::function<void()>& emit,
                   std::chrono::milliseconds period) {
  for (;;) {
    auto received = stop.recv_for(period);
    if (received.status != support::RecvStatus::TimedOut) return;
    emit();
  }
}

HeartbeatThread::HeartbeatThread(std::function<void()> emit, std::chrono::milliseconds period) {
  auto ends = support::make_channel<HeartbeatStop>(1);
  stop_.emplace(std::move(ends.sender));
  thread_ = std::thread([receiver = std::move(ends.receiver), emit = std::move(emit), period] {
    run_heartbeat(receiver, emit, period);
  });
}

HeartbeatThread::~HeartbeatThread() { stop(); }

void HeartbeatThread::stop() {
  // An empty stop_ marks an earlier stop. Joining waits for a running emit, so none runs after
  // this returns.
  if (stop_) {
    stop_->try_send(HeartbeatStop{});
    stop_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarvik
