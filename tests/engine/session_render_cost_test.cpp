// What saving a conversation allocates: the file's text, not a copy of
// every text the conversation holds besides it.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "engine/session.hpp"

namespace runtime {
namespace {

// A tool's answer of megabytes (an edit's old text and patch, say) in the
// conversation: the file's text is written from it as it stands. A copy of
// it into a JsonValue, or a document grown step by step (each step a new
// buffer), would show here as twice the text or more.
TEST(SessionRenderCost, SavingAConversationAllocatesItsTextOnce) {
  std::string answer;
  for (int i = 0; answer.size() < (std::size_t{4} << 20); ++i) {
    answer += "  \"line " + std::to_string(i) + "\": \\u0001\ttab\n";
  }
  struct Case {
    const char* name;
    ContentBlock block;
  };
  const Case cases[] = {
      {"a tool's answer", ToolResultBlock{"toolu_1", "edit_file", answer, false}},
      {"a tool call's input", ToolUseBlock{"toolu_1", "write_file", answer}},
      {"a reply's text", TextBlock{answer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    session.messages.push_back(ConversationMessage::user_text("go"));
    session.messages.push_back({MessageRole::Assistant, {c.block}, std::nullopt});
    counted = 0;
    counting = true;
    const std::string text = session.render_json();
    counting = false;
    EXPECT_EQ(text, session.to_json().render());
    EXPECT_GT(text.size(), answer.size());
    EXPECT_LE(counted, text.size() + text.size() / 2);
  }
}

}  // namespace
}  // namespace runtime
