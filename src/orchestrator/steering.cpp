/*
 * Tracks whether a primary run is active and which prompts wait behind it. Starting a run hands
 * out a generation number, and finishing must give it back so that a late finish can be told from
 * the current one. Between the two, a finished tool call sets a boundary flag, which the next
 * model call consumes to decide whether to yield to the oldest waiting prompt.
 */
#include "orchestrator/steering.hpp"

#include <limits>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace orchestrator::steering {

std::string QueueFull::message() const {
  return fmt::format(
      "Primary follow-up queue is full ({}). Wait for the current run to drain before sending more prompts.",
      capacity);
}

tl::expected<std::size_t, QueueFull> PrimaryFollowUpState::enqueue(QueuedPrompt prompt) {
  // Checked before the push: with 7 waiting the prompt is taken and 8 returned, the next one is
  // refused.
  if (queue.size() >= kFollowUpCapacity) return tl::make_unexpected(QueueFull{});
  queue.push_back(std::move(prompt));
  return queue.size();
}

std::size_t PrimaryFollowUpState::cancel_run() {
  running = false;
  return clear_queue();
}

std::size_t PrimaryFollowUpState::clear_queue() {
  const std::size_t dropped = queue.size();
  queue.clear();
  tool_boundary = false;
  return dropped;
}

std::uint64_t PrimaryFollowUpState::start_run() {
  // Stops at the maximum instead of wrapping to 0, so numbers never go backwards.
  if (generation != std::numeric_limits<std::uint64_t>::max()) ++generation;
  running = true;
  tool_boundary = false;
  return generation;
}

void PrimaryFollowUpState::finish_run(std::uint64_t run_generation, bool failed) {
  if (failed) clear_queue();
  // An older run ending after a newer one started must not clear the newer
  // run's flags.
  if (generation != run_generation) return;
  running = false;
  tool_boundary = false;
}

bool PrimaryFollowUpState::should_stop_for_follow_up() {
  // The flag is consumed even when the queue is empty, so a prompt queued afterwards waits for
  // another tool call to finish.
  const bool crossed = tool_boundary;
  tool_boundary = false;
  return crossed && !queue.empty();
}

std::optional<QueuedPrompt> PrimaryFollowUpState::next_follow_up() {
  tool_boundary = false;
  if (queue.empty()) return std::nullopt;
  QueuedPrompt next = std::move(queue.front());
  queue.pop_front();
  return next;
}

std::string summarize_prompt(std::string_view text, std::size_t max_chars) {
  std::string joined;
  for (auto word : support::split_unicode(text, support::is_unicode_whitespace)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return support::utf8_truncate_with_ellipsis(joined, max_chars);
}

}  // namespace orchestrator::steering
