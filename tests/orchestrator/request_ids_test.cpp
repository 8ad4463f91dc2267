#include "orchestrator/request_ids.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orchestrator::worker {
namespace {

TEST(RequestIds, KeepTheirReadablePrefix) {
  EXPECT_EQ(permission_request_id("agent-1", "bash", 1700000000000).rfind("perm-agent-1-bash-1700000000000-", 0), 0u);
  EXPECT_EQ(ask_user_request_id("agent-1", 42).rfind("askuser-agent-1-42-", 0), 0u);
}

TEST(RequestIds, ParallelCallsInTheSameTickNeverCollide) {
  // Same agent, tool and clock reading from many threads at once: the ids
  // must still differ, or the second prompt would replace the first.
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) {
        mine.push_back(permission_request_id("agent-1", "bash", 5));
        mine.push_back(ask_user_request_id("agent-1", 5));
      }
      std::lock_guard lock(mu);
      ids.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach * 2));
}

}  // namespace
}  // namespace orchestrator::worker
