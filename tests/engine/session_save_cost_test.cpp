// What writing a session's text allocates: the text once, at its size, not a
// copy of every text the conversation holds besides it.
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "counting_new.hpp"
#include "engine/scheduler.hpp"
#include "engine/session.hpp"
#include "engine/tool_input.hpp"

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

// Saving a session writes its long texts to the file a slice at a time as
// they are escaped: a 4 MiB answer of control characters (24 MiB once
// escaped) costs slices, not a text of the whole file, and the file reads
// as the text the session renders.
TEST(SessionSaveCost, ASaveWritesLongTextsInSlices) {
  Session s;
  s.messages.push_back(ConversationMessage::user_text("edit it"));
  std::string answer(std::size_t{4} << 20, '\x01');
  answer += "é and the end";
  s.messages.push_back(ConversationMessage::tool_result("t1", "edit_file", answer, false));
  char dir_template[] = "/tmp/tarvik-save-cost-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path path = std::filesystem::path(dir_template) / "session.json";

  counted = 0;
  largest = 0;
  counting = true;
  const auto saved = s.save_to_path(path);
  counting = false;
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_LE(largest, std::size_t{1} << 20) << "one request of " << largest;
  EXPECT_LE(counted, std::size_t{4} << 20) << "asked " << counted;

  std::ifstream in(path, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(written == s.render_json()) << written.size() << " bytes written";
  const auto loaded = Session::load_from_path(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, s);
  std::filesystem::remove_all(dir_template);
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

// A tool call's input and output may each be a whole file. The scheduler
// reads the input into a value only for someone who asks for it, and the
// states an observer is sent for each change share the input and the output
// rather than copy them: a call costs its executor's answer, not that answer
// and its input again for every change.
TEST(SchedulerCost, AnObservedCallCostsItsAnswerNotCopiesOfItsInput) {
  struct Ignores : SchedulerObserver {
    void on_event(SchedulerEvent) override { ++told; }
    int told = 0;
  };
  struct Answers : ToolExecutor {
    ToolAnswer execute(const std::string&, const std::string& input) override {
      seen = input.size();
      return std::string(input.size(), 'a');
    }
    std::size_t seen = 0;
  };
  const std::size_t bytes = std::size_t{4} << 20;
  const std::string input = "{\"content\":\"" + std::string(bytes, 'x') + "\"}";
  Ignores observer;
  Answers executor;
  HookRunner hooks;
  const PermissionPolicy policy(PermissionMode::DangerFullAccess);
  std::vector<PendingCall> calls{{"A", "write_file", input}};
  start_counting();
  auto done = execute_batch("batch-cost", std::move(calls), executor, policy, hooks, nullptr, observer);
  counting = false;
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(executor.seen, input.size());
  EXPECT_GE(observer.told, 4);
  EXPECT_LE(counted, input.size() + (std::size_t{1} << 20)) << "asked " << counted;
}

// The preview of a whole file to write is its head: the input is read with
// its long strings cut to what the head shows, neither copied nor decoded
// whole (a decoded string of megabytes costs several times its size while
// it is read).
TEST(ToolInputCost, APreviewOfALargeInputCostsItsHead) {
  const std::string content(std::size_t{8} << 20, 'w');
  const auto input = ToolInput::from_text(support::SharedText(R"({"path":"big.txt","content":")" + content + "\"}"));
  start_counting();
  const std::string head = input.compact_head(484);
  counting = false;
  EXPECT_EQ(head, R"({"content":")" + content.substr(0, 484 - 12));
  EXPECT_LT(most_held, std::int64_t{256} << 10) << "held " << most_held;
}

// An input a reply left unfinished is not JSON: its value is its text, and
// its preview the head of that text as a string, read from the head alone,
// not by a parse of the whole that fails at its end and a copy of it.
TEST(ToolInputCost, APreviewOfALargeUnfinishedInputCostsItsHead) {
  const std::string text = R"({"path":"big.txt","content":")" + std::string(std::size_t{8} << 20, 'w');
  const auto input = ToolInput::from_text(support::SharedText(text));
  start_counting();
  const std::string head = input.compact_head(484);
  counting = false;
  EXPECT_EQ(head, nlohmann::json(text).dump().substr(0, 484));
  EXPECT_LT(most_held, std::int64_t{256} << 10) << "held " << most_held;
}

}  // namespace
}  // namespace runtime
