#include "server/tenant_queue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "support/thread_pool.hpp"

namespace server {

std::size_t tenant_share(std::size_t workers) { return std::max<std::size_t>(1, workers / kTenantShareDivisor); }

TenantQueue::TenantQueue(std::size_t workers, bool share_between_tenants, std::size_t max_waiting, GroupShare group)
    : pool_(std::make_unique<support::ThreadPool>(workers)), max_waiting_(max_waiting), group_(std::move(group)) {
  // The pool may have got fewer threads than asked for (or none, and then
  // runs each task itself): the limits follow what it has.
  workers_ = std::max<std::size_t>(1, pool_->size());
  share_ = share_between_tenants ? tenant_share(workers_) : workers_;
  if (!group_.prefix.empty()) group_.workers = std::clamp<std::size_t>(group_.workers, 1, workers_);
}

TenantQueue::~TenantQueue() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    idle_.wait(lock, [&] { return drained_locked(); });
  }
  pool_.reset();
}

TenantQueue::Tenant& TenantQueue::tenant_locked(const std::string& name) {
  auto [it, made] = tenants_.try_emplace(name);
  if (made) {
    it->second.in_group = !group_.prefix.empty() && name.rfind(group_.prefix, 0) == 0;
    if (auto gone = gone_.find(name); gone != gone_.end()) {
      it->second.served = gone->second;
      gone_by_served_.erase(gone->second);
      gone_.erase(gone);
    }
  }
  return it->second;
}

// Forgets an idle tenant, remembering when it was last served (the oldest
// memories go first when there are too many).
void TenantQueue::erase_locked(std::map<std::string, Tenant>::iterator tenant) {
  if (const std::uint64_t served = tenant->second.served; served != 0) {
    gone_.emplace(tenant->first, served);
    gone_by_served_.emplace(served, tenant->first);
    if (gone_.size() > kRememberedTenants) {
      gone_.erase(gone_by_served_.begin()->second);
      gone_by_served_.erase(gone_by_served_.begin());
    }
  }
  tenants_.erase(tenant);
}

std::uint64_t TenantQueue::enqueue_locked(const std::string& tenant, std::function<void()> task,
                                          support::CancelFlag cancel) {
  const std::uint64_t ticket = next_ticket_++;
  Tenant& owner = tenant_locked(tenant);
  if (owner.queue.empty()) rotation_.push_back(tenant);
  owner.queue.push_back(Item{ticket, std::move(task), std::move(cancel)});
  ++waiting_;
  return ticket;
}

tl::expected<std::uint64_t, QueueRefusal> TenantQueue::submit(std::string tenant, std::function<void()> task,
                                                              support::CancelFlag cancel) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return tl::make_unexpected(QueueRefusal::kStopping);
    auto found = tenants_.find(tenant);
    if (found != tenants_.end() && full_locked(found->second)) {
      return tl::make_unexpected(QueueRefusal::kFull);
    }
    ticket = enqueue_locked(tenant, std::move(task), std::move(cancel));
    ++dispatching_;
  }
  dispatch();
  return ticket;
}

// Whether one more request of `t` would find its queue full. Places taken
// ahead count as waiting, except those a free worker of the tenant's share
// would start at once: a burst arriving together must not be refused as if
// its first requests were not about to run.
bool TenantQueue::full_locked(const Tenant& t) const {
  const std::size_t pending = t.queue.size() + t.reserved;
  const std::size_t free_workers = workers_ > running_ ? workers_ - running_ : 0;
  const std::size_t startable = t.running < share_ ? std::min(share_ - t.running, free_workers) : 0;
  const std::size_t waiting = pending > startable ? pending - startable : 0;
  return waiting >= max_waiting_;
}

tl::expected<TenantQueue::Place, QueueRefusal> TenantQueue::reserve(std::string tenant) {
  std::lock_guard lock(mu_);
  if (stopping_) return tl::make_unexpected(QueueRefusal::kStopping);
  Tenant& owner = tenant_locked(tenant);
  if (full_locked(owner)) {
    if (owner.idle()) erase_locked(tenants_.find(tenant));
    return tl::make_unexpected(QueueRefusal::kFull);
  }
  ++owner.reserved;
  ++reserved_;
  return Place(this, std::move(tenant));
}

std::uint64_t TenantQueue::submit(Place place, std::function<void()> task, support::CancelFlag cancel) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    Tenant& owner = tenant_locked(place.tenant_);
    --owner.reserved;
    --reserved_;
    ticket = enqueue_locked(place.tenant_, std::move(task), std::move(cancel));
    place.queue_ = nullptr;
    ++dispatching_;
  }
  dispatch();
  return ticket;
}

void TenantQueue::Place::release() {
  if (auto* queue = std::exchange(queue_, nullptr)) queue->unreserve(tenant_);
}

void TenantQueue::unreserve(const std::string& tenant) {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  if (it != tenants_.end()) {
    --it->second.reserved;
    if (it->second.idle()) erase_locked(it);
  }
  --reserved_;
  if (drained_locked()) idle_.notify_all();
}

bool TenantQueue::withdraw(std::uint64_t ticket) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = tenants_.begin(); it != tenants_.end(); ++it) {
      auto& queue = it->second.queue;
      auto found = std::find_if(queue.begin(), queue.end(), [&](const Item& item) { return item.ticket == ticket; });
      if (found == queue.end()) continue;
      dropped = std::move(found->task);
      queue.erase(found);
      --waiting_;
      if (queue.empty()) {
        rotation_.erase(std::find(rotation_.begin(), rotation_.end(), it->first));
        if (it->second.idle()) erase_locked(it);
      }
      if (drained_locked()) idle_.notify_all();
      break;
    }
  }
  // Destroyed outside the lock: what the task holds may take its time to let
  // go, or call back in here.
  return static_cast<bool>(dropped);
}

std::size_t TenantQueue::queued(const std::string& tenant) const {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second.queue.size();
}

std::size_t TenantQueue::running(const std::string& tenant) const {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() ? 0 : it->second.running;
}

bool TenantQueue::has_room(const std::string& tenant) const {
  std::lock_guard lock(mu_);
  auto it = tenants_.find(tenant);
  return it == tenants_.end() || !full_locked(it->second);
}

// Nothing queued, running, reserved or being handed out: the queue may go.
bool TenantQueue::drained_locked() const {
  return waiting_ == 0 && running_ == 0 && reserved_ == 0 && dispatching_ == 0;
}

// Hands free workers to the queued work: of the tenants in the rotation
// that hold fewer than their share, the one served longest ago (one never
// served first; among equals the first in the rotation) gets the next
// worker and goes to the back of the rotation. A tenant at its share keeps
// its place, so it is first again as soon as one of its own tasks ends.
void TenantQueue::dispatch() {
  for (;;) {
    std::vector<std::function<void()>> cancelled;
    std::function<void()> task;
    std::string owner;
    {
      std::lock_guard lock(mu_);
      while (!task && running_ < workers_) {
        // A tenant of the group waits while the group holds its workers.
        const bool group_full = !group_.prefix.empty() && group_running_ >= group_.workers;
        auto next = rotation_.end();
        std::uint64_t next_served = 0;
        for (auto it = rotation_.begin(); it != rotation_.end(); ++it) {
          const Tenant& t = tenants_.at(*it);
          if (t.running >= share_ || (t.in_group && group_full)) continue;
          if (next == rotation_.end() || t.served < next_served) {
            next = it;
            next_served = t.served;
            if (next_served == 0) break;
          }
        }
        if (next == rotation_.end()) break;
        owner = std::move(*next);
        rotation_.erase(next);
        Tenant& tenant = tenants_.at(owner);
        Item item = std::move(tenant.queue.front());
        tenant.queue.pop_front();
        --waiting_;
        if (!tenant.queue.empty()) rotation_.push_back(owner);
        if (item.cancel.is_cancelled()) {
          cancelled.push_back(std::move(item.task));
          if (tenant.idle()) erase_locked(tenants_.find(owner));
          continue;
        }
        tenant.served = ++handouts_;
        ++tenant.running;
        ++running_;
        if (tenant.in_group) ++group_running_;
        task = std::move(item.task);
      }
    }
    cancelled.clear();
    if (!task) {
      // The last touch of this queue: its destructor waits for it.
      std::lock_guard lock(mu_);
      --dispatching_;
      if (drained_locked()) idle_.notify_all();
      return;
    }
    const bool submitted = pool_->submit([this, owner, task = std::move(task)]() mutable {
      // The slot is given back after the task and what it holds are gone,
      // even when the task throws.
      struct Release {
        TenantQueue* queue;
        const std::string& tenant;
        ~Release() { queue->finished(tenant); }
      } release{this, owner};
      auto run = std::move(task);
      run();
    });
    if (!submitted) finished(owner);
  }
}

void TenantQueue::finished(const std::string& tenant) {
  {
    std::lock_guard lock(mu_);
    --running_;
    auto it = tenants_.find(tenant);
    if (it != tenants_.end()) {
      --it->second.running;
      if (it->second.in_group) --group_running_;
      if (it->second.idle()) erase_locked(it);
    }
    ++dispatching_;
  }
  dispatch();
}

}  // namespace server
