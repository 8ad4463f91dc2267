#include "server/fair_share.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/outside_calls.hpp"

namespace server_test {
namespace {

using namespace std::chrono_literals;
using server::Holder;

// A holder of a row: its client's address (grouped as the server groups
// addresses), what it holds and how it has moved lately.
struct Held {
  const char* address;
  std::size_t held = 1;
  std::size_t progress = 0;
  bool cuttable = true;
  std::size_t bytes = 0;
  std::int64_t since = 0;
  bool idle = false;
};

struct CutCase {
  const char* name;
  std::vector<Held> holders;
  std::size_t bound;
  std::size_t room;
  const char* asker;
  std::size_t asking;
  std::vector<std::size_t> cut;  // indices into `holders`, in the order cut
};

TEST(FairShareTest, TheClientHoldingMostLosesItsOwnHolderWithTheLeastProgress) {
  const char* const a = "10.0.0.1";
  const char* const b = "10.0.0.2";
  const char* const c = "10.0.0.3";
  const std::vector<CutCase> cases = {
      {"the client holding most gives its least-progress holder, though another's has less",
       {{a, 1, 5}, {a, 1, 0}, {a, 1, 9}, {a, 1, 2}, {b, 1, 0}, {c, 1, 0, false}}, 6, 1, c, 0, {1}},
      {"a client within its fair part is never cut for another: room is left short",
       {{a, 1, 100}, {a, 1, 50}, {a, 1, 100}, {b, 1, 0}, {b, 1, 0}, {c, 1, 0, false}}, 6, 2, c, 0, {1}},
      {"the newcomer is never cut; its own client holding most gives way",
       {{a, 1, 3}, {a, 1, 1}, {a, 1, 2}, {b, 1, 0}, {a, 1, 0, false}}, 4, 1, a, 0, {1}},
      {"the asker's client gives its own when the one holding most has nothing to cut",
       {{a, 1, 0, false}, {a, 1, 0, false}, {a, 1, 0, false}, {b, 1, 7, true, 0, 0, true}, {b, 1, 0, false}}, 5, 1, b,
       0, {3}},
      {"nothing is cut when only clients within their fair part could give",
       {{a, 1, 0}, {b, 1, 0}, {c, 1, 0, false}}, 3, 1, c, 0, {}},
      {"no age spares a holder: the one accepted last goes before an old one that moves",
       {{a, 1, 10, true, 0, 1}, {a, 1, 0, true, 0, 900}, {b, 1, 0, false}}, 2, 1, b, 0, {1}},
      {"among equal progress, idle first, then the one holding more, then the one waiting longest",
       {{a, 1, 0, true, 0, 1}, {a, 1, 0, true, 0, 5, true}, {a, 1, 0, true, 100, 3}, {a, 1, 0, true, 0, 2},
        {b, 1, 0, false}},
       3, 3, b, 0, {1, 2, 0}},
      {"bytes: the client holding most of a budget loses its body holding most",
       {{a, 600, 0, true, 600}, {a, 200, 0, true, 200}, {b, 150, 0, true, 150}, {c, 0, 0, false}}, 1000, 50, c, 100,
       {0}},
      {"what the newcomer asks for counts to its client: holding most with it, it gives its own",
       {{a, 300, 0, true, 300}, {b, 350, 0, true, 350}, {a, 0, 0, false}}, 600, 50, a, 100, {0}},
      {"several cuts go to whoever holds most at each step, down to the fair part",
       {{a, 1, 1}, {a, 1, 2}, {a, 1, 3}, {a, 1, 4}, {a, 1, 5}, {b, 1, 1}, {b, 1, 2}, {b, 1, 3}, {b, 1, 4},
        {c, 1, 0, false}},
       9, 4, c, 0, {0, 1, 5}},
      {"an IPv6 client is its /64: three addresses of one /64 hold most",
       {{"2001:db8:0:1::a", 1, 0},
        {"2001:db8:0:1::b", 1, 0},
        {"2001:db8:0:1::c", 1, 0},
        {"2001:db8:0:2::1", 1, 0},
        {"2001:db8:0:2::1", 1, 0},
        {"2001:db8:0:3::1", 1, 0, false}},
       6, 1, "2001:db8:0:3::1", 0, {0}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> clients;
    clients.reserve(test.holders.size() + 1);
    std::vector<Holder> holders;
    for (const auto& h : test.holders) {
      clients.push_back(server::client_network(h.address));
      holders.push_back({clients.back(), h.held, h.progress, h.bytes, h.since, h.idle, h.cuttable});
    }
    clients.push_back(server::client_network(test.asker));
    const auto cuts = server::pick_cuts(holders, {test.bound, test.room, clients.back(), test.asking});
    EXPECT_EQ(cuts.holders, test.cut);
    std::size_t freed = 0;
    for (const std::size_t i : test.cut) freed += test.holders[i].held;
    EXPECT_EQ(cuts.freed, freed);
  }
}

TEST(FairShareTest, AHolderThatMovedAfterTheLookBeganHasBeenStillForNoTime) {
  struct Case {
    const char* name;
    std::int64_t now, since, span;
    bool still;
  };
  const std::vector<Case> cases = {
      {"still longer than the span", 1000, 400, 500, true},
      {"still exactly the span", 1000, 500, 500, true},
      {"moved within the span", 1000, 700, 500, false},
      {"moved after the look began, zero span", 1000, 1003, 0, true},
      {"moved after the look began, some span", 1000, 1003, 500, false},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(server::still_for(test.now, test.since, test.span), test.still) << test.name;
  }
}

TEST(FairShareTest, PaceCountsTheLastOneOrTwoWindows) {
  const auto start = server::Pace::Clock::now();
  server::Pace pace(start, 1000ms);
  pace.add(100, start);
  EXPECT_EQ(pace.recent(start + 500ms), 100u);
  EXPECT_EQ(pace.recent(start + 1500ms), 100u);  // the window before still counts
  EXPECT_EQ(pace.recent(start + 2500ms), 0u);    // two windows on: none
  pace.add(50, start + 1200ms);
  EXPECT_EQ(pace.recent(start + 1500ms), 150u);
  EXPECT_EQ(pace.recent(start + 2200ms), 50u);
  // A gap of more than a window forgets what came before it.
  pace.add(7, start + 4100ms);
  EXPECT_EQ(pace.recent(start + 4200ms), 7u);
  // A look whose `now` was taken just before its writer's add moved on to
  // the next window still sees what it moved.
  server::Pace moving(start, 1000ms);
  moving.add(30, start + 900ms);
  moving.add(40, start + 1100ms);
  EXPECT_EQ(moving.recent(start + 950ms), 70u);
  // A zero window counts nothing: every holder ranks as making none.
  server::Pace none(start, 0ms);
  none.add(100, start);
  EXPECT_EQ(none.recent(start), 0u);
  EXPECT_EQ(none.sustained(start + 2500ms), 0u);
}

TEST(FairShareTest, SustainedPaceIsTheLesserOfTheLastTwoWholeWindows) {
  const auto start = server::Pace::Clock::now();
  // A burst, then nothing: never sustained, however recent.
  server::Pace burst(start, 1000ms);
  burst.add(2'000'000, start + 100ms);
  for (const auto at : {100ms, 900ms, 1500ms, 2500ms, 3500ms}) EXPECT_EQ(burst.sustained(start + at), 0u) << at.count();
  // A steady mover: the lesser of its last two whole windows, whichever
  // of them it last moved in.
  server::Pace steady(start, 1000ms);
  steady.add(100, start + 200ms);
  steady.add(70, start + 1200ms);
  EXPECT_EQ(steady.sustained(start + 1500ms), 0u);  // one whole window so far
  steady.add(90, start + 2200ms);
  EXPECT_EQ(steady.sustained(start + 2500ms), 70u);
  EXPECT_EQ(steady.sustained(start + 3500ms), 70u);  // nothing since: windows 1 and 2 still
  EXPECT_EQ(steady.sustained(start + 4500ms), 0u);   // window 3 moved nothing
  // A look from just before its next window began counts like one from in it.
  server::Pace behind(start, 1000ms);
  behind.add(100, start + 200ms);
  behind.add(70, start + 1200ms);
  behind.add(90, start + 2200ms);
  EXPECT_EQ(behind.sustained(start + 1900ms), 70u);
  // A window skipped in between counts as one that moved nothing.
  server::Pace gap(start, 1000ms);
  gap.add(100, start + 100ms);
  gap.add(100, start + 2100ms);
  EXPECT_EQ(gap.sustained(start + 2500ms), 0u);
  gap.add(100, start + 3100ms);
  EXPECT_EQ(gap.sustained(start + 3500ms), 0u);
  EXPECT_EQ(gap.sustained(start + 4500ms), 100u);
}

}  // namespace
}  // namespace server_test
