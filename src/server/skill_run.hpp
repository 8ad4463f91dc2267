#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "config/skill_definition.hpp"
#include "engine/session.hpp"
#include "server/sessions.hpp"
#include "server/skill_catalog.hpp"
#include "server/skill_output.hpp"
#include "server/state.hpp"
#include "server/turn.hpp"
#include "support/sync.hpp"

namespace tools {
class GlobalToolRegistry;
}

// The deep mode of a hosted skill execution: every selected skill runs as a
// server turn of its own, side by side, asked to hand its result over
// through StructuredOutput; the results are merged in selection order.
namespace server {

/// What the skills of one deep execution share.
struct DeepSkillRun {
  std::string user_id;
  std::string session_id;
  std::string conversation_id;
  std::string query;
  /// Compact JSON text; none when the request had none or null.
  std::optional<std::string> context;
  /// The working directory as the session stores it.
  std::string working_dir;
  /// Where the skills' tools work: the tenant's workspace or a folder in it.
  std::filesystem::path workspace;
  /// The definitions of the catalogue's effective entries, in catalogue order.
  std::vector<runtime::SkillDefinition> visible_skills;
  /// In selection order.
  std::vector<HostedSkillCatalogEntry> selected;
  std::string output_format = "full";
  std::vector<ImageInput> images;
};

/// The conversation a deep run leaves: the query and the merged Markdown.
struct ExecutionSession {
  std::string session_id;
  std::string conversation_id;
  std::string model;
  std::string cwd;
  runtime::Session conversation;
};

/// The tools a hosted skill's turn may run: the names its allowed-tools text
/// gives (or the hosted-safe set when it gives none), kept only when the
/// registry has them and the hosted-safe set holds them, plus
/// StructuredOutput. A skill file is outside input (uploads), so declaring a
/// tool never grants more than a server turn gets. Fails with "invalid
/// allowed-tools for `{name}`: {reason}" for a name no tool has.
tl::expected<std::set<std::string>, std::string> hosted_skill_tools(const runtime::SkillDefinition& skill,
                                                                    const tools::GlobalToolRegistry& registry,
                                                                    bool hosted);

/// One skill's turn, its model calls failing over through `executions`
/// (three attempts each, no notices). Blocks.
HostedSkillOutcome run_hosted_skill_turn(const AppState& state, const TurnEnvironment& env, const DeepSkillRun& run,
                                         const runtime::SkillDefinition& skill,
                                         const std::vector<host::ResolvedProviderExecution>& executions,
                                         const EventSender& sender, const support::CancelFlag& stop);

/// One skill with provider failover, publishing its start, end and
/// structured result; a provider that does not resolve fails it without an
/// event. Blocks.
HostedSkillOutcome run_hosted_skill(const AppState& state, const TurnEnvironment& env, const DeepSkillRun& run,
                                    const HostedSkillCatalogEntry& entry, const EventSender& sender,
                                    const support::CancelFlag& stop);

/// Runs every selected skill at the same time and merges their outcomes in
/// selection order. Fails with the skill's text when the only skill fails,
/// and with "skill execution thread panicked" when a skill's thread ends
/// abnormally. Blocks until every skill has ended.
tl::expected<std::pair<SkillExecuteResponseDraft, ExecutionSession>, std::string> execute_selected_skills_blocking(
    const AppState& state, const TurnEnvironment& env, const DeepSkillRun& run, const EventSender& sender,
    const support::CancelFlag& stop);

}  // namespace server
