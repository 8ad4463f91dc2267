// What writing a session's text allocates: the text once, at its size.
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

}  // namespace
}  // namespace runtime
