#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/shared_text.hpp"

// The records and words carried inside UiEvent messages. They are only
// written (see ui_event.hpp), never read back.
namespace events {

enum class AgentType : std::uint8_t { Primary, Explore, Plan, General };
enum class AgentStatus : std::uint8_t { Pending, Running, Completed, Failed };

/// "Primary", "Explore", "Plan", "General": capitalised, unlike message tags.
std::string_view agent_type_word(AgentType type);
/// "Pending", "Running", "Completed", "Failed".
std::string_view agent_status_word(AgentStatus status);

enum class DiffLineKind : std::uint8_t { Context, Added, Removed };

/// "context", "added", "removed".
std::string_view diff_line_kind_word(DiffLineKind kind);

struct DiffLine {
  DiffLineKind kind = DiffLineKind::Context;
  std::string text;
};

/// The line a patch line (" x", "-x", "+x") stands for: its mark read as
/// the kind and cut off; any other line is context, taken whole.
DiffLine diff_line(std::string patch_line);

/// Where a text stands inside another.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct DiffHunk {
  std::uint64_t new_start = 0;
  std::uint64_t old_start = 0;
  /// The lines of a hunk built with them.
  std::vector<DiffLine> lines;
  /// Or, for a hunk read from a file tool's answer, where its array of
  /// patch lines stands in that answer (`DiffInfo::answer`): its lines are
  /// read out of it as the event is written, never held beside it, for an
  /// edit of a large file has hundreds of thousands. Its string elements
  /// are the hunk's lines, after `lines`.
  std::optional<TextSpan> answer_lines;
};

/// The change a tool made to one file.
struct DiffInfo {
  std::string file_path;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::vector<DiffHunk> hunks;
  /// The answer the hunks' `answer_lines` stand in, shared with the call's
  /// result.
  support::SharedText answer;
};

/// Hands `line` each line of `hunk` in order; stops, returning false, when
/// `line` does, or when the text at the hunk's `answer_lines` is not an
/// array (or is cut short).
bool for_each_diff_line(const DiffInfo& diff, const DiffHunk& hunk, const std::function<bool(DiffLine)>& line);

/// Every line of `hunk`, held: for tests and small diffs.
std::vector<DiffLine> diff_lines(const DiffInfo& diff, const DiffHunk& hunk);

/// One call of a tool-call batch. `status` is one of "validating",
/// "awaiting_approval", "scheduled", "executing", "success", "error",
/// "cancelled".
struct ToolCallSnapshot {
  std::string call_id;
  std::string tool_name;
  std::string status;
  std::string args_preview;
  bool args_modified_by_hook = false;
  bool args_modified_by_user = false;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> output_preview;
  bool is_error = false;
};

struct AskUserOption {
  std::string value;
  std::string label;
  std::optional<std::string> description;
  std::optional<std::string> detail;
  std::optional<std::string> group;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::string> badge;
};

/// One knowledge-base hit. A score that is not finite is written as null.
struct KbChunkResult {
  std::string chunk_id;
  std::string text;
  std::string snippet;
  double score = 0;
  std::string category_label;
  std::string content_type;
  std::string citation_label;
  bool has_timestamps = false;
  bool graph_expanded = false;
};

struct SubQuestionResult {
  std::string sub_question;
  std::string intent;
  std::vector<KbChunkResult> results;
};

struct SkillInfo {
  std::string name;
  std::string description;
  std::string scope;
};

struct DiscoveredAgentInfo {
  std::string name;
  std::string description;
  std::string model;
  std::string scope;
  std::string effort;
  std::string allowed_tools;
};

/// A request from a running agent for one more agent, optionally shaped by
/// a named agent definition.
struct AgentSpawnRequest {
  std::string task;
  std::string parent_id;
  std::optional<std::string> model;
  std::optional<std::string> definition;
  AgentType agent_type = AgentType::General;
};

}  // namespace events
