#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <tl/expected.hpp>

#include "server/limits.hpp"
#include "support/sync.hpp"

namespace support {
class ThreadPool;
}

// The turn workers shared between tenants. A hosted server serves strangers:
// one of them posting dozens of slow turns must not keep everyone else's
// turns waiting. Each tenant's work waits in its own queue, first come first
// served, and of the queues with work waiting the one whose tenant was
// served longest ago gets the next free worker (one never served first).
namespace server {

/// One tenant's running work takes at most this fraction (1/N) of the turn
/// workers when the server is shared, and never less than one worker.
inline constexpr std::size_t kTenantShareDivisor = 4;

/// The most workers one tenant may hold out of `workers`.
std::size_t tenant_share(std::size_t workers);

/// Why `TenantQueue::submit` took no task.
enum class QueueRefusal {
  kStopping,  // the queue is shutting down
  kFull,      // the tenant already has its most tasks waiting
};

/// Tenants whose names begin with `prefix` hold at most `workers` of a
/// queue's workers together; an empty prefix names no group.
struct TenantGroupShare {
  std::string prefix;
  std::size_t workers = 0;
};

class TenantQueue {
 public:
  using GroupShare = TenantGroupShare;

  /// Runs work on `workers` threads (as many as the system gives). With
  /// `share_between_tenants` one tenant holds at most `tenant_share` of them
  /// at once; without it (a single user's server) a tenant may use them all.
  /// A tenant has at most `max_waiting` tasks waiting for a worker.
  TenantQueue(std::size_t workers, bool share_between_tenants,
              std::size_t max_waiting = kQueuedRequestsPerTenant, GroupShare group = {});
  /// Runs what is still queued as workers free up, then joins them.
  ~TenantQueue();
  TenantQueue(const TenantQueue&) = delete;
  TenantQueue& operator=(const TenantQueue&) = delete;

  /// Queues `task` behind the tenant's earlier work and gives the ticket
  /// that `withdraw` takes; refused, dropping the task, once shutting down
  /// or while the tenant has `max_waiting` tasks waiting already. A task
  /// whose `cancel` is set before a worker takes it is dropped unrun.
  tl::expected<std::uint64_t, QueueRefusal> submit(std::string tenant, std::function<void()> task,
                                                   support::CancelFlag cancel = support::CancelFlag());

  /// A place in `tenant`'s queue taken ahead of its task, so that a request
  /// is refused before it stores anything rather than after. It counts as
  /// a waiting task until `submit` fills it or it goes.
  class Place {
   public:
    Place() = default;
    Place(TenantQueue* queue, std::string tenant) : queue_(queue), tenant_(std::move(tenant)) {}
    ~Place() { release(); }
    Place(Place&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)), tenant_(std::move(other.tenant_)) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    void release();

   private:
    friend class TenantQueue;
    TenantQueue* queue_ = nullptr;
    std::string tenant_;
  };

  /// A place for one more task of `tenant`; refused as `submit` refuses.
  /// The queue waits for its places to go before it is destroyed.
  tl::expected<Place, QueueRefusal> reserve(std::string tenant);
  /// Queues `task` in the place taken for it; never refused, also while
  /// shutting down (the task then runs before the queue is gone).
  std::uint64_t submit(Place place, std::function<void()> task, support::CancelFlag cancel = support::CancelFlag());

  /// Takes a task that has not started out of its queue, dropping it; false
  /// when it has started (or ended, or was dropped) already.
  bool withdraw(std::uint64_t ticket);

  std::size_t workers() const { return workers_; }
  /// The most workers one tenant holds at once.
  std::size_t share() const { return share_; }
  /// Tasks of `tenant` waiting for a worker, and running.
  std::size_t queued(const std::string& tenant) const;
  std::size_t running(const std::string& tenant) const;
  /// False while `tenant` has its most tasks waiting.
  bool has_room(const std::string& tenant) const;

 private:
  struct Item {
    std::uint64_t ticket = 0;
    std::function<void()> task;
    support::CancelFlag cancel;
  };
  struct Tenant {
    std::deque<Item> queue;
    std::size_t running = 0;
    std::size_t reserved = 0;  // places taken whose task has not come yet
    bool in_group = false;
    std::uint64_t served = 0;  // when it last got a worker, in handouts; 0: never
    bool idle() const { return queue.empty() && running == 0 && reserved == 0; }
  };

  /// How many tenants gone idle are remembered by when they were last
  /// served: a client that lets its queue drain between calls comes back
  /// as the one served when it was, not as a newcomer.
  static constexpr std::size_t kRememberedTenants = 16 * 1024;

  // Called with `dispatching_` counted for it, which it gives back last.
  void dispatch();
  void finished(const std::string& tenant);
  bool drained_locked() const;
  void unreserve(const std::string& tenant);
  bool full_locked(const Tenant& t) const;
  Tenant& tenant_locked(const std::string& name);
  void erase_locked(std::map<std::string, Tenant>::iterator tenant);
  std::uint64_t enqueue_locked(const std::string& tenant, std::function<void()> task, support::CancelFlag cancel);

  std::unique_ptr<support::ThreadPool> pool_;
  std::size_t workers_ = 1;
  std::size_t share_ = 1;
  std::size_t max_waiting_ = kQueuedRequestsPerTenant;
  GroupShare group_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, Tenant> tenants_;
  // Tenants with queued work, in the order they came (or were last served):
  // the order among those served equally long ago.
  std::deque<std::string> rotation_;
  // Tenants gone idle, by when they were last served, and that by name.
  std::map<std::uint64_t, std::string> gone_by_served_;
  std::unordered_map<std::string, std::uint64_t> gone_;
  std::uint64_t handouts_ = 0;
  std::size_t running_ = 0;
  std::size_t group_running_ = 0;
  std::size_t waiting_ = 0;
  std::size_t reserved_ = 0;
  // Calls of `dispatch` under way: each still touches the queue.
  std::size_t dispatching_ = 0;
  std::uint64_t next_ticket_ = 1;
  bool stopping_ = false;
};

}  // namespace server
