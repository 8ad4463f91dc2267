#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

// Prompts sent while the primary agent runs are queued as follow-ups. The
// worker stops the running turn at its next model call after a tool call
// has finished and runs the oldest follow-up as the next turn. The state is
// shared by the event loop and the worker threads behind one ordinary mutex;
// every operation here is called with it held and never waits.
namespace orchestrator::steering {

inline constexpr std::size_t kFollowUpCapacity = 8;

/// One queued follow-up: the resolved request of a primary run.
struct QueuedPrompt {
  std::string prompt;  // with its context files already prepended
  std::string task_summary;
  std::string model;
  std::optional<std::uint32_t> thinking_budget;
};

/// The queue was full; the prompt was dropped.
struct QueueFull {
  std::size_t capacity = kFollowUpCapacity;

  /// What the user is told: "Primary follow-up queue is full (8). Wait for
  /// the current run to drain before sending more prompts."
  std::string message() const;
};

struct PrimaryFollowUpState {
  std::deque<QueuedPrompt> queue;  // oldest first
  std::uint64_t generation = 0;    // primary runs started; saturates
  bool running = false;
  bool tool_boundary = false;      // a tool call finished since the last model call

  /// Appends the prompt and returns the new length; refuses it when
  /// kFollowUpCapacity prompts already wait.
  tl::expected<std::size_t, QueueFull> enqueue(QueuedPrompt prompt);

  /// Ends the run: empties the queue, clears both flags. Returns how many
  /// prompts were dropped.
  std::size_t cancel_run();

  /// Empties the queue and clears the tool boundary; `running` stays.
  /// Returns how many prompts were dropped.
  std::size_t clear_queue();

  /// A new primary run: counts it, sets `running`, clears the boundary.
  /// Returns the run's generation, which it hands to finish_run.
  std::uint64_t start_run();

  /// The run of `run_generation` has ended. A failed run drops the waiting
  /// follow-ups; the flags are cleared only when no newer run has started.
  void finish_run(std::uint64_t run_generation, bool failed);

  /// A tool call has finished.
  void mark_tool_boundary() { tool_boundary = true; }

  /// At the start of a model call: reads and clears the boundary; true when
  /// it was set and a follow-up waits, so the turn should stop here.
  bool should_stop_for_follow_up();

  /// After a turn attempt: clears the boundary and takes the oldest
  /// follow-up, if any, to run as the next turn.
  std::optional<QueuedPrompt> next_follow_up();
};

/// The text with its white-space runs collapsed to single blanks and its
/// ends trimmed; when that is longer than `max_chars` characters, its first
/// `max_chars` - 3 characters and "..." (just the first `max_chars` when
/// `max_chars` is below 4).
std::string summarize_prompt(std::string_view text, std::size_t max_chars);

}  // namespace orchestrator::steering
