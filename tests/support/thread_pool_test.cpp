#include "support/thread_pool.hpp"
#include "poll.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using support::RecvStatus;

TEST(ThreadPool, RunsAsManyTasksAtOnceAsWorkers) {
  constexpr std::size_t kWorkers = 4;
  std::mutex mu;
  std::condition_variable all_in;
  std::size_t arrived = 0;
  std::atomic<int> met{0};
  {
    support::ThreadPool pool(kWorkers);
    EXPECT_EQ(pool.size(), kWorkers);
    for (std::size_t i = 0; i < kWorkers; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(mu);
        ++arrived;
        all_in.notify_all();
        // Only reachable in time if every task is running at once.
        if (all_in.wait_for(lock, testing_support::kPollLimit, [&] { return arrived == kWorkers; })) ++met;
      }));
    }
  }
  EXPECT_EQ(met.load(), static_cast<int>(kWorkers));
}

TEST(ThreadPool, DestructionRunsQueuedTasksAndJoins) {
  std::atomic<int> done{0};
  {
    support::ThreadPool pool(2);
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(ThreadPool, SpawnHandsBackTheResult) {
  support::ThreadPool pool(2);
  auto answer = pool.spawn([] { return std::string("forty-two"); });
  std::atomic<bool> ran{false};
  auto finished = pool.spawn([&] { ran = true; });
  EXPECT_EQ(answer.recv(), "forty-two");
  auto got = finished.recv_for(60s);
  EXPECT_EQ(got.status, RecvStatus::Received);
  EXPECT_TRUE(ran.load());
}

TEST(ThreadPool, ThrowingTaskClosesItsReceiverAndSparesTheWorker) {
  support::ThreadPool pool(1);
  auto failed = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.recv_for(60s).status, RecvStatus::Closed);
  auto after = pool.spawn([] { return 5; });
  EXPECT_EQ(after.recv(), 5);
}

TEST(ThreadPool, TaskSubmittedDuringShutdownIsRefused) {
  std::atomic<bool> refused{false};
  std::optional<support::OneShotReceiver<int>> late;
  {
    support::ThreadPool pool(1);
    pool.submit([&] {
      // Until the destructor has started shutting down, a task is taken
      // (and run before the workers are joined); however long the
      // destructor takes to be reached, one submitted after it is refused.
      refused = testing_support::poll_until([&] { return !pool.submit([] {}); });
      late.emplace(pool.spawn([] { return 1; }));
    });
  }
  EXPECT_TRUE(refused.load());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->try_recv().status, RecvStatus::Closed);
}

TEST(ThreadPool, ZeroWorkersMeansOne) {
  support::ThreadPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.spawn([] { return 2; }).recv(), 2);
}

}  // namespace

// A system out of threads (here: out of address space for their stacks)
// must not end the process: the pool does its work with the threads it got,
// or on the caller's thread when it got none.
TEST(ThreadPool, NoThreadsToBeHadStillRunsEveryTask) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit none{0, 0};
    getrlimit(RLIMIT_AS, &none);
    // Little more than what is mapped now: a new thread's stack does not fit.
    std::size_t mapped = 0;
    if (FILE* status = std::fopen("/proc/self/statm", "r")) {
      unsigned long pages = 0;
      if (std::fscanf(status, "%lu", &pages) == 1) mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
      std::fclose(status);
    }
    rlimit tight{mapped + (4u << 20), none.rlim_max};
    if (mapped == 0 || setrlimit(RLIMIT_AS, &tight) != 0) _exit(3);
    std::atomic<int> ran{0};
    {
      // More threads than the stacks glibc keeps from earlier threads.
      support::ThreadPool pool(64);
      if (pool.size() == 64) _exit(4);  // the limit stopped nothing: nothing shown
      for (int i = 0; i < 10; ++i) pool.submit([&ran] { ++ran; });
    }
    _exit(ran == 10 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

namespace {

// Waits until `count` parties have arrived or `limit` has passed; whether
// they all did.
class Meeting {
 public:
  explicit Meeting(std::size_t count) : count_(count) {}
  bool arrive(std::chrono::milliseconds limit = testing_support::kPollLimit) {
    std::unique_lock lock(mu_);
    ++arrived_;
    all_in_.notify_all();
    return all_in_.wait_for(lock, limit, [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_in_;
  std::size_t count_;
  std::size_t arrived_ = 0;
};

TEST(RunParallel, TasksRunAtOnceOnFreeWorkersAndTheCaller) {
  // Three workers and the caller: four tasks can only all meet if each runs
  // at the same time as the others.
  support::ThreadPool pool(3);
  Meeting meeting(4);
  std::atomic<int> met{0};
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 4; ++i) tasks.emplace_back([&] { met += meeting.arrive() ? 1 : 0; });
  support::run_parallel(std::move(tasks), 4, pool);
  EXPECT_EQ(met.load(), 4);
}

TEST(RunParallel, NoMoreThanTheLimitRunAtOnce) {
  support::ThreadPool pool(8);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.emplace_back([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Each waits for company, so two do run at once, however the
      // machine schedules them; the last one has none to wait for.
      testing_support::poll_until([&] { return running.load() >= 2 || ran.load() + running.load() >= 12; });
      --running;
      ++ran;
    });
  }
  support::run_parallel(std::move(tasks), 3, pool);
  EXPECT_EQ(ran.load(), 12);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);
}

TEST(RunParallel, WithEveryWorkerBusyTheCallerRunsTheTasksItself) {
  support::ThreadPool pool(1);
  std::mutex gate;
  std::unique_lock held(gate);
  ASSERT_TRUE(pool.submit([&] { std::lock_guard wait_for_release(gate); }));
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(3);
  std::vector<std::function<void()>> tasks;
  for (std::size_t i = 0; i < ran_on.size(); ++i) {
    tasks.emplace_back([&ran_on, i] { ran_on[i] = std::this_thread::get_id(); });
  }
  support::run_parallel(std::move(tasks), 3, pool);
  for (const auto& id : ran_on) EXPECT_EQ(id, caller);
  held.unlock();
}

// A task of the pool that fans out on the same pool (a tool call whose tool
// runs a batch of its own) must not wait for workers its siblings hold.
TEST(RunParallel, NestedBatchesOnOneSmallPoolFinish) {
  support::ThreadPool pool(2);
  std::atomic<int> inner_ran{0};
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  // Both workers and the caller meet inside outer tasks before any inner
  // batch begins, so no worker is free for the inner ones.
  Meeting outer_running(3);
  std::thread outer_caller([&, finished] {
    std::vector<std::function<void()>> outer;
    for (int i = 0; i < 4; ++i) {
      outer.emplace_back([&] {
        outer_running.arrive();
        std::vector<std::function<void()>> inner;
        for (int j = 0; j < 4; ++j) {
          inner.emplace_back([&] {
            std::this_thread::sleep_for(1ms);
            ++inner_ran;
          });
        }
        support::run_parallel(std::move(inner), 4, pool);
      });
    }
    support::run_parallel(std::move(outer), 4, pool);
    finished->set_value();
  });
  const bool in_time = done.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "nested batches did not finish: deadlock";
  if (!in_time) outer_caller.detach();  // a deadlocked test cannot join it
  else outer_caller.join();
  EXPECT_EQ(inner_ran.load(), 16);
}

TEST(RunParallel, AThrowingTaskSparesTheOthers) {
  support::ThreadPool pool(2);
  std::atomic<int> ran{0};
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 5; ++i) tasks.emplace_back([&] { ++ran; });
  support::run_parallel(std::move(tasks), 3, pool);
  EXPECT_EQ(ran.load(), 5);
}

TEST(RunParallel, TheSharedPoolRunsBatchesInParallel) {
  Meeting meeting(4);
  std::atomic<int> met{0};
  std::vector<std::function<void()>> tasks;
  for (int i = 0; i < 4; ++i) tasks.emplace_back([&] { met += meeting.arrive() ? 1 : 0; });
  support::run_parallel(std::move(tasks), 4);
  EXPECT_EQ(met.load(), 4);
}

}  // namespace
