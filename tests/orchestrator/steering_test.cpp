/*
 * Covers the queue of prompts typed while a primary run is busy, and the shortening of prompts for
 * display. A run starts and yields a generation number, follow-ups are queued, a finished tool
 * call marks a boundary, and the turn stops there if something waits. The generation is passed
 * back when the run finishes, so that an older run cannot end a newer one. Each test drives one
 * state object directly, without threads.
 */
#include "orchestrator/steering.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orchestrator::steering {
namespace {

QueuedPrompt prompt(std::string text) { return {text, text, "m", std::nullopt}; }

TEST(FollowUpQueue, NinthFollowUpIsRefusedWithTheCapacity) {
  PrimaryFollowUpState state;
  state.start_run();
  for (std::size_t i = 1; i <= 8; ++i) {
    auto queued = state.enqueue(prompt("p" + std::to_string(i)));
    ASSERT_TRUE(queued);
    // A successful enqueue returns the length of the queue including the new prompt, so it counts
    // from 1 to 8.
    EXPECT_EQ(*queued, i);
  }
  auto ninth = state.enqueue(prompt("p9"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().capacity, 8u);
  EXPECT_EQ(ninth.error().message(),
            "Primary follow-up queue is full (8). Wait for the current run to drain before sending more prompts.");
  ASSERT_EQ(state.queue.size(), 8u);
  EXPECT_EQ(state.queue.front().prompt, "p1");
  EXPECT_EQ(state.queue.back().prompt, "p8");
}

TEST(FollowUpQueue, ClearingOperations) {
  PrimaryFollowUpState state;
  state.start_run();
  (void)state.enqueue(prompt("a"));
  (void)state.enqueue(prompt("b"));
  // The boundary is set first so that clearing has a flag to reset. Clearing the queue leaves the
  // run going, while cancelling, tested below, ends it too; both return how many prompts were
  // dropped.
  state.mark_tool_boundary();
  EXPECT_EQ(state.clear_queue(), 2u);
  EXPECT_TRUE(state.running);
  EXPECT_FALSE(state.tool_boundary);

  (void)state.enqueue(prompt("c"));
  state.mark_tool_boundary();
  EXPECT_EQ(state.cancel_run(), 1u);
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.tool_boundary);
  EXPECT_TRUE(state.queue.empty());
}

TEST(FollowUpQueue, StopsOnlyAfterAToolCallWithAFollowUpWaiting) {
  PrimaryFollowUpState state;
  state.start_run();
  (void)state.enqueue(prompt("next"));
  // Streaming the first reply: no tool call has finished yet.
  EXPECT_FALSE(state.should_stop_for_follow_up());
  state.mark_tool_boundary();
  EXPECT_TRUE(state.should_stop_for_follow_up());
  // Read and cleared: the next model call goes on.
  EXPECT_FALSE(state.should_stop_for_follow_up());

  // A boundary without a waiting follow-up does not stop the turn.
  PrimaryFollowUpState idle;
  idle.start_run();
  idle.mark_tool_boundary();
  EXPECT_FALSE(idle.should_stop_for_follow_up());

  // The turn ended without another tool call: the follow-up runs anyway.
  auto next = state.next_follow_up();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->prompt, "next");
  // Taking the follow-up removed it, so it cannot run twice.
  EXPECT_FALSE(state.next_follow_up());
}

TEST(FollowUpQueue, OnlyTheCurrentRunClearsTheFlags) {
  PrimaryFollowUpState state;
  const auto first = state.start_run();
  const auto second = state.start_run();
  EXPECT_NE(first, second);
  // The first run is no longer the current one, so its late finish must not mark the second as
  // ended.
  state.finish_run(first, false);
  EXPECT_TRUE(state.running);
  state.finish_run(second, false);
  EXPECT_FALSE(state.running);
}

TEST(FollowUpQueue, FailedRunDropsWaitingFollowUps) {
  PrimaryFollowUpState state;
  const auto old_run = state.start_run();
  state.start_run();
  (void)state.enqueue(prompt("a"));
  // The failure comes from the older run, yet it empties the queue; only the running flag is
  // protected by the generation.
  state.finish_run(old_run, true);
  EXPECT_TRUE(state.queue.empty());
  EXPECT_TRUE(state.running);
}

TEST(FollowUpQueue, GenerationSaturates) {
  PrimaryFollowUpState state;
  state.generation = std::numeric_limits<std::uint64_t>::max();
  // The counter stays at its maximum and does not wrap to zero.
  EXPECT_EQ(state.start_run(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(state.running);
}

TEST(SummarizePrompt, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string summary;
  };
  // The limit includes the dots: 61 characters become 57 plus three dots, which is 60 again. With
  // a limit of 4, one character and the dots remain; with 3 there is no room for both, so the text
  // is simply cut.
  const Case cases[] = {
      {"white space collapsed", "  fix\tthe \n\n bug  ", 60, "fix the bug"},
      {"unicode white space", "a\u3000b\u00a0c", 60, "a b c"},
      {"61 characters", std::string(61, 'x'), 60, std::string(57, 'x') + "..."},
      {"60 characters", std::string(60, 'x'), 60, std::string(60, 'x')},
      {"below four keeps no dots", "abcdef", 3, "abc"},
      {"characters, not bytes", "ééééé", 4, "é..."},
      {"empty", " \n ", 60, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_prompt(c.text, c.max), c.summary);
  }
}

}  // namespace
}  // namespace orchestrator::steering
