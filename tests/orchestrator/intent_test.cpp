/*
 * Pins down, through tables of literal cases, how a question is sorted into an intent, which
 * expert the intent selects and how the final prompt is put together. These are three linked
 * steps: classify picks an Intent, expert_for turns it into a system prompt, model tier and result
 * count, and build_synthesis_prompt sets that prompt before the results, learnings and query. Much
 * of the expected text is literal, so changed wording or newlines fail here.
 */
#include "orchestrator/intent.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orchestrator::knowledge {
namespace {

// A question can fit several groups, and group order settles it: "Why does my build fail" is
// Diagnostic although "why is the sky blue" is Conceptual, and "what is the best way to learn" is
// Strategic although "what is the definition" is Factual.
TEST(IntentClassifier, FirstMatchingGroupDecides) {
  struct Case {
    const char* question;
    Intent intent;
  };
  const Case cases[] = {
      {"", Intent::General},
      {"tell me about rust", Intent::General},
      {"Why does my build fail", Intent::Diagnostic},
      {"why is the sky blue", Intent::Conceptual},
      {"WHY is the sky blue", Intent::Conceptual},
      {"debugging tips", Intent::Diagnostic},          // "bug" inside a longer word
      {"apples vs oranges", Intent::Comparative},
      {"apples vs. oranges", Intent::General},         // no blank after "vs"
      {"How to compare two files", Intent::Comparative},  // group order beats the prefix
      {"how do I deploy", Intent::Procedural},
      {" how do I deploy", Intent::General},           // not trimmed: the prefix misses
      {"installation notes", Intent::Procedural},
      {"show me a landing page", Intent::Example},
      {"what is the best way to learn", Intent::Strategic},
      {"what is the definition", Intent::Factual},
      {"definition of done", Intent::Factual},
      {" what is X", Intent::General},
      {"whom to ask", Intent::General},                // "who " needs its blank
      {"explain closures", Intent::Conceptual},
      {"the theory behind it", Intent::Conceptual},
      {"ERROR in the build", Intent::Diagnostic},
      {"ÉRROR", Intent::General},                      // only A-Z fold
  };
  for (const auto& c : cases) {
    // Labels are compared instead of enum values so that a failure prints readable names next to
    // the question.
    EXPECT_EQ(label(classify(c.question)), label(c.intent)) << '"' << c.question << '"';
  }
}

TEST(ExpertRouter, EachIntentHasItsPersonaTierAndResultCount) {
  struct Case {
    Intent intent;
    const char* label;
    const char* opening;
    const char* closing_end;
    const char* tier;
    std::size_t max_results;
  };
  const Case cases[] = {
      {Intent::Factual, "factual", "You are a knowledge expert. Give a precise", "quote it directly.", "fast", 5},
      {Intent::Conceptual, "conceptual", "You are a knowledge expert. Explain", "then add depth.", "balanced", 10},
      {Intent::Procedural, "procedural", "You are a knowledge expert. Provide clear", "section at the end.", "balanced", 8},
      {Intent::Comparative, "comparative", "You are a knowledge expert. Compare", "clear recommendation.", "balanced", 10},
      {Intent::Strategic, "strategic", "You are a senior strategy advisor. Analyze", "prioritized action items.",
       "capable", 10},
      {Intent::Example, "example", "You are a knowledge expert. Provide multiple", "when to use it.", "balanced", 8},
      {Intent::Diagnostic, "diagnostic", "You are a senior diagnostics expert. Analyze", "actionable fixes.", "capable",
       10},
      {Intent::General, "general", "You are a knowledge expert. Answer", "\nBe comprehensive but concise.", "balanced",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Expert e = expert_for(c.intent);
    EXPECT_EQ(label(c.intent), c.label);
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(e.system_prompt.rfind(c.opening, 0), 0u) << e.system_prompt;
    EXPECT_TRUE(e.system_prompt.ends_with(c.closing_end)) << e.system_prompt;
    // build_synthesis_prompt separates its sections with blank lines, so the system prompt must
    // not contain one of its own.
    EXPECT_EQ(e.system_prompt.find("\n\n"), std::string::npos);
    EXPECT_EQ(e.model_tier, c.tier);
    EXPECT_EQ(e.max_results, c.max_results);
    EXPECT_EQ(e.intent, c.intent);
  }
  EXPECT_EQ(expert_for(Intent::General).system_prompt,
            "You are a knowledge expert. Answer comprehensively. If the question is ambiguous, address the most "
            "likely interpretation.\nBe comprehensive but concise.");
}

TEST(ExpertRouter, SynthesisPromptJoinsItsPartsInOrder) {
  const Expert e = expert_for(Intent::General);
  const std::string closing = "\n\n---\n*After answering, I'll ask for your feedback to help me learn and improve.*";
  // Empty results and empty learnings are treated differently: missing results are replaced by a
  // sentence telling the model to use its training knowledge, while missing learnings leave no
  // trace.
  EXPECT_EQ(build_synthesis_prompt(e, "q?", "", ""),
            e.system_prompt + "\n\nNo knowledge base results were found. Answer from your training knowledge." +
                "\n\n## User Query\nq?" + closing);
  // The learnings arrive already wrapped in their tag with a newline at each end. The expected
  // text has one line break before the opening tag and a blank line after the closing one.
  EXPECT_EQ(build_synthesis_prompt(e, "q?", "{\"r\":1}", "\n<past-learnings>\n- [a] b\n</past-learnings>\n"),
            e.system_prompt + "\n\nYou have learned from past interactions:\n<past-learnings>\n- [a] b\n"
                              "</past-learnings>\n\nApply these learnings to improve your response." +
                "\n\n<knowledge-base-results>\n{\"r\":1}\n</knowledge-base-results>" + "\n\n## User Query\nq?" +
                closing);
}

}  // namespace
}  // namespace orchestrator::knowledge
