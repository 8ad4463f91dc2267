#include "support/thread_pool.hpp"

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

}  // namespace support
