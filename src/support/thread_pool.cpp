#include "support/thread_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace support {

ThreadPool::ThreadPool(std::size_t workers) {
  const std::size_t count = workers == 0 ? 1 : workers;
  workers_.reserve(count);
  // When the system has no more threads to give, the pool works with the
  // ones it got; with none at all, tasks run on the caller's thread.
  for (std::size_t i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([this] { run_worker(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool ThreadPool::submit(std::function<void()> task) {
  if (workers_.empty()) {
    run_guarded(task);
    return true;
  }
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::run_worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    run_guarded(task);
  }
}

// An escaping exception would end the whole process from a worker thread;
// report it and keep serving.
void ThreadPool::run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[pool] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[pool] task failed: unknown exception\n");
  }
}

namespace {

// Workers of the shared pool. The work it carries mostly waits (tools run
// commands, skills wait for a model), so more workers than cores is right;
// the bound keeps a burst of batches from starting a crowd of threads.
constexpr std::size_t kSharedWorkers = 16;

// The tasks of one run_parallel call, taken in order by whoever is free.
// Helpers queued on the pool may start after the caller has returned; they
// then find nothing left to take and touch nothing but this.
struct Batch {
  explicit Batch(std::vector<std::function<void()>> t) : tasks(std::move(t)), total(tasks.size()) {}
  std::mutex mu;
  std::condition_variable all_done;
  std::vector<std::function<void()>> tasks;
  const std::size_t total;
  std::size_t next = 0;
  std::size_t finished = 0;
};

// Runs the next task nobody has taken; false when none is left.
bool run_next(Batch& batch) {
  std::function<void()>* task = nullptr;
  {
    std::lock_guard lock(batch.mu);
    if (batch.next >= batch.total) return false;
    task = &batch.tasks[batch.next++];
  }
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[pool] task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[pool] task failed: unknown exception\n");
  }
  std::lock_guard lock(batch.mu);
  if (++batch.finished == batch.total) batch.all_done.notify_all();
  return true;
}

}  // namespace

ThreadPool& shared_pool() {
  static ThreadPool pool(kSharedWorkers);
  return pool;
}

void run_parallel(std::vector<std::function<void()>> tasks, std::size_t max_parallel, ThreadPool& pool) {
  if (tasks.empty()) return;
  auto batch = std::make_shared<Batch>(std::move(tasks));
  const std::size_t helpers = std::min(batch->total, std::max<std::size_t>(max_parallel, 1)) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    // A pool that is shutting down takes no helper; the caller then runs
    // the rest itself.
    if (!pool.submit([batch] { while (run_next(*batch)) {} })) break;
  }
  while (run_next(*batch)) {
  }
  std::unique_lock lock(batch->mu);
  batch->all_done.wait(lock, [&] { return batch->finished == batch->total; });
  // What the tasks hold goes now, on the caller's thread, not with the last
  // helper to let go of the batch.
  auto done = std::move(batch->tasks);
  lock.unlock();
}

}  // namespace support
