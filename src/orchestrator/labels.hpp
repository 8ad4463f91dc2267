#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Short texts the orchestrator shows for its agents.
namespace orchestrator {

/// The error of the `agent_failed` event that reports an agent a cancel
/// stopped.
inline constexpr std::string_view kCancelledByUser = "Cancelled by user";

/// The info message that answers a cancel without an agent id when the
/// primary agent runs nothing: no cancel is reported where none happened.
inline constexpr std::string_view kNothingToCancel = "Nothing to cancel: the primary agent is not running.";

/// "{summary} [{queued} queued]" while follow-ups wait, else the summary.
std::string primary_status_label(std::string_view summary, std::size_t queued);

/// "[background] {text}", the text cut to at most 40 bytes. The cut moves
/// back to the start of a character rather than split one.
std::string background_label(std::string_view text);

}  // namespace orchestrator

namespace orchestrator::worker {

/// The text when it has at most `max_chars` characters; else its first
/// `max_chars` - 3 characters and "..." (the first `max_chars` when
/// `max_chars` is below 4). Characters are Unicode scalar values.
std::string truncate_utf8(std::string_view text, std::size_t max_chars);

}  // namespace orchestrator::worker
