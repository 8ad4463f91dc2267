#include "server/body_budget.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace server_test {
namespace {

using namespace std::chrono_literals;
using server::BodyBudget;

// A budget on a clock the test moves, recording which bodies it cut. Each
// body's pace is its own here, as its connection's is in the server, and
// counts what the body is given.
class BodyBudgetTest : public ::testing::Test {
 protected:
  void make(std::size_t total, std::size_t per_address) {
    budget_.emplace(BodyBudget::Limits{total, per_address});
    paces_.clear();
  }
  std::uint64_t open(const std::string& address) {
    auto pace = std::make_shared<server::Pace>(now_, 1000ms);
    const auto id = budget_->open(address, [this](std::uint64_t cut) { cut_.push_back(cut); }, pace, now_);
    paces_[id] = std::move(pace);
    return id;
  }
  bool take(std::uint64_t id, std::size_t bytes) {
    if (auto pace = paces_.find(id); pace != paces_.end()) pace->second->add(bytes, now_);
    return budget_->take(id, bytes, now_);
  }

  std::optional<BodyBudget> budget_;
  std::map<std::uint64_t, std::shared_ptr<server::Pace>> paces_;
  BodyBudget::Clock::time_point now_ = BodyBudget::Clock::now();
  std::vector<std::uint64_t> cut_;
};

TEST_F(BodyBudgetTest, ChargesTheBytesReceivedAndGivesThemBackOnClose) {
  make(1000, 1000);
  // A thousand one-byte bodies hold a thousand bytes, however much each
  // will still send.
  std::vector<std::uint64_t> bodies;
  for (int i = 0; i < 999; ++i) {
    bodies.push_back(open("10.0.0." + std::to_string(i % 200)));
    ASSERT_TRUE(take(bodies.back(), 1));
  }
  EXPECT_EQ(budget_->used(), 999u);
  const auto last = open("10.0.1.1");
  EXPECT_TRUE(take(last, 1));
  EXPECT_EQ(budget_->used(), 1000u);
  for (const auto id : bodies) budget_->close(id);
  EXPECT_EQ(budget_->used(), 1u);
  EXPECT_EQ(budget_->used_by("10.0.0.0"), 0u);
  EXPECT_TRUE(cut_.empty());
}

TEST_F(BodyBudgetTest, OneAddressHoldsAtMostItsShare) {
  make(1000, 300);
  const auto handed = open("10.0.0.1");
  ASSERT_TRUE(take(handed, 200));
  budget_->hand_over(handed);
  const auto young = open("10.0.0.1");
  ASSERT_TRUE(take(young, 100));
  // Another address is not held back by this one's full share.
  EXPECT_TRUE(take(open("10.0.0.2"), 300));
  // The address's newcomer cuts its body still arriving, however young
  // (bodies restarted faster than their pace is known would keep the share
  // full); the one its handler has is never cut.
  const auto newcomer = open("10.0.0.1");
  EXPECT_TRUE(take(newcomer, 1));
  EXPECT_EQ(cut_, std::vector<std::uint64_t>{young});
  EXPECT_FALSE(take(newcomer, 100));
  EXPECT_EQ(budget_->used_by("10.0.0.1"), 201u);
  // A handed-over body holds its share until its handler is done.
  budget_->close(handed);
  EXPECT_TRUE(take(newcomer, 100));
  EXPECT_EQ(cut_, std::vector<std::uint64_t>{young});
}

TEST_F(BodyBudgetTest, WhenFullTheClientHoldingMostLosesItsBodyWithTheLeastProgress) {
  make(1000, 1000);
  const auto stalled = open("10.0.0.1");
  ASSERT_TRUE(take(stalled, 250));
  now_ += 2s;
  const auto paced = open("10.0.0.1");
  ASSERT_TRUE(take(paced, 200));
  const auto other = open("10.0.0.2");
  ASSERT_TRUE(take(other, 300));
  now_ += 1s;
  ASSERT_TRUE(take(paced, 100));
  now_ += 1s;
  // 850 held, 550 of it by 10.0.0.1. A newcomer's 200 bytes cut that
  // client's stalled body, not the one that moved in each of its last two
  // seconds, nor 10.0.0.2's (holding more than the stalled body, but within
  // its fair part).
  const auto newcomer = open("10.0.0.3");
  EXPECT_TRUE(take(newcomer, 200));
  EXPECT_EQ(cut_, std::vector<std::uint64_t>{stalled});
  EXPECT_EQ(budget_->used(), 800u);
  // The cut body is gone: its bytes are refused and its close gives
  // nothing back twice.
  EXPECT_FALSE(take(stalled, 1));
  budget_->close(stalled);
  EXPECT_EQ(budget_->used(), 800u);
}

TEST_F(BodyBudgetTest, NothingIsCutWhenCuttingCannotMakeRoom) {
  make(1000, 1000);
  const auto handed = open("10.0.0.1");
  ASSERT_TRUE(take(handed, 500));
  budget_->hand_over(handed);
  now_ += 5s;
  const auto stalled = open("10.0.0.2");
  ASSERT_TRUE(take(stalled, 300));
  now_ += 5s;
  const auto small = open("10.0.0.3");
  ASSERT_TRUE(take(small, 150));
  // 950 held. Only the stalled body may be cut (the handed-over one has its
  // handler, the small one's client holds less than its fair part): enough
  // for 300 more...
  const auto asker = open("10.0.0.4");
  EXPECT_FALSE(take(asker, 400));
  EXPECT_TRUE(cut_.empty());
  EXPECT_EQ(budget_->used(), 950u);
  // ...and a body over the whole budget cuts nobody either.
  EXPECT_FALSE(take(asker, 2000));
  EXPECT_TRUE(cut_.empty());
  EXPECT_TRUE(take(asker, 300));
  EXPECT_EQ(cut_, std::vector<std::uint64_t>{stalled});
  EXPECT_EQ(budget_->used(), 950u);
}

// A body already held when a newcomer asks for room.
struct Holder {
  const char* address;
  std::size_t bytes;
  enum Kind { kStalled, kPaced, kYoung, kHandedOver } kind = kStalled;
};

struct RoomCase {
  const char* name;
  std::vector<Holder> holders;  // opened in this order, the first the oldest
  const char* address;          // the newcomer's
  std::size_t bytes;            // what it asks for
  bool admitted;
  std::vector<std::size_t> cut;  // indices into `holders`
};

TEST_F(BodyBudgetTest, AFullShareCutsItsOwnAddresssBodiesFirst) {
  using H = Holder;
  constexpr std::size_t kStep = 25;
  const std::vector<RoomCase> cases = {
      {"the address's own stalled body goes, not another's that ranks higher",
       {{"10.0.0.2", 390}, {"10.0.0.1", 300}}, "10.0.0.1", 200, true, {1}},
      {"of the address's bodies, the stalled one goes before the paced one, though it holds less",
       {{"10.0.0.1", 250, H::kPaced}, {"10.0.0.1", 150}}, "10.0.0.1", 100, true, {1}},
      {"a body sent in one burst just now ranks below a steady one: re-sending cut bodies wins nothing",
       {{"10.0.0.1", 100, H::kPaced}, {"10.0.0.1", 290, H::kYoung}}, "10.0.0.1", 50, true, {1}},
      {"as many of the address's bodies go as make room, the highest ranked first",
       {{"10.0.0.1", 200}, {"10.0.0.1", 150}, {"10.0.0.1", 40}}, "10.0.0.1", 300, true, {0, 1}},
      {"a full share and a full budget: the address's own go, then the body of the client holding most",
       {{"10.0.0.2", 395}, {"10.0.0.3", 385}, {"10.0.0.1", 100}}, "10.0.0.1", 350, true, {2, 0}},
      {"a young body is cut like any other: no age spares it",
       {{"10.0.0.1", 300, H::kHandedOver}, {"10.0.0.1", 80, H::kYoung}, {"10.0.0.2", 300}}, "10.0.0.1", 100,
       true, {1}},
      {"refused when the address's bodies all have a handler",
       {{"10.0.0.1", 380, H::kHandedOver}, {"10.0.0.2", 300}}, "10.0.0.1", 100, false, {}},
      {"refused when more than the share is asked, however much could be cut",
       {{"10.0.0.1", 100}}, "10.0.0.1", 450, false, {}},
      {"refused when cutting within the share can't then make room in the budget",
       {{"10.0.0.2", 390, H::kHandedOver}, {"10.0.0.3", 390, H::kHandedOver}, {"10.0.0.1", 100}}, "10.0.0.1", 350,
       false, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    make(1000, 400);
    cut_.clear();
    now_ = BodyBudget::Clock::now();
    std::vector<std::uint64_t> ids;
    for (const auto& holder : test.holders) {
      now_ += 100ms;
      ids.push_back(holder.kind == Holder::kYoung ? 0 : open(holder.address));
      const std::size_t first = holder.kind == Holder::kPaced ? holder.bytes - 2 * kStep : holder.bytes;
      if (ids.back() != 0) {
        ASSERT_TRUE(take(ids.back(), first));
      }
      if (holder.kind == Holder::kHandedOver) budget_->hand_over(ids.back());
    }
    now_ += 5s;
    // The paced ones move a step in each of two seconds; the young ones
    // come after, all at once.
    for (int second = 0; second < 2; ++second) {
      for (std::size_t i = 0; i < test.holders.size(); ++i) {
        if (test.holders[i].kind == Holder::kPaced) {
          ASSERT_TRUE(take(ids[i], kStep));
        }
      }
      now_ += 1s;
    }
    for (std::size_t i = 0; i < test.holders.size(); ++i) {
      const auto& holder = test.holders[i];
      if (holder.kind == Holder::kYoung) {
        ids[i] = open(holder.address);
        ASSERT_TRUE(take(ids[i], holder.bytes));
      }
    }
    const std::size_t before = budget_->used();
    const auto newcomer = open(test.address);
    EXPECT_EQ(take(newcomer, test.bytes), test.admitted);
    std::vector<std::uint64_t> expected;
    std::size_t freed = 0;
    for (const std::size_t i : test.cut) {
      expected.push_back(ids[i]);
      freed += test.holders[i].bytes;
    }
    std::sort(cut_.begin(), cut_.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cut_, expected);
    EXPECT_EQ(budget_->used(), before - freed + (test.admitted ? test.bytes : 0));
    EXPECT_LE(budget_->used_by(test.address), 400u);
  }
}

}  // namespace
}  // namespace server_test
