#include "store/writer_turns.hpp"

namespace server_store {

void WriterTurns::granted_locked(const std::string& tenant) {
  busy_ = true;
  holder_ = tenant;
  holder_served_ = ++served_;
  if (grant_hook_) grant_hook_(tenant);
}

WriterTurns::Turn WriterTurns::take(std::string_view tenant) {
  std::unique_lock lock(mu_);
  if (!busy_) {
    granted_locked(std::string(tenant));
    return Turn(this);
  }
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) {
    it = tenants_.emplace(std::string(tenant), Tenant{}).first;
    it->second.first_arrival = ++arrivals_;
    // The tenant holding the writer now has been served now, whether it
    // had writes waiting or not: another tenant's waiting write goes first.
    if (holder_ == tenant) it->second.last_served = holder_served_;
  }
  Waiter waiter;
  it->second.waiting.push_back(&waiter);
  ++waiting_;
  waiter.ready.wait(lock, [&] { return waiter.granted; });
  return Turn(this);
}

void WriterTurns::give_back() {
  std::lock_guard lock(mu_);
  auto next = tenants_.end();
  for (auto it = tenants_.begin(); it != tenants_.end(); ++it) {
    if (next == tenants_.end() || it->second.last_served < next->second.last_served ||
        (it->second.last_served == next->second.last_served &&
         it->second.first_arrival < next->second.first_arrival)) {
      next = it;
    }
  }
  if (next == tenants_.end()) {
    busy_ = false;
    holder_.clear();
    return;
  }
  Waiter* waiter = next->second.waiting.front();
  next->second.waiting.pop_front();
  --waiting_;
  granted_locked(next->first);
  next->second.last_served = holder_served_;
  if (next->second.waiting.empty()) tenants_.erase(next);
  // Under the lock: the waiter can't return (and its wait end) before.
  waiter->granted = true;
  waiter->ready.notify_one();
}

std::size_t WriterTurns::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void WriterTurns::on_grant(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  grant_hook_ = std::move(hook);
}

}  // namespace server_store
