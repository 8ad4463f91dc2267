#pragma once

// What the worker tests share: a link to an event channel the test reads,
// and helpers to pick events out of what arrived.

#include <chrono>
#include <string>
#include <vector>

#include "events/ui_event.hpp"
#include "orchestrator/worker_link.hpp"
#include "support/sync.hpp"

namespace worker_test {

struct LinkedChannel {
  support::Sender<events::UiEvent> tx;
  support::Receiver<events::UiEvent> rx;
  orchestrator::worker::WorkerLink link;

  explicit LinkedChannel(std::size_t capacity = 256) : LinkedChannel(support::make_channel<events::UiEvent>(capacity)) {}

  /// Everything queued right now.
  std::vector<events::UiEvent> drain() const {
    std::vector<events::UiEvent> out;
    while (true) {
      auto got = rx.try_recv();
      if (got.status != support::RecvStatus::Received) return out;
      out.push_back(std::move(*got.value));
    }
  }

 private:
  explicit LinkedChannel(support::ChannelEnds<events::UiEvent> ends)
      : tx(ends.sender), rx(ends.receiver),
        link{"agent-1", ends.sender, orchestrator::make_shared_guarded<orchestrator::registry::AgentRegistry>()} {}
};

template <class T>
std::vector<T> only(const std::vector<events::UiEvent>& all) {
  std::vector<T> out;
  for (const auto& event : all) {
    if (const auto* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace worker_test
