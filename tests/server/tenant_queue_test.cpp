// The turn workers shared between tenants: share, order and withdrawal.

#include "server/tenant_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sync.hpp"
#include "poll.hpp"
#include "task_log.hpp"

namespace {

using server::TenantQueue;
using namespace std::chrono_literals;

using testing_support::poll_until;

using Log = test_support::TaskLog;

std::function<void()> held(Log& log, std::string name, const support::CancelFlag& gate) {
  return test_support::held(log, std::move(name), gate, 10s);
}

TEST(TenantShare, AQuarterOfTheWorkersAndNeverNone) {
  const struct {
    std::size_t workers;
    std::size_t share;
  } cases[] = {{1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {32, 8}, {33, 8}};
  for (const auto& c : cases) EXPECT_EQ(server::tenant_share(c.workers), c.share) << c.workers << " workers";
}

TEST(TenantQueue, OneTenantHoldsAtMostItsShareAndAnotherStartsAtOnce) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(8, true);
  ASSERT_EQ(queue.share(), 2u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.submit("a", held(log, "a" + std::to_string(i), gate)));
  // Six workers are free, yet the tenant's other turns wait for its own:
  // a submit hands out workers before it returns, so the count is final.
  EXPECT_EQ(queue.running("a"), 2u);
  EXPECT_EQ(queue.queued("a"), 8u);
  ASSERT_TRUE(poll_until([&] { return log.size() == 2; }));

  // Another tenant's turn starts at once, and it alone: the first tenant's
  // queue stays where it was.
  ASSERT_TRUE(queue.submit("b", held(log, "b", gate)));
  EXPECT_TRUE(poll_until([&] { return log.size() == 3; }));
  EXPECT_EQ(log.entries().back(), "b");
  EXPECT_EQ(queue.running("a"), 2u);
  EXPECT_EQ(queue.queued("a"), 8u);
  gate.cancel();
  EXPECT_TRUE(poll_until([&] { return log.size() == 11; }));
}

TEST(TenantQueue, ASingleUsersServerLetsOneTenantUseEveryWorker) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(4, false);
  EXPECT_EQ(queue.share(), 4u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.submit("owner", held(log, std::to_string(i), gate)));
  EXPECT_TRUE(poll_until([&] { return log.size() == 4; }));
  EXPECT_EQ(queue.queued("owner"), 1u);
  gate.cancel();
}

TEST(TenantQueue, ATenantsTasksStartInTheOrderTheyCame) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(4, true);
  ASSERT_EQ(queue.share(), 1u);
  ASSERT_TRUE(queue.submit("a", held(log, "first", gate)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.submit("a", [&log, i] { log.add(std::to_string(i)); }));
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 6; }));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"first", "0", "1", "2", "3", "4"}));
}

TEST(TenantQueue, TenantsWithQueuedWorkTakeTurnsAtAFreeWorker) {
  // One worker, held while the queues fill: who comes first once it frees is
  // the rotation's choice, not the order of arrival.
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(1, true);
  ASSERT_TRUE(queue.submit("z", held(log, "z", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  for (const char* name : {"a1", "a2", "a3", "b1", "b2", "c1"}) {
    ASSERT_TRUE(queue.submit(std::string(1, name[0]), [&log, name] { log.add(name); }));
  }
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 7; }));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"z", "a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(TenantQueue, ANewcomerGoesBeforeClientsServedAlreadyThoughTheirQueuesDrainedBetweenCalls) {
  // Clients that each sent one call and were served, so their queues
  // drained and they left the rotation; then, while the one worker is
  // held, each sends another, and a client never served comes last of all.
  // It gets the worker first: they are remembered by when they were served,
  // not taken for newcomers as well.
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(1, true);
  constexpr int kClients = 8;
  for (int c = 0; c < kClients; ++c) {
    ASSERT_TRUE(queue.submit("c" + std::to_string(c), [&log, c] { log.add("c" + std::to_string(c)); }));
  }
  ASSERT_TRUE(poll_until([&] { return log.size() == kClients; }));
  ASSERT_TRUE(queue.submit("held", held(log, "held", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == kClients + 1; }));
  for (int c = 0; c < kClients; ++c) {
    const std::string name = "c" + std::to_string(c) + "'";
    ASSERT_TRUE(queue.submit("c" + std::to_string(c), [&log, name] { log.add(name); }));
  }
  ASSERT_TRUE(queue.submit("newcomer", [&log] { log.add("newcomer"); }));
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 2 * kClients + 2; }));
  const auto entries = log.entries();
  EXPECT_EQ(entries[kClients + 1], "newcomer") << ::testing::PrintToString(entries);
  // The rest by when they were served before.
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(entries[kClients + 2 + c], "c" + std::to_string(c) + "'");
}

TEST(TenantQueue, AWithdrawnTaskLeavesItsQueueAndLetsGoOfWhatItHeld) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(4, true);
  const auto running = queue.submit("a", held(log, "running", gate));
  ASSERT_TRUE(running);
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  auto resource = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = resource;
  const auto waiting = queue.submit("a", [&log, resource] { log.add("withdrawn"); });
  resource.reset();
  const auto later = queue.submit("a", [&log] { log.add("later"); });
  ASSERT_TRUE(waiting && later);
  EXPECT_EQ(queue.queued("a"), 2u);

  EXPECT_TRUE(queue.withdraw(*waiting));
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(queue.queued("a"), 1u);
  EXPECT_FALSE(queue.withdraw(*waiting));
  EXPECT_FALSE(queue.withdraw(*running));

  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"running", "later"}));
  EXPECT_FALSE(queue.withdraw(*later));
}

TEST(TenantQueue, AWithdrawnTenantsLastTaskLeavesNoTurnInTheRotation) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(1, true);
  ASSERT_TRUE(queue.submit("z", held(log, "z", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  const auto gone = queue.submit("a", [&log] { log.add("a"); });
  ASSERT_TRUE(queue.submit("b", [&log] { log.add("b"); }));
  ASSERT_TRUE(gone && queue.withdraw(*gone));
  ASSERT_TRUE(queue.submit("a", [&log] { log.add("a again"); }));
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 3; }));
  // "a" lost its place with its only task: its new one comes after "b".
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"z", "b", "a again"}));
}

TEST(TenantQueue, ATaskCancelledBeforeItStartsNeverRuns) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(4, true);
  ASSERT_TRUE(queue.submit("a", held(log, "running", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  support::CancelFlag cancel;
  ASSERT_TRUE(queue.submit("a", [&log] { log.add("cancelled"); }, cancel));
  ASSERT_TRUE(queue.submit("a", [&log] { log.add("after"); }));
  cancel.cancel();
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return queue.running("a") + queue.queued("a") == 0; }));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"running", "after"}));
}

TEST(TenantQueue, ATenantsWaitingTasksAreBoundedAndRunningOnesDontCount) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(4, true, /*max_waiting=*/2);
  ASSERT_EQ(queue.share(), 1u);
  ASSERT_TRUE(queue.submit("a", held(log, "running", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  const auto first = queue.submit("a", [&log] { log.add("first"); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(queue.submit("a", [&log] { log.add("second"); }));
  EXPECT_FALSE(queue.has_room("a"));

  // The third waiting task is refused and dropped; another tenant is not.
  auto resource = std::make_shared<int>(7);
  const std::weak_ptr<int> watched = resource;
  const auto refused = queue.submit("a", [&log, resource] { log.add("refused"); });
  resource.reset();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), server::QueueRefusal::kFull);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(queue.queued("a"), 2u);
  EXPECT_TRUE(queue.has_room("b"));
  ASSERT_TRUE(queue.submit("b", [&log] { log.add("b"); }));

  // A withdrawn task makes room again.
  ASSERT_TRUE(queue.withdraw(*first));
  EXPECT_TRUE(queue.has_room("a"));
  ASSERT_TRUE(queue.submit("a", [&log] { log.add("third"); }));
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 4; }));
  const auto entries = log.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "refused"), 0);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "first"), 0);
}

// A place taken ahead of its task counts against the bound at once, so a
// request refused is refused before it stores anything; a place that goes
// unfilled gives its room back, one filled is never refused.
TEST(TenantQueue, APlaceTakenAheadCountsAsWaitingUntilFilledOrGone) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(4, true, /*max_waiting=*/2);
  ASSERT_TRUE(queue.submit("a", held(log, "running", gate)));
  ASSERT_TRUE(poll_until([&] { return log.size() == 1; }));
  auto first = queue.reserve("a");
  auto second = queue.reserve("a");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(queue.has_room("a"));
  const auto third = queue.reserve("a");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), server::QueueRefusal::kFull);
  EXPECT_FALSE(queue.submit("a", [&log] { log.add("refused"); }));
  EXPECT_TRUE(queue.reserve("b"));

  second->release();
  second->release();  // once only
  {
    auto again = queue.reserve("a");
    ASSERT_TRUE(again);
    EXPECT_FALSE(queue.has_room("a"));
  }  // dropped unfilled
  EXPECT_TRUE(queue.has_room("a"));
  queue.submit(std::move(*first), [&log] { log.add("filled"); });
  EXPECT_EQ(queue.queued("a"), 1u);
  gate.cancel();
  ASSERT_TRUE(poll_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log.entries().back(), "filled");
}

// Requests arriving together take their places before any has started: the
// ones a free worker of the tenant's share will start at once are not waiting,
// so the burst is admitted as if they had arrived one by one.
TEST(TenantQueue, PlacesABurstTakesAheadOfAFreeWorkerAreNotCountedAsWaiting) {
  TenantQueue queue(4, true, /*max_waiting=*/2);  // a share of one worker
  auto running = queue.reserve("a");
  auto waiting1 = queue.reserve("a");
  auto waiting2 = queue.reserve("a");
  ASSERT_TRUE(running && waiting1 && waiting2);
  const auto past = queue.reserve("a");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), server::QueueRefusal::kFull);
  EXPECT_FALSE(queue.has_room("a"));
}

TEST(TenantQueue, APlaceTakenBeforeShutdownIsStillRun) {
  std::atomic<int> ran{0};
  std::optional<TenantQueue::Place> place;
  std::thread filler;
  {
    TenantQueue queue(1, true);
    auto reserved = queue.reserve("a");
    ASSERT_TRUE(reserved);
    place.emplace(std::move(*reserved));
    // The queue waits for its places while it is destroyed: the place is
    // filled from another thread, before or during that wait, and its task
    // runs either way.
    filler = std::thread([&] { queue.submit(std::move(*place), [&ran] { ++ran; }); });
  }
  filler.join();
  EXPECT_EQ(ran.load(), 1);
}

// The tenants of a group (a name prefix) together hold at most its workers:
// with the group at its part, another tenant's task still starts at once.
TEST(TenantQueue, AGroupOfTenantsHoldsAtMostItsPartOfTheWorkers) {
  Log log;
  support::CancelFlag gate;
  TenantQueue queue(8, true, 8, TenantQueue::GroupShare{"address ", 4});
  ASSERT_EQ(queue.share(), 2u);
  for (int client = 0; client < 4; ++client) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(queue.submit("address " + std::to_string(client), held(log, "address", gate)));
    }
  }
  ASSERT_TRUE(poll_until([&] { return log.size() == 4; }));
  ASSERT_TRUE(queue.submit("tenant t", held(log, "tenant", gate)));
  // Submitting hands out workers before it returns: the counts are final.
  EXPECT_EQ(queue.running("tenant t"), 1u);
  std::size_t keyless = 0;
  for (int client = 0; client < 4; ++client) keyless += queue.running("address " + std::to_string(client));
  EXPECT_EQ(keyless, 4u);
  gate.cancel();
  EXPECT_TRUE(poll_until([&] { return log.size() == 9; }));
}

TEST(TenantQueue, ATaskThatThrowsGivesItsWorkerBack) {
  Log log;
  TenantQueue queue(1, true);
  ASSERT_TRUE(queue.submit("a", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(queue.submit("a", [&log] { log.add("next"); }));
  EXPECT_TRUE(poll_until([&] { return log.size() == 1; }));
}

TEST(TenantQueue, DestroyingItRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  {
    TenantQueue queue(1, true);
    ASSERT_TRUE(queue.submit("a", [&ran] {
      std::this_thread::sleep_for(50ms);
      ++ran;
    }));
    for (const char* tenant : {"a", "b", "a"}) ASSERT_TRUE(queue.submit(tenant, [&ran] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
