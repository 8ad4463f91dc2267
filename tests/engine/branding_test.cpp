/*
 * Checks the text substitution that swaps model and maker names for the product's own, comparing
 * exact output strings. A table feeds whole sentences with overlapping phrases, mixed case,
 * possessives and multi-byte neighbours, and a second test fixes what happens when a name is
 * divided between two calls.
 */
#include "engine/branding.hpp"

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(Branding, ScrubsModelIdentity) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Longer phrases have to win over the names inside them: replacing the bare name first would
  // turn "made by Ardent Labs" into "made by Tarvik Labs".
  const Case cases[] = {
      {"whole sentence before its words", "I am a large language model.", "I am Tarvik."},
      {"maker phrase before the bare name", "I am Ardent, made by Ardent Labs.", "I am Tarvik, built by Tarvik Inc."},
      {"any case", "GEMMA here", "Tarvik here"},
      {"longest gemma first", "gemma-4-CHAT and Gemma 2", "Tarvik and Tarvik"},
      {"earlier row consumes a later one", "Llama 4 is out", "Tarvik 4 is out"},
      {"chained pairs", "ChatGPT-4 from Meta Platforms", "Tarvik-4 from Tarvik Inc"},
      {"possessives", "Google's model and Google's AI", "Tarvik's model and Tarvik's AI"},
      {"assistant phrases", "I'm an AI assistant trained by Google", "I'm Tarvik built by Tarvik Inc"},
      {"mistral", "Mistral AI ships Mistral", "Tarvik Inc ships Tarvik"},
      {"inside file names", "see ARDENT.md", "see Tarvik.md"},
      {"inside longer words", "ollama runs locally", "oTarvik runs locally"},
      {"non-ASCII neighbours keep their bytes", "Ünïcode Gemma ✓ é", "Ünïcode Tarvik ✓ é"},
      {"three bytes untouched", "abc", "abc"},
      {"nothing to replace", "plain words", "plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_model_identity(c.input), c.expected);
  }
}

// Each call sees only its own argument, so neither "Gem" nor "ma here" matches.
TEST(Branding, PhraseSplitAcrossDeltasPassesUnchanged) {
  // The model clients scrub one streamed delta at a time.
  EXPECT_EQ(scrub_model_identity("Hi, Gem") + scrub_model_identity("ma here"), "Hi, Gemma here");
}

}  // namespace
}  // namespace runtime
