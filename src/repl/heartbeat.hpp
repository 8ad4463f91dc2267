#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "support/sync.hpp"

// The heartbeat of the internal prompt's progress display: while a long
// prompt runs without news, a line every few seconds shows it is alive.
namespace tarvik {

struct HeartbeatStop {};

inline constexpr std::chrono::milliseconds kHeartbeatPeriod{3000};

/// Waits up to `period` for a stop message; on each time-out calls `emit`
/// (which writes one progress line) and waits again. Returns on a message or
/// when every sending end is gone.
void run_heartbeat(const support::Receiver<HeartbeatStop>& stop, const std::function<void()>& emit,
                   std::chrono::milliseconds period = kHeartbeatPeriod);

/// Runs `run_heartbeat` on a thread of its own; stopping, or dropping the
/// object, sends the stop message and joins the thread.
class HeartbeatThread {
 public:
  explicit HeartbeatThread(std::function<void()> emit, std::chrono::milliseconds period = kHeartbeatPeriod);
  HeartbeatThread(const HeartbeatThread&) = delete;
  HeartbeatThread& operator=(const HeartbeatThread&) = delete;
  ~HeartbeatThread();

  /// Sends the stop message and waits for the thread; harmless twice.
  void stop();

 private:
  std::optional<support::Sender<HeartbeatStop>> stop_;
  std::thread thread_;
};

}  // namespace tarvik
