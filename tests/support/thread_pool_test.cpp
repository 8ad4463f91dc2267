#include "support/thread_pool.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
        if (all_in.wait_for(lock, 2s, [&] { return arrived == kWorkers; })) ++met;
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
  auto got = finished.recv_for(2s);
  EXPECT_EQ(got.status, RecvStatus::Received);
  EXPECT_TRUE(ran.load());
}

TEST(ThreadPool, ThrowingTaskClosesItsReceiverAndSparesTheWorker) {
  support::ThreadPool pool(1);
  auto failed = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.recv_for(2s).status, RecvStatus::Closed);
  auto after = pool.spawn([] { return 5; });
  EXPECT_EQ(after.recv(), 5);
}

TEST(ThreadPool, TaskSubmittedDuringShutdownIsRefused) {
  std::atomic<bool> refused{false};
  std::optional<support::OneShotReceiver<int>> late;
  {
    support::ThreadPool pool(1);
    pool.submit([&] {
      // Give the destructor time to start shutting down.
      std::this_thread::sleep_for(30ms);
      refused = !pool.submit([] {});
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
