/*
 * Feeds tool calls, streamed text and turn starts to a loop guard and checks when it tells the
 * engine to stop. The three kinds of input have separate limits but share one tripped state: after
 * the first stop, later checks return the same message and the detection count stays at 1. They
 * also affect one another, since a tool call empties the text history and ends a pause caused by a
 * code fence. Order therefore matters in these tests, and a guard that has tripped is not used
 * again for another case.
 */
#include "engine/loop_detection.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace runtime::loop_detection {
namespace {

TEST(LoopDetection, FifthIdenticalCallTrips) {
  LoopDetectionService guard;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(guard.check_tool_call("bash", R"({"command":"ls"})").stop());
  }
  const LoopCheck fifth = guard.check_tool_call("bash", R"({"command":"ls"})");
  ASSERT_TRUE(fifth.stop());
  EXPECT_EQ(fifth.detections, 1u);
  EXPECT_EQ(fifth.message, "Repeated tool call: bash (5 identical calls in a row)");
  EXPECT_EQ(loop_error_text(fifth),
            "Loop detected — aborting to prevent infinite execution. Repeated tool call: bash (5 identical calls "
            "in a row)");

  // Tripped for good: another tool gets the same refusal.
  const LoopCheck later = guard.check_tool_call("read_file", "{}");
  EXPECT_TRUE(later.stop());
  EXPECT_EQ(later.message, fifth.message);
  EXPECT_EQ(later.detections, 1u);
}

// A different call in between restarts the count, so A A B A A A A ends on a run of four and
// passes. Inputs are compared as exact text, which makes one trailing space a different call.
TEST(LoopDetection, OnlyConsecutiveIdenticalCallsCount) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> calls;
    bool last_stops;
  };
  const Case cases[] = {
      {"A A B A A A A", {{"t", "a"}, {"t", "a"}, {"t", "b"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}}, false},
      {"one extra space", {{"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a "}}, false},
      {"same input, other tool", {{"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"u", "a"}}, false},
      // Calls are compared by their "name:input" key.
      {"same key, split differently", {{"t", "a:b"}, {"t", "a:b"}, {"t", "a:b"}, {"t", "a:b"}, {"t:a", "b"}}, true},
      {"five in a row", {{"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}, {"t", "a"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopDetectionService guard;
    LoopCheck check;
    // Keeping just the last result is enough: a trip stays in force, so an earlier unexpected stop
    // would still show here.
    for (const auto& [tool, input] : c.calls) check = guard.check_tool_call(tool, input);
    EXPECT_EQ(check.stop(), c.last_stops);
  }
}

// Published FNV-1a values for 64 bits; the empty string gives the starting value, as no byte has
// been mixed in.
TEST(LoopDetection, HashIsFnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(LoopDetection, MissingMessageHasAFallbackText) {
  EXPECT_EQ(loop_error_text(LoopCheck{std::nullopt, 1}),
            "Loop detected — aborting to prevent infinite execution. Infinite loop detected");
}

TEST(LoopDetection, TheCallThatReachesTheTurnBudgetIsRefusedAndEverythingAfterIt) {
  // The first limit is the number of text repeats and the second the number of turns. The first is
  // set far out of reach so that the turn budget is what trips.
  LoopDetectionService guard(LoopLimits{100'000, 100});
  for (int i = 1; i < 100; ++i) ASSERT_FALSE(guard.turn_started().stop()) << i;
  const LoopCheck hundredth = guard.turn_started();
  ASSERT_TRUE(hundredth.stop());
  EXPECT_EQ(hundredth.message, "Turn budget exceeded: 100 turns (max 100)");
  // loop_failure_text() gives the bare message, while loop_error_text() puts the "Loop detected"
  // sentence in front; each has its own fallback when there is no message.
  EXPECT_EQ(loop_failure_text(hundredth), "Turn budget exceeded: 100 turns (max 100)");
  EXPECT_EQ(loop_failure_text(LoopCheck{std::nullopt, 1}), "loop detection triggered");
  for (const LoopCheck& later :
       {guard.turn_started(), guard.check_content(std::string(200, 'x')), guard.check_tool_call("t", "{}")}) {
    EXPECT_EQ(later.message, hundredth.message);
    EXPECT_EQ(later.detections, 1u);
  }
  // The refused turn_started() call above did not raise the count past 100.
  EXPECT_EQ(guard.turn_count(), 100u);
}

// 50 characters that never occur twice in a row of ordinary text.
std::string window_text(int seed) {
  std::string out;
  // Steps of 3 through 26 letters visit all of them before starting over, and the seed shifts the
  // first letter: seed 1 begins h, k, n.
  for (int i = 0; out.size() < kContentWindowChars; ++i) out += static_cast<char>('a' + (seed * 7 + i * 3) % 26);
  return out;
}

TEST(LoopDetection, RepeatedTextTripsAtTheThresholdWithASnippet) {
  LoopDetectionService guard(LoopLimits{30, 100});
  const std::string window = window_text(1);
  LoopCheck check;
  int pieces = 0;
  // The bound of 100 pieces ends the loop if the guard never trips. Pieces 1 to 29 pass and the
  // 30th sighting stops; the quoted snippet then holds the end of the previous piece followed by
  // the whole last one.
  while (!check.stop() && pieces < 100) {
    check = guard.check_content(window);
    ++pieces;
  }
  ASSERT_TRUE(check.stop());
  EXPECT_EQ(pieces, 30);
  EXPECT_EQ(check.message, "Repeating content detected: \"" + window.substr(30) + window + "...\"");
}

TEST(LoopDetection, TinyPiecesRecordEachWindowOnce) {
  // Text that never repeats, streamed a few characters at a time, must not
  // trip even a low threshold: each window is counted once, not once per
  // piece that follows it.
  LoopDetectionService guard(LoopLimits{3, 100});
  std::string text;
  for (int i = 0; i < 26; ++i) text += window_text(i);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    ASSERT_FALSE(guard.check_content(text.substr(at, 2)).stop()) << at;
  }
  // Past the 5000-byte history as well, and with characters of several bytes.
  LoopDetectionService wide(LoopLimits{2, 100});
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += "é" + std::to_string(i) + " ";
  // Steps of 8 bytes sometimes cut an accented letter in two: the one for i = 13 occupies bytes 55
  // and 56, on either side of a boundary. With a threshold of 2, recording a single window twice
  // would already trip.
  for (std::size_t at = 0; at < accented.size(); at += 8) {
    ASSERT_FALSE(wide.check_content(accented.substr(at, 8)).stop()) << at;
  }
}

TEST(LoopDetection, FencesPauseAndMarkupOrToolCallsResumeTheWatch) {
  const std::string window = window_text(3);
  struct Case {
    const char* name;
    std::vector<std::string> before;  // pieces between the fence and the repeats
    bool trips;
  };
  const Case cases[] = {
      {"paused after a fence", {}, false},
      {"a second fence keeps the pause", {"```"}, false},
      {"a list item resumes", {"- item"}, true},
      {"a heading resumes", {"# Title"}, true},
      {"a numbered item resumes", {"1. first"}, true},
      {"a table resumes", {"| a |\n|---|"}, true},
      {"a tool call resumes", {"<tool>"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopDetectionService guard(LoopLimits{3, 100});
    // One sighting is recorded before the fence pauses the watch. Six repeats follow, twice the
    // threshold, so a resumed watch trips whether or not that first sighting still counts.
    ASSERT_FALSE(guard.check_content(window).stop());
    ASSERT_FALSE(guard.check_content("```cpp").stop());
    for (const auto& piece : c.before) {
      // "<tool>" is a marker in the table, not text for the guard: it stands for a tool call.
      if (piece == "<tool>") {
        ASSERT_FALSE(guard.check_tool_call("read_file", "{}").stop());
      } else {
        ASSERT_FALSE(guard.check_content(piece).stop());
      }
    }
    bool tripped = false;
    for (int i = 0; i < 6 && !tripped; ++i) tripped = guard.check_content(window).stop();
    EXPECT_EQ(tripped, c.trips);
  }
}

TEST(LoopDetection, ToolCallsEmptyTheTextHistory) {
  // Two sightings before a tool call and two after never make three.
  LoopDetectionService guard(LoopLimits{3, 100});
  const std::string window = window_text(5);
  for (int round = 0; round < 4; ++round) {
    EXPECT_FALSE(guard.check_content(window).stop());
    EXPECT_FALSE(guard.check_content(window).stop());
    // The input changes with the round, so the rule for identical calls stays out of it. Over four
    // rounds the window is seen eight times, far above the threshold of 3, and passes because each
    // call clears the history.
    EXPECT_FALSE(guard.check_tool_call("t", std::to_string(round)).stop());
  }
}

}  // namespace
}  // namespace runtime::loop_detection
