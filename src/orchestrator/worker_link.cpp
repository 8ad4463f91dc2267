/*
 * Carries a worker's events to the front end, differing in what happens when the channel is full
 * or closed.
 */
#include "orchestrator/worker_link.hpp"

#include <cstdio>

namespace orchestrator::worker {

void WorkerLink::send(events::UiEvent event) const {
  if (!ui_tx.send(std::move(event))) std::fputs("[worker] TUI channel closed — event dropped\n", stderr);
}

void WorkerLink::send_while_running(const events::UiEvent& event) const {
  constexpr auto kRecheck = std::chrono::milliseconds(10);
  while (!cancel.is_cancelled()) {
    // Only a full channel is tried again; sent or closed both end the loop.
    if (ui_tx.try_send(event) != support::SendStatus::Full) return;
    cancel.wait_for(kRecheck);
  }
}

void WorkerLink::mark_tool_boundary() const {
  if (!follow_up) return;
  {
    std::lock_guard lock(follow_up->mu);
    follow_up->value.mark_tool_boundary();
  }
  if (sidebar) emit_sidebar_update_blocking(ui_tx, registry, follow_up, sidebar);
}

std::uint64_t epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, and casting -1 would yield 2^64 - 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace orchestrator::worker
