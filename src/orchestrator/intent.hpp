#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What kind of question a knowledge query is, and which expert persona
// answers it. Pure functions: the knowledge command is their only user, and
// the learning database stores the intent labels.
namespace orchestrator::knowledge {

enum class Intent : std::uint8_t { Factual, Conceptual, Procedural, Comparative, Strategic, Example, Diagnostic, General };

/// "factual", "conceptual", … "general": the text stored in the database.
std::string_view label(Intent intent);

/// A fixed keyword cascade over the ASCII-lower-cased text; the first group
/// with a hit decides (diagnostic, comparative, procedural, example,
/// strategic, factual, conceptual), else General.
Intent classify(std::string_view question);

struct Expert {
  std::string system_prompt;
  std::string_view model_tier;  // "fast", "balanced" or "capable"
  std::size_t max_results = 10;  // knowledge-base results to ask for
  Intent intent = Intent::General;
};

Expert expert_for(Intent intent);

/// The prompt the primary agent answers: persona, learnings (when any),
/// knowledge-base results (or a note that there were none), the question and
/// the closing feedback line. Nothing is escaped or shortened.
std::string build_synthesis_prompt(const Expert& expert, std::string_view query, std::string_view kb_results,
                                   std::string_view learnings);

}  // namespace orchestrator::knowledge
