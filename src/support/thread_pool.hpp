#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/sync.hpp"

namespace support {

/// What spawn hands back for a callable returning R: R itself, or
/// std::monostate for void so completion can still be awaited.
template <class F>
using SpawnResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                       std::invoke_result_t<F&>>;

/// Fixed set of worker threads for blocking work. Destruction runs every
/// task already queued, then joins the workers.
class ThreadPool {
 public:
  /// Starts `workers` threads (0 is taken as 1), or as many as the system
  /// gives; a pool that got none runs each task in `submit` itself.
  explicit ThreadPool(std::size_t workers);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  /// Queues a task. Returns false, dropping it, once the pool is shutting
  /// down. A task that throws is reported on stderr and the worker goes on.
  bool submit(std::function<void()> task);

  /// Runs `f` on a worker; the receiver gets its result. The receiver sees
  /// Closed when `f` throws or the pool was shutting down.
  template <class F>
  OneShotReceiver<SpawnResult<F>> spawn(F f) {
    using R = SpawnResult<F>;
    auto [sender, receiver] = make_oneshot<R>();
    // std::function needs a copyable callable; the sender is move-only.
    auto job = std::make_shared<std::pair<F, OneShotSender<R>>>(std::move(f), std::move(sender));
    submit([job] {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        job->first();
        job->second.send(std::monostate{});
      } else {
        job->second.send(job->first());
      }
    });
    return std::move(receiver);
  }

  /// Number of worker threads.
  std::size_t size() const { return workers_.size(); }

 private:
  void run_worker();
  static void run_guarded(const std::function<void()>& task);

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

/// The process's pool for work a call fans out and waits for (the calls of a
/// tool batch, the skills of a run), so that no call starts threads of its
/// own. Started on first use; it has a fixed number of workers.
ThreadPool& shared_pool();

/// Runs every task and returns once all have run, at most `max_parallel` at
/// once (0 is taken as 1): on free workers of `pool` and on the caller's
/// thread, which takes the next task nobody has started rather than wait for
/// a worker. A caller that is itself a task of `pool` (a tool call running a
/// batch of its own) so never waits for a worker that may never come free;
/// with every worker busy the tasks run one after another on the caller. A
/// task that throws is reported on stderr, as the pool does, and the others
/// still run.
void run_parallel(std::vector<std::function<void()>> tasks, std::size_t max_parallel,
                  ThreadPool& pool = shared_pool());

}  // namespace support
