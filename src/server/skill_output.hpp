#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "engine/conversation.hpp"
#include "engine/usage.hpp"
#include "server/skill_envelope.hpp"

// What a hosted skill's turn comes to, and how the results of the skills of
// one execution are merged: the pure parts of a deep skill run, apart from
// the threads and turns that produce them.
namespace server {

/// The result of one skill's turn.
struct HostedSkillRunResult {
  std::string skill;
  HostedSkillEnvelope envelope;
  std::vector<std::string> errors;
  runtime::TokenUsage usage;
};

/// A skill's result, or the text it failed with.
using HostedSkillOutcome = tl::expected<HostedSkillRunResult, std::string>;

/// The token counts of a whole execution (cache counts left out).
struct SkillUsageSummary {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  /// Never computed.
  std::optional<double> estimated_cost_usd;
};

/// The merged result of the skills of one execution.
struct SkillExecuteResponseDraft {
  SkillUsageSummary usage;
  HostedSkillContent content;
  HostedSkillPlan plan;
  std::vector<HostedSkillArtifact> artifacts;
  std::string status = "completed";
  std::vector<std::string> errors;
  SkillDataObject data;
};

/// The names in a skill's allowed-tools text: split at commas, tabs, line
/// feeds and spaces outside parentheses; what is inside parentheses (a
/// tool's argument pattern) is dropped; empty names are dropped.
std::vector<std::string> split_allowed_tools(std::string_view text);

/// The thinking budget of a skill's declared effort, compared exactly:
/// "low" 1000, "high" 15000, "max" 50000, any other text 5000; none without
/// an effort.
std::optional<std::uint32_t> skill_effort_budget(const std::optional<std::string>& effort);

/// The context as JSON with two spaces per level and members in byte order
/// of their names.
std::string indented_context(const nlohmann::json& context);

/// The system-prompt section that asks for the structured result through
/// StructuredOutput, with a note on the context block when there is one.
std::string structured_output_section(std::string_view skill_name, bool has_context);

/// The user's text of a skill turn: the query, or a stand-in when it is
/// blank, followed by the context block when there is a context.
std::string skill_user_text(std::string_view query, const std::optional<nlohmann::json>& context);

/// The envelope of the turn's last StructuredOutput result that reads as
/// one (results marked as errors and texts that are not JSON are passed
/// over); none when no result does.
std::optional<HostedSkillEnvelope> structured_result(const runtime::TurnSummary& summary);

/// The envelope made from the turn's assistant text, for a turn that gave
/// no structured result.
HostedSkillEnvelope prose_envelope(const runtime::TurnSummary& summary, std::string_view skill_name);

/// Appends the captured artifact records that read as artifacts, in order,
/// except those whose id an artifact of the envelope already has.
void add_captured_artifacts(HostedSkillEnvelope& envelope, const std::vector<nlohmann::json>& captured);

/// Merges the outcomes in order: each skill's steps, data members and
/// artifacts renamed after the skill, its Markdown joined with blank lines,
/// usage summed, failures as errors with the status "failed". An output
/// format of "content" (any case) keeps only the Markdown and the usage.
SkillExecuteResponseDraft merge_skill_outcomes(const std::vector<HostedSkillOutcome>& outcomes,
                                               std::string_view output_format);

}  // namespace server
