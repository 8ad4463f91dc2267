#include "support/sync.hpp"

namespace support {

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::cancel() const {
  {
    // Set under the lock so a waiter between its check and its sleep cannot
    // miss the wake-up.
    std::lock_guard lock(state_->mu);
    state_->cancelled.store(true);
  }
  state_->changed.notify_all();
}

bool CancelFlag::is_cancelled() const { return state_->cancelled.load(); }

bool CancelFlag::wait_for(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

std::uint64_t next_id() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace support
