#include "repl/heartbeat.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "poll.hpp"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

TEST(Heartbeat, StoppedBeforeThePeriodEmitsNothing) {
  std::atomic<int> beats{0};
  auto started = std::chrono::steady_clock::now();
  {
    // A period far longer than a loaded machine takes to stop the thread.
    HeartbeatThread heartbeat([&] { ++beats; }, 60s);
    std::this_thread::sleep_for(50ms);
    heartbeat.stop();
  }
  EXPECT_EQ(beats.load(), 0);
  // The stop message ends the wait at once, not at the end of the period.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(Heartbeat, EmitsOncePerPeriodUntilStopped) {
  std::atomic<int> beats{0};
  HeartbeatThread heartbeat([&] { ++beats; }, 20ms);
  ASSERT_TRUE(testing_support::poll_until([&] { return beats.load() >= 3; }));
  heartbeat.stop();
  int after_stop = beats.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(beats.load(), after_stop);
}

TEST(Heartbeat, EndsWhenTheSenderIsDropped) {
  auto ends = support::make_channel<HeartbeatStop>(1);
  std::atomic<int> beats{0};
  std::thread worker([receiver = ends.receiver, &beats] { run_heartbeat(receiver, [&] { ++beats; }, 10s); });
  { auto dropped = std::move(ends.sender); }
  worker.join();  // would hang for the whole period if the drop went unseen
  EXPECT_EQ(beats.load(), 0);
}

}  // namespace
}  // namespace tarvik
