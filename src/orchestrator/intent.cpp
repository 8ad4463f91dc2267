/*
 * Sorts a question into an intent by matching fixed English phrases, then turns that intent into
 * instructions for a model. The intent from classify goes to expert_for, which builds a system
 * prompt with a tier and a result limit; build_synthesis_prompt then joins that prompt with the
 * query, the knowledge base results and earlier learnings. The functions share no mutable state,
 * so the outcome depends on the arguments alone.
 */
#include "orchestrator/intent.hpp"

#include <initializer_list>

#include "support/utf8.hpp"

namespace orchestrator::knowledge {

namespace {

using Words = std::initializer_list<std::string_view>;

// Matches substrings, not whole words: "bug" is also found in "debugger" and "issue" in "tissue".
// A phrase that needs a word boundary has to carry its own spaces.
bool contains_any(std::string_view text, Words words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// substr stops at the end of the text, so a question shorter than the phrase compares unequal
// instead of reading past it, and an empty question matches nothing.
bool starts_with_any(std::string_view text, Words words) {
  for (const auto word : words) {
    if (text.substr(0, word.size()) == word) return true;
  }
  return false;
}

// The views own nothing. They may outlive row_for because they point at string literals, so a row
// must not be given text built at run time.
struct ExpertRow {
  std::string_view opening;
  std::string_view instruction;
  std::string_view closing;
  std::string_view tier;
  std::size_t max_results;
};

constexpr std::string_view kExpert = "You are a knowledge expert. ";

// With no default label, a compiler that checks switches can point out a newly added intent that
// has no row. General breaks out to the row after the switch, which also serves any value without
// a case.
ExpertRow row_for(Intent intent) {
  switch (intent) {
    case Intent::Factual:
      return {kExpert, "Give a precise, factual answer with specific details. Cite sources if available.",
              "\nAnswer concisely and precisely. If the KB results contain the answer, quote it directly.", "fast", 5};
    case Intent::Conceptual:
      return {kExpert, "Explain the concept thoroughly. Use analogies and build understanding from fundamentals.",
              "\nBuild understanding progressively. Start with the simple version, then add depth.", "balanced", 10};
    case Intent::Procedural:
      return {kExpert,
              "Provide clear step-by-step instructions. Number each step. Include prerequisites and common pitfalls.",
              "\nUse numbered steps. Include prerequisites at the top. Add 'Common pitfalls' section at the end.",
              "balanced", 8};
    case Intent::Comparative:
      return {kExpert,
              "Compare the options systematically. Use a structured format (pros/cons, table). Give a "
              "recommendation.",
              "\nUse a comparison table if appropriate. End with a clear recommendation.", "balanced", 10};
    case Intent::Strategic:
      return {"You are a senior strategy advisor. ",
              "Analyze the situation and recommend the best approach. Consider trade-offs, constraints, and "
              "long-term implications.",
              "\nConsider multiple angles. End with prioritized action items.", "capable", 10};
    case Intent::Example:
      return {kExpert,
              "Provide multiple concrete examples. Show code, templates, or real-world cases. Annotate each example.",
              "\nProvide at least 3 examples. Annotate each with context and when to use it.", "balanced", 8};
    case Intent::Diagnostic:
      return {"You are a senior diagnostics expert. ",
              "Analyze what went wrong. Identify root causes. Suggest specific fixes ordered by likelihood.",
              "\nStart with the most likely cause. Provide specific, actionable fixes.", "capable", 10};
    case Intent::General:
      break;
  }
  return {kExpert, "Answer comprehensively. If the question is ambiguous, address the most likely interpretation.",
          "\nBe comprehensive but concise.", "balanced", 10};
}

}  // namespace

std::string_view label(Intent intent) {
  switch (intent) {
    case Intent::Factual: return "factual";
    case Intent::Conceptual: return "conceptual";
    case Intent::Procedural: return "procedural";
    case Intent::Comparative: return "comparative";
    case Intent::Strategic: return "strategic";
    case Intent::Example: return "example";
    case Intent::Diagnostic: return "diagnostic";
    case Intent::General: break;
  }
  return "general";
}

// The first matching group wins, so the order of the tests is part of the result. "How to fix a
// crash" is Diagnostic because "crash" is tested before the opening "how to", and "What is the
// difference between TCP and UDP" is Comparative, not Factual. Moving a group or adding a broad
// phrase to an early one reclassifies questions that later groups now receive.
Intent classify(std::string_view question) {
  // Phrases in the lists below must be lower case, or they can never match.
  const std::string q = support::ascii_lower(question);
  if (contains_any(q, {"what went wrong", "why does", "error", "bug", "issue", "problem", "not working", "fails",
                       "crash", "debug"}))
    return Intent::Diagnostic;
  // The spaces around "vs" keep it from matching inside a word, but they also mean "tabs vs.
  // spaces" is not caught here and ends as General.
  if (contains_any(q, {"difference between", "compare", " vs ", "versus", "which is better", "pros and cons",
                       "trade-off"}))
    return Intent::Comparative;
  if (starts_with_any(q, {"how do", "how to", "how can"}) ||
      contains_any(q, {"step by step", "steps to", "guide to", "tutorial", "walkthrough", "set up", "configure",
                       "install"}))
    return Intent::Procedural;
  if (contains_any(q, {"example", "show me", "demonstrate", "sample", "template", "code for"})) return Intent::Example;
  if (contains_any(q, {"best approach", "best way", "strategy", "recommend", "should i", "optimal", "what approach",
                       "best practice"}))
    return Intent::Strategic;
  // The trailing spaces matter: "who " leaves out "whose" and "when " leaves out "whenever".
  if (starts_with_any(q, {"what is", "what are", "who ", "when ", "where ", "define "}) ||
      contains_any(q, {"meaning of", "definition of"}))
    return Intent::Factual;
  // "Why is the sky blue" gets here, while "Why does the sky look blue" was already taken as
  // Diagnostic by "why does".
  if (starts_with_any(q, {"explain", "why "}) ||
      contains_any(q, {"how does", "how works", "concept of", "understand", "theory behind", "principle"}))
    return Intent::Conceptual;
  return Intent::General;
}

// "What is DNS?" classifies as Factual, so it yields the "fast" tier and a limit of 5 results.
Expert expert_for(Intent intent) {
  const ExpertRow row = row_for(intent);
  std::string prompt;
  prompt.reserve(row.opening.size() + row.instruction.size() + row.closing.size());
  // No separators are added, so each opening must end with a space and each closing must begin
  // with a newline.
  prompt.append(row.opening).append(row.instruction).append(row.closing);
  return Expert{std::move(prompt), row.tier, row.max_results, intent};
}

std::string build_synthesis_prompt(const Expert& expert, std::string_view query, std::string_view kb_results,
                                   std::string_view learnings) {
  // Works on a copy, so one Expert can serve several queries.
  std::string out = expert.system_prompt;
  if (!learnings.empty()) {
    out.append("\n\nYou have learned from past interactions:")
        .append(learnings)
        .append("\nApply these learnings to improve your response.");
  }
  if (!kb_results.empty()) {
    out.append("\n\n<knowledge-base-results>\n").append(kb_results).append("\n</knowledge-base-results>");
  } else {
    // Says outright that the search found nothing, since several expert prompts refer to sources
    // or KB results.
    out.append("\n\nNo knowledge base results were found. Answer from your training knowledge.");
  }
  out.append("\n\n## User Query\n").append(query);
  out.append("\n\n---\n*After answering, I'll ask for your feedback to help me learn and improve.*");
  return out;
}

}  // namespace orchestrator::knowledge
