#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "events/records.hpp"
#include "orchestrator/router.hpp"

// Several slash commands handed over at once ("/bughunter src /diff-review
// /commit") run as a chain of background agents: commands that must see an
// earlier command's work wait for it, the rest run side by side in waves.
namespace orchestrator::moe {

struct ChainedCommand {
  std::optional<std::size_t> depends_on;  // an earlier index of the chain
  std::string raw;                        // the command's text, "/" included
  std::string name;                       // after "/" up to the first blank
  std::string args;                       // the rest, trimmed
  router::ActionCategory category = router::ActionCategory::Code;
  events::AgentType agent_type = events::AgentType::General;
};

/// Text that is not a chain of two or more commands, trimmed.
struct PlainPrompt {
  std::string text;
};

using ParsedChain = std::variant<PlainPrompt, std::vector<ChainedCommand>>;

struct MoePlan {
  std::vector<ChainedCommand> commands;
  std::vector<std::vector<std::size_t>> waves;  // indexes, ascending, in run order
};

/// A command starts at a "/" that opens the text or follows white space and
/// is followed by a letter or digit. Fewer than two commands give the whole
/// trimmed text as a plain prompt; so does text that does not start with
/// "/". Text before the first command start is dropped.
ParsedChain parse_command_chain(std::string_view text);

/// One command: none when the text is empty or does not start with "/".
std::optional<ChainedCommand> parse_single_command(std::string_view text);

/// The category and agent type of a command name (compared exactly); any
/// name the table does not list is code work for a General agent.
std::pair<router::ActionCategory, events::AgentType> classify_command(std::string_view name);

/// Waves in run order: each holds every command whose dependency ran in an
/// earlier wave.
MoePlan build_execution_plan(std::vector<ChainedCommand> commands);

/// The prompt that the agent of `command` is given.
std::string command_to_prompt(const ChainedCommand& command);

}  // namespace orchestrator::moe
