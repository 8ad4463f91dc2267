#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session.hpp"

// Shrinks a long conversation: older messages become one system message with
// a summary assembled from the messages themselves (no model is asked), and
// the newest messages stay verbatim. A session that already opens with such a
// summary is compacted by merging the earlier summary's highlights into the
// new one.
namespace runtime {

struct CompactionConfig {
  /// How many of the newest messages stay verbatim.
  std::size_t preserve_recent_messages = 10;
  /// The estimate at or above which compaction happens.
  std::size_t max_estimated_tokens = 100000;
};

struct CompactionResult {
  /// The summary with its <summary> tags; empty when nothing was compacted.
  std::string summary;
  /// format_compact_summary(summary); empty when nothing was compacted.
  std::string formatted_summary;
  Session compacted_session;
  /// Messages summarised, not counting an earlier summary message replaced.
  std::size_t removed_message_count = 0;
};

/// Rough token count of the whole session: per block, bytes / 4 + 1.
std::size_t estimate_session_tokens(const Session& session);

/// True when more messages than the preserved ones exist (an earlier summary
/// message not counted) and their estimate, preserved ones included, reaches
/// the threshold.
bool should_compact(const Session& session, const CompactionConfig& config);

/// The session with its older messages replaced by one summary message.
/// Returns a copy of `session` with empty summaries and a count of 0 when
/// there is nothing to compact. A tool result is never kept without the
/// message holding its call: the preserved window widens back to that call,
/// and when that leaves nothing to summarise the session is returned as is.
CompactionResult compact_session(const Session& session, const CompactionConfig& config);

/// `summary` with any <analysis> block removed, the <summary> tags turned into
/// a "Summary:" line, runs of blank lines collapsed and the ends trimmed.
std::string format_compact_summary(std::string_view summary);

/// The text of the system message that opens a compacted session.
std::string get_compact_continuation_message(std::string_view summary, bool suppress_follow_up_questions,
                                             bool recent_messages_preserved);

/// `text` cut to `max_chars` Unicode characters plus "…"; unchanged when it
/// is no longer than that.
std::string truncate_summary(std::string_view text, std::size_t max_chars);

/// One block as a timeline entry, at most 160 characters (plus "…").
std::string summarize_block(const ContentBlock& block);

/// The summary carried by a continuation message; none unless `message` is a
/// system message whose first non-blank text starts with the preamble.
std::optional<std::string> extract_existing_compacted_summary(const ConversationMessage& message);

/// The lines of a summary before its timeline, without blank lines and the
/// "Summary:" / "Conversation summary:" headings; leading blanks kept.
std::vector<std::string> extract_summary_highlights(std::string_view summary);

/// Tokens of `text` that look like paths to source or document files, in
/// order of appearance (duplicates kept).
std::vector<std::string> extract_file_candidates(std::string_view text);

}  // namespace runtime
