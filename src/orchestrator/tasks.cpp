/*
 * Owns the threads of background work and the flags that cancel them. Each body runs on its own
 * thread and marks itself done, and a later spawn joins it. Shutdown closes the set for good,
 * cancels everything, then joins; waiting joins without cancelling or closing.
 */
#include "orchestrator/tasks.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

namespace orchestrator {

TaskSet::~TaskSet() { shutdown(); }

bool TaskSet::spawn(support::CancelFlag cancel, std::function<void()> body) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    // An exception leaving a thread's function would terminate the whole process.
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[orchestrator] task failed: %s\n", e.what());
    } catch (...) {
      std::fputs("[orchestrator] task failed\n", stderr);
    }
    done->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done), std::move(cancel)});
  return true;
}

void TaskSet::watch(support::CancelFlag cancel) {
  std::lock_guard lock(mu_);
  // A flag that arrives after shutdown is cancelled at once, since nothing would cancel it later.
  if (closed_) {
    cancel.cancel();
    return;
  }
  std::erase_if(watched_, [](const support::CancelFlag& flag) { return flag.is_cancelled(); });
  watched_.push_back(std::move(cancel));
}

void TaskSet::shutdown() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    stopping_.cancel();
    for (const auto& flag : watched_) flag.cancel();
    watched_.clear();
    for (const auto& task : tasks_) task.cancel.cancel();
    // Taken out under the lock but joined after it is released: a body that calls back into this
    // set needs the mutex to finish.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void TaskSet::wait_all() {
  // Loops because a body being joined may have spawned further tasks.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
      if (task.thread.joinable()) task.thread.join();
    }
  }
}

std::size_t TaskSet::live() const {
  std::lock_guard lock(mu_);
  // Includes finished threads that have not been reaped yet.
  return tasks_.size();
}

// Finished threads are joined as new ones start, so a long session does not
// pile up handles of threads that have ended.
void TaskSet::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace orchestrator
