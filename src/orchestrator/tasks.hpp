#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/sync.hpp"

// The threads the orchestrator starts for agent runs, slash commands and
// command chains. Every one is owned here and joined at shutdown, so none
// outlives the handles it uses.
namespace orchestrator {

class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  /// Shuts down: see shutdown().
  ~TaskSet();

  /// Runs `body` on a thread of its own. `cancel` is set at shutdown. An
  /// exception that escapes `body` is reported on stderr. Returns false,
  /// starting nothing, once shutdown has begun.
  bool spawn(support::CancelFlag cancel, std::function<void()> body);

  /// Sets `cancel` at shutdown too; for work joined by another task.
  void watch(support::CancelFlag cancel);

  /// Set once shutdown has begun; waits that are not tied to one agent
  /// watch it.
  const support::CancelFlag& stopping() const { return stopping_; }

  /// Refuses new tasks, sets every cancel flag, and joins every thread.
  /// Idempotent; must not be called from one of the set's own threads.
  void shutdown();

  /// Joins every thread without cancelling it, including threads that
  /// those start meanwhile; returns once none is left. Must not be called
  /// from one of the set's own threads.
  void wait_all();

  /// Threads started and not yet joined.
  std::size_t live() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    support::CancelFlag cancel;
  };

  void reap_locked();

  mutable std::mutex mu_;
  std::list<Task> tasks_;
  std::vector<support::CancelFlag> watched_;
  support::CancelFlag stopping_;
  bool closed_ = false;
};

}  // namespace orchestrator
