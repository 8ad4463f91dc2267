#include "store/writer_turns.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "poll.hpp"

namespace server_store {
namespace {

// Writes that queue while one holds the writer, one at a time so their
// arrival order is known, each giving the writer back as soon as it has it.
class Queued {
 public:
  explicit Queued(WriterTurns& turns) : turns_(turns) {
    turns_.on_grant([this](const std::string& tenant) { granted_.push_back(tenant); });
  }
  ~Queued() {
    for (auto& t : threads_) t.join();
    turns_.on_grant(nullptr);
  }

  // Queues a write of `tenant` and returns once it waits.
  void add(const std::string& tenant) {
    const std::size_t before = turns_.waiting();
    threads_.emplace_back([this, tenant] { turns_.take(tenant); });
    ASSERT_TRUE(testing_support::poll_until([&] { return turns_.waiting() == before + 1; }))
        << "a write of " << tenant << " never queued";
  }
  void finish() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Called under the writer's lock, as writes are handed the writer.
  const std::vector<std::string>& granted() const { return granted_; }

 private:
  WriterTurns& turns_;
  std::vector<std::thread> threads_;
  std::vector<std::string> granted_;
};

TEST(WriterTurns, AnotherTenantsWriteWaitsBehindOneWriteNotBehindAQueue) {
  WriterTurns turns;
  auto held = turns.take("big");
  Queued queued(turns);
  for (int i = 0; i < 5; ++i) queued.add("big");
  queued.add("small");
  held.release();
  queued.finish();
  EXPECT_EQ(queued.granted(), (std::vector<std::string>{"small", "big", "big", "big", "big", "big"}));
  EXPECT_EQ(turns.waiting(), 0u);
}

TEST(WriterTurns, TenantsWithWritesWaitingTakeTurnsInTheOrderTheyCame) {
  WriterTurns turns;
  auto held = turns.take("other");
  Queued queued(turns);
  for (int i = 0; i < 3; ++i) {
    queued.add("a");
    queued.add("b");
  }
  queued.add("c");
  held.release();
  queued.finish();
  EXPECT_EQ(queued.granted(), (std::vector<std::string>{"a", "b", "c", "a", "b", "a", "b"}));
}

TEST(WriterTurns, AFreeWriterIsTakenAtOnceAndGivenBackWhenTheTurnEnds) {
  WriterTurns turns;
  {
    auto first = turns.take("a");
    WriterTurns::Turn moved = std::move(first);
    first.release();  // moved from: gives nothing back
    std::thread other([&] { turns.take("b"); });
    ASSERT_TRUE(testing_support::poll_until([&] { return turns.waiting() == 1; }));
    moved.release();
    other.join();
  }
  auto again = turns.take("a");
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace server_store
