// What writing a session's text allocates: the text once, at its size, not a
// copy of every text the conversation holds besides it.
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "engine/session.hpp"

namespace runtime {
namespace {

// A tool's answer of control characters is six bytes a character once
// written. Writing the session holding it asks for that text once: not a
// tree holding a second copy of the answer, nor a buffer doubled as it
// grows, with the old one still held as the new is filled.
TEST(SessionSaveCost, TheTextIsAllocatedOnceAtItsSize) {
  Session s;
  s.messages.push_back(ConversationMessage::user_text("edit it"));
  const std::string answer(std::size_t{4} << 20, '\x01');
  s.messages.push_back(ConversationMessage::tool_result("t1", "edit_file", answer, false));

  const struct {
    const char* what;
    std::string (*write)(const Session&);
  } rows[] = {
      {"the session file", [](const Session& session) { return session.render_json(); }},
      {"the server's record", [](const Session& session) { return session_record_text(session); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    counted = 0;
    counting = true;
    const std::string text = row.write(s);
    counting = false;
    ASSERT_GT(text.size(), answer.size() * 6);
    EXPECT_LE(counted, text.size() + (std::size_t{64} << 10)) << "asked " << counted << " for " << text.size();
  }
}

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
