/*
 * Exercises the primitives threads use to hand over values and signals: a bounded channel, its
 * counted sender and receiver ends, a one-value channel, a broadcast ring, a cancel flag and an id
 * source. Tests of blocking calls go through finishes_after, which starts the call on a worker,
 * checks that it blocks, runs the action that should end it and measures the wake-up. One rule
 * runs through the queues: closing refuses new values but leaves queued ones to be received, and
 * only then is the end reported. Result variables start with a value the call must replace, so an
 * untouched one fails the test.
 */
#include "support/sync.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "poll.hpp"

namespace {

using namespace std::chrono_literals;
using support::RecvStatus;
using support::SendStatus;

// Long enough for a freshly started thread to reach its blocking call.
constexpr auto kSettle = 30ms;
// A wake-up that has not happened by then is not coming.
// Far below the waits the pokes end.
constexpr auto kWakeLimit = testing_support::kPollLimit;

// Runs `op` on a thread and reports whether it finished within kWakeLimit
// after `poke` ran.
template <class Op, class Poke>
bool finishes_after(Op op, Poke poke) {
  // Set once op returns, so waiting on the future is waiting for op with a time limit.
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    op();
    done.set_value();
  });
  std::this_thread::sleep_for(kSettle);
  // A wait of zero only looks. If op is already done, the call never blocked and the poke would
  // prove nothing, so that is a failure of its own.
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout) << "did not block";
  poke();
  const bool woke = finished.wait_for(kWakeLimit) == std::future_status::ready;
  // The join has no limit, because op works on the caller's locals and may not outlive them. It
  // also makes what op wrote visible to the caller. A wake-up that comes late still ends here,
  // with false as the result.
  worker.join();
  return woke;
}

// ---------------------------------------------------------------------------
// Channel

TEST(Channel, DeliversInOrder) {
  // Room for all four values, as the sends run on the thread that later receives and a fifth would
  // block it.
  support::Channel<int> ch(4);
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(ch.send(i));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(ch.recv(), i);
  // Open but empty counts as TimedOut even without a wait; Closed is kept for a channel that will
  // bring nothing more.
  EXPECT_EQ(ch.try_recv().status, RecvStatus::TimedOut);
}

TEST(Channel, CloseWakesBlockedReceiver) {
  support::Channel<int> ch(1);
  std::optional<int> got = 7;
  EXPECT_TRUE(finishes_after([&] { got = ch.recv(); }, [&] { ch.close(); }));
  EXPECT_EQ(got, std::nullopt);
}

TEST(Channel, CloseWakesBlockedSender) {
  support::Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  // Starts true, so the false below must come from the refused send.
  bool sent = true;
  EXPECT_TRUE(finishes_after([&] { sent = ch.send(2); }, [&] { ch.close(); }));
  EXPECT_FALSE(sent);
  // The value that was queued before the close is still there; the refused
  // one is not.
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, BlockedSenderResumesWhenSpaceFrees) {
  support::Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  bool sent = false;
  // Receiving 1 frees the only slot, which lets the waiting send put in its 2.
  EXPECT_TRUE(finishes_after([&] { sent = ch.send(2); }, [&] { EXPECT_EQ(ch.recv(), 1); }));
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
}

TEST(Channel, QueuedValuesSurviveClose) {
  support::Channel<std::string> ch(3);
  ch.send("a");
  ch.send("b");
  ch.close();
  EXPECT_TRUE(ch.is_closed());
  EXPECT_FALSE(ch.send("c"));
  EXPECT_EQ(ch.try_send("c"), SendStatus::Closed);
  EXPECT_EQ(ch.recv(), "a");
  auto b = ch.recv_for(10ms);
  EXPECT_EQ(b.status, RecvStatus::Received);
  EXPECT_EQ(b.value, "b");
  // With both values taken, the close shows: recv gives nothing at once instead of waiting.
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, TrySendDropsWhenFull) {
  support::Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), SendStatus::Sent);
  EXPECT_EQ(ch.try_send(2), SendStatus::Sent);
  EXPECT_EQ(ch.try_send(3), SendStatus::Full);
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.try_send(4), SendStatus::Sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 4);  // 3 was dropped, not parked
  ch.close();
  EXPECT_EQ(ch.try_send(5), SendStatus::Closed);
}

TEST(Channel, ZeroCapacityHoldsOne) {
  support::Channel<int> ch(0);
  // A capacity of 0 is raised to 1, so a value can be queued with no receiver waiting for it.
  EXPECT_EQ(ch.capacity(), 1u);
  EXPECT_EQ(ch.try_send(1), SendStatus::Sent);
  EXPECT_EQ(ch.try_send(2), SendStatus::Full);
}

TEST(Channel, RecvForTellsTimeoutFromClosed) {
  struct Case {
    const char* name;
    std::vector<int> queued;
    bool closed;
    RecvStatus want;
    std::optional<int> value;
  };
  // The last row sets the order: a queued value goes before the close, so Closed is reported only
  // once the queue is empty.
  const Case cases[] = {
      {"open and empty", {}, false, RecvStatus::TimedOut, std::nullopt},
      {"open with a value", {5}, false, RecvStatus::Received, 5},
      {"closed and empty", {}, true, RecvStatus::Closed, std::nullopt},
      {"closed with a value", {6}, true, RecvStatus::Received, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::Channel<int> ch(4);
    for (int v : c.queued) ch.send(v);
    if (c.closed) ch.close();
    auto got = ch.recv_for(5ms);
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST(Channel, RecvForWaitsOutItsTimeout) {
  support::Channel<int> ch(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.recv_for(40ms).status, RecvStatus::TimedOut);
  // Only the lower bound is checked, since a busy machine may wake the thread later than asked.
  // The steady clock does not jump when the system time is set.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(Channel, RecvForEndsEarlyOnClose) {
  support::Channel<int> ch(1);
  support::RecvResult<int> got;
  // Preset to the status a plain timeout would give, so Closed must come from the call.
  got.status = RecvStatus::TimedOut;
  EXPECT_TRUE(finishes_after([&] { got = ch.recv_for(10min); }, [&] { ch.close(); }));
  EXPECT_EQ(got.status, RecvStatus::Closed);
}

// ---------------------------------------------------------------------------
// Sender and Receiver ends

TEST(ChannelEnds, DroppingLastSenderClosesAfterDrain) {
  auto [tx, rx] = support::make_channel<int>(4);
  {
    auto tx2 = tx;
    // The copy sends and goes away at the brace, while the channel stays open for the sender that
    // is left.
    tx2.send(1);
  }
  EXPECT_FALSE(rx.is_closed()) << "a copy going away must not close";
  tx.send(2);
  { auto gone = std::move(tx); }
  // Closed already, with 1 and 2 still queued; the receiver gets both before it sees the end.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelEnds, DroppingLastSenderWakesBlockedReceiver) {
  // Held in an optional so that the poke can destroy the only sender at a chosen moment. The
  // receiver copied out below keeps the channel itself alive.
  auto ends = std::make_optional(support::make_channel<int>(1));
  auto rx = ends->receiver;
  std::optional<int> got = 7;
  EXPECT_TRUE(finishes_after([&] { got = rx.recv(); }, [&] { ends.reset(); }));
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChannelEnds, DroppingLastReceiverFailsSendsAndFreesQueue) {
  // Named ends rather than a structured binding: lambdas capture them below.
  auto ends = support::make_channel<std::shared_ptr<int>>(1);
  auto& tx = ends.sender;
  auto& rx = ends.receiver;
  auto payload = std::make_shared<int>(1);
  // The payload is moved into the channel next, so this watches the queue's reference alone: it
  // expires when the queue lets go of the value.
  std::weak_ptr<int> watch = payload;
  ASSERT_TRUE(tx.send(std::move(payload)));
  // A second receiver, so that dropping the first leaves the channel open.
  auto rx2 = rx;
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_closed()) << "a copy going away must not close";
  bool sent = true;
  // The channel is full, so this send blocks until the last receiver goes.
  EXPECT_TRUE(finishes_after([&] { sent = tx.send(std::make_shared<int>(2)); },
                             [&] { auto gone = std::move(rx2); }));
  EXPECT_FALSE(sent);
  EXPECT_TRUE(watch.expired()) << "a value nobody can receive is still held";
  EXPECT_EQ(tx.try_send(std::make_shared<int>(3)), SendStatus::Closed);
}

TEST(ChannelEnds, ManyProducersManyConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  // Sized before any thread starts, so the references to its elements stay valid. Each consumer
  // appends to its own list and needs no lock.
  std::vector<std::vector<int>> got(kConsumers);
  {
    // 16 slots for 20,000 values keep the channel far too small to hold everything, so senders
    // depend on the consumers to make room.
    auto ends = support::make_channel<int>(16);
    auto& tx = ends.sender;
    auto& rx = ends.receiver;
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      // The receiver is captured by copy, so each thread holds an end of its own. The list is
      // bound by reference here, while c still has this thread's value.
      threads.emplace_back([rx, &mine = got[c]] {
        while (auto v = rx.recv()) mine.push_back(*v);
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([tx, p] {
        // The value names its producer: number 6 of producer 2 is 2 * 5000 + 6 = 10006, and 10006
        // / 5000 gives 2 again.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i));
      });
    }
    // Only the threads hold ends now; the channel closes when the last
    // producer finishes, which is what lets the consumers stop.
    { auto gone_tx = std::move(tx); auto gone_rx = std::move(rx); }
    // Joined before the lists are read, as the consumers write to them until the channel has
    // closed and drained.
    for (auto& t : threads) t.join();
  }
  std::vector<int> all;
  for (const auto& mine : got) {
    // Each producer's values reach any one consumer in the order sent.
    for (int p = 0; p < kProducers; ++p) {
      // Below 0, the smallest value sent, so the first one passes.
      int last = -1;
      for (int v : mine) {
        if (v / kPerProducer != p) continue;
        EXPECT_LT(last, v);
        last = v;
      }
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  // Sorted, the lists must give 0 to 19,999 exactly once: a lost value or a duplicate would break
  // the equality.
  EXPECT_EQ(all, want);
}

// ---------------------------------------------------------------------------
// OneShot

TEST(OneShot, DeliversAcrossThreads) {
  auto [tx, rx] = support::make_oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    // Gives the main thread time to be waiting in recv, so the value reaches a blocked receiver.
    std::this_thread::sleep_for(kSettle);
    EXPECT_TRUE(tx.send("answer"));
  });
  EXPECT_EQ(rx.recv(), "answer");
  sender.join();
  // The one value has been taken.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(OneShot, SenderDroppedUnsentMeansClosed) {
  auto ends = std::make_optional(support::make_oneshot<int>());
  // Moved out first, so that the reset below drops the sender but not the receiver under test.
  auto rx = std::move(ends->receiver);
  // Nothing sent yet, but the sender still exists and a value may come, so this is not Closed.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::TimedOut);
  support::RecvResult<int> got;
  got.status = RecvStatus::TimedOut;
  EXPECT_TRUE(finishes_after([&] { got = rx.recv_for(10min); }, [&] { ends.reset(); }));
  EXPECT_EQ(got.status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(OneShot, RecvForTimesOutWhileSenderHolds) {
  auto [tx, rx] = support::make_oneshot<int>();
  auto got = rx.recv_for(10ms);
  EXPECT_EQ(got.status, RecvStatus::TimedOut);
  EXPECT_TRUE(tx.send(3));
  // A timeout does not use up the receiver: the same one takes the value sent after it.
  got = rx.recv_for(10ms);
  EXPECT_EQ(got.status, RecvStatus::Received);
  EXPECT_EQ(got.value, 3);
}

TEST(OneShot, SendFailsOnceReceiverIsGoneOrAfterSending) {
  {
    auto [tx, rx] = support::make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = support::make_oneshot<int>();
    EXPECT_TRUE(tx.send(1));
    // The second send is refused and leaves the first value in place for the receiver.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.recv(), 1);
  }
}

// ---------------------------------------------------------------------------
// Broadcast

template <class T>
std::optional<T> value_of(const support::BroadcastRecv<T>& got) {
  // Lagged and Closed both become no value, so a comparison with an expected event fails on them
  // instead of throwing.
  if (const T* v = std::get_if<T>(&got)) return *v;
  return std::nullopt;
}

TEST(Broadcast, SubscriberSeesOnlyLaterEvents) {
  support::Broadcast<int> bus(8);
  // send returns how many receivers the event is meant for. Event 1 goes to none and is not kept
  // for those who subscribe later.
  EXPECT_EQ(bus.send(1), 0u) << "nobody listening";
  auto early = bus.subscribe();
  EXPECT_EQ(bus.send(2), 1u);
  auto late = bus.subscribe();
  EXPECT_EQ(bus.send(3), 2u);
  // Each receiver starts at its own subscription: the early one reads 2 and 3, the late one only
  // 3.
  EXPECT_EQ(value_of(early.recv()), 2);
  EXPECT_EQ(value_of(early.recv()), 3);
  EXPECT_EQ(value_of(late.recv()), 3);
  bus.close();
  EXPECT_TRUE(std::holds_alternative<support::Closed>(early.recv()));
  EXPECT_TRUE(std::holds_alternative<support::Closed>(late.recv()));
}

TEST(Broadcast, TakingWithoutWaitingSkipsWhatWasOverwrittenAndSeesTheEnd) {
  support::Broadcast<int> bus(3);
  auto reader = bus.subscribe();
  auto nothing = reader.try_take(10);
  EXPECT_TRUE(nothing.events.empty());
  EXPECT_FALSE(nothing.closed);
  // Three places for five events: 4 and 5 overwrite 1 and 2, leaving 3, 4 and 5.
  for (int i = 1; i <= 5; ++i) bus.send(i);
  // At most `max`, from the oldest still held; the two before it are lost.
  auto first = reader.try_take(2);
  EXPECT_EQ(first.missed, 2u);
  EXPECT_EQ(first.events, (std::vector<int>{3, 4}));
  EXPECT_FALSE(first.closed);
  bus.close();
  // Closed, but what is held comes first.
  auto rest = reader.try_take(10);
  EXPECT_EQ(rest.missed, 0u);
  EXPECT_EQ(rest.events, (std::vector<int>{5}));
  // The call that takes the last held event also reports the end, so no further call is needed to
  // learn of it.
  EXPECT_TRUE(rest.closed);
}

TEST(Broadcast, LaggingReaderSkipsToOldestHeld) {
  support::Broadcast<int> bus(3);
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (int i = 1; i <= 5; ++i) {
    bus.send(i);
    // This reader takes each event as it comes and loses none, since receivers advance
    // independently of one another.
    EXPECT_EQ(value_of(fast.recv()), i);
  }
  auto first = slow.recv();
  ASSERT_TRUE(std::holds_alternative<support::Lagged>(first));
  // The slow reader lost 1 and 2. The report carries no event itself but moves the reader on, so 3
  // is next.
  EXPECT_EQ(std::get<support::Lagged>(first).missed, 2u);
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(value_of(slow.recv()), i);
  // Lagging again after catching up counts only the new losses.
  for (int i = 6; i <= 10; ++i) bus.send(i);
  auto again = slow.recv();
  ASSERT_TRUE(std::holds_alternative<support::Lagged>(again));
  // The reader had got as far as 5 and the ring now holds 8, 9 and 10, so 6 and 7 are lost. A
  // total since the start would be 4.
  EXPECT_EQ(std::get<support::Lagged>(again).missed, 2u);
  EXPECT_EQ(value_of(slow.recv()), 8);
}

TEST(Broadcast, DroppingSenderEndsReceiversAfterDrain) {
  auto bus = std::make_optional<support::Broadcast<std::string>>(4);
  auto rx = bus->subscribe();
  bus->send("last words");
  // Destroys the sender while the receiver lives on; what was sent must stay readable without it.
  bus.reset();
  EXPECT_EQ(value_of(rx.recv()), "last words");
  EXPECT_TRUE(std::holds_alternative<support::Closed>(rx.recv()));
}

TEST(Broadcast, BlockedReceiverWakesOnSendAndOnClose) {
  support::Broadcast<int> bus(2);
  auto rx = bus.subscribe();
  // Starts as Closed so that the first wake-up has to replace it with the event; the second has to
  // turn that back into Closed.
  support::BroadcastRecv<int> got = support::Closed{};
  EXPECT_TRUE(finishes_after([&] { got = rx.recv(); }, [&] { bus.send(9); }));
  EXPECT_EQ(value_of(got), 9);
  EXPECT_TRUE(finishes_after([&] { got = rx.recv(); }, [&] { bus.close(); }));
  EXPECT_TRUE(std::holds_alternative<support::Closed>(got));
}

TEST(Broadcast, ReceiverCountFollowsDrops) {
  support::Broadcast<int> bus(2);
  auto a = bus.subscribe();
  {
    auto b = bus.subscribe();
    EXPECT_EQ(bus.receiver_count(), 2u);
    // Both b and moved end at the brace, but the count falls by one, as the moved-from receiver no
    // longer stands for anything.
    auto moved = std::move(b);
    EXPECT_EQ(bus.receiver_count(), 2u) << "a move is not a new receiver";
  }
  EXPECT_EQ(bus.send(1), 1u);
  bus.close();
  // Receiver a is still subscribed, so the 0 comes from the close and not from a lack of
  // listeners.
  EXPECT_EQ(bus.send(2), 0u) << "closed";
}

// ---------------------------------------------------------------------------
// CancelFlag and ids

TEST(CancelFlag, CopiesShareOneFlag) {
  support::CancelFlag flag;
  // Copied before the cancel and const: it still sees the change, because the state is shared and
  // not copied.
  const support::CancelFlag copy = flag;
  support::CancelFlag other;
  EXPECT_FALSE(copy.is_cancelled());
  flag.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_TRUE(copy.wait_for(30s)) << "already cancelled must not wait";
}

TEST(CancelFlag, WaitForTimesOutOrEndsEarly) {
  support::CancelFlag flag;
  const auto start = std::chrono::steady_clock::now();
  // False means the time ran out, true that the flag was cancelled; the second half of the test
  // gets true from the same call.
  EXPECT_FALSE(flag.wait_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  bool cancelled = false;
  EXPECT_TRUE(finishes_after([&] { cancelled = flag.wait_for(10min); }, [&] { flag.cancel(); }));
  EXPECT_TRUE(cancelled);
}

TEST(NextId, UniqueAndRisingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  // One list per thread, allocated up front, so the threads share nothing here but the id source.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&mine = ids[t]] {
      for (int i = 0; i < kEach; ++i) mine.push_back(support::next_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> seen;
  for (const auto& mine : ids) {
    // Ids rise within one thread, though those of different threads may interleave. Equal
    // neighbours would pass this check; the set below catches them.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    seen.insert(mine.begin(), mine.end());
  }
  // A set drops duplicates, so 4 * 2000 = 8000 entries mean that no id was given out twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  // The set is ordered, so its first entry is the smallest id; 0 is not among those handed out.
  EXPECT_GE(*seen.begin(), 1u);
}

}  // namespace
