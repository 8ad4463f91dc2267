/*
 * Runs `--resume` on a session file the fixture writes, then compares the printed reports, the
 * exit status and the file itself. Commands given after the file name run in order on the same
 * loaded session, so a later report shows what an earlier command changed. /compact and /clear
 * --confirm also write the session back, which the tests confirm by loading the file again or by
 * its modification time.
 */
#include "cli/resume.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/session.hpp"
#include "support/files.hpp"
#include "tarvik_exe.hpp"

namespace tarvik {
namespace {

using runtime::ConversationMessage;

class ResumeExe : public testing_support::TarvikExeTest {
 protected:
  std::filesystem::path session_file() const { return workspace() / "session.json"; }

  // `count` messages alternating user and assistant; each assistant reply
  // records usage 10/5/2/1.
  void write_session(std::size_t count) {
    runtime::Session session;
    // An odd count ends on a user message with no reply: 3 gives two questions and one answer.
    for (std::size_t i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        session.messages.push_back(ConversationMessage::user_text("question " + std::to_string(i)));
      } else {
        ConversationMessage reply;
        reply.role = runtime::MessageRole::Assistant;
        reply.blocks.push_back(runtime::TextBlock{"answer " + std::to_string(i)});
        reply.usage = runtime::TokenUsage{10, 5, 2, 1};
        session.messages.push_back(reply);
      }
    }
    // A failed assertion here returns from this helper only; the calling test is marked failed but
    // carries on.
    ASSERT_TRUE(session.save_to_path(session_file()));
  }
  std::size_t saved_messages() { return runtime::Session::load_from_path(session_file())->messages.size(); }
};

TEST_F(ResumeExe, WithoutCommandsPrintsTheRestoreLine) {
  write_session(3);
  const auto result = tarvik({"--resume", "session.json"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "Restored session from session.json (3 messages).\n");
}

TEST_F(ResumeExe, StatusCompactCostReportInOrderAndSaveTheCompactedSession) {
  write_session(12);
  // The leading space in the last argument is deliberate: it must still be read as /cost.
  const auto result = tarvik({"--resume", "session.json", "/status", "/compact", " /cost"},
                             {{"TARVIK_PERMISSION_MODE", "read-only"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto& out = result.out;
  const auto status = out.find("Status\n  Model            restored-session\n  Permission mode  read-only\n"
                               "  Messages         12\n  Turns            6\n  Estimated tokens 0");
  // 12 messages less the 2 removed leaves 10, so the 11 kept include one that compaction added.
  const auto compact = out.find("Compact\n  Result           compacted\n  Messages removed 2\n  Messages kept    11\n");
  // Cost is counted after compaction: the removed pair held one of the six replies, so five
  // remain, 5 x 10 = 50 input tokens and 5 x 18 = 90 in total. Counted before, the total would be
  // 108.
  const auto cost = out.find("Cost\n  Input tokens     50\n  Output tokens    25\n  Cache create     10\n"
                             "  Cache read       5\n  Total tokens     90\n");
  EXPECT_NE(status, std::string::npos) << out;
  EXPECT_NE(compact, std::string::npos) << out;
  EXPECT_NE(cost, std::string::npos) << out;
  // A missing report gives npos, the largest position, which could satisfy these comparisons; the
  // checks above rule that out.
  EXPECT_LT(status, compact);
  EXPECT_LT(compact, cost);
  EXPECT_NE(out.find("Project root     unknown"), std::string::npos);
  EXPECT_EQ(saved_messages(), 11u);
}

TEST_F(ResumeExe, ShortSessionCompactIsSkippedButStillWritten) {
  write_session(4);
  // Backdating by an hour makes a rewrite visible however coarse the file system's clock is. The
  // time is then read back, since it may be stored rounded.
  std::filesystem::last_write_time(session_file(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before = std::filesystem::last_write_time(session_file());
  const auto result = tarvik({"--resume", "session.json", "/compact"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out,
            "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n"
            "  Messages kept    4\n");
  EXPECT_NE(std::filesystem::last_write_time(session_file()), before);
}

TEST_F(ResumeExe, ClearNeedsConfirmationThenEmptiesTheFile) {
  write_session(4);
  // The unconfirmed /clear only prints its notice and lets the later commands run. Two replies
  // were saved, so zeros from /cost show that it sees the emptied session.
  const auto result = tarvik({"--resume", "session.json", "/clear", "/clear --confirm", "/cost"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "clear: confirmation required; rerun with /clear --confirm\n"
            "Cleared resumed session file session.json.\n"
            "Cost\n  Input tokens     0\n  Output tokens    0\n  Cache create     0\n  Cache read       0\n"
            "  Total tokens     0\n");
  EXPECT_EQ(saved_messages(), 0u);
}

TEST_F(ResumeExe, ExportWritesTheTranscript) {
  write_session(2);
  const auto result = tarvik({"--resume", "session.json", "/export notes.txt"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto target = workspace() / "notes.txt";
  EXPECT_EQ(result.out, "Export\n  Result           wrote transcript\n  File             " + target.string() +
                            "\n  Messages         2\n");
  // Headings count from 1 while the fixture's texts count from 0, hence "2. assistant" above
  // "answer 1".
  EXPECT_EQ(support::read_file(target).value().value(),
            "# Conversation Export\n\n## 1. user\nquestion 0\n\n## 2. assistant\nanswer 1\n");
}

TEST_F(ResumeExe, Failures) {
  write_session(2);
  // `out` and `err` are expected beginnings, not whole outputs; one left empty checks nothing.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A file that can't be restored ends with 1, a refused command with 2. In the /context case
  // /version has already printed, so commands ahead of the refused one do run.
  const Case cases[] = {
      {"missing file", {"--resume", "gone.json"}, 1, "", "failed to restore session: "},
      {"context is refused", {"--resume", "session.json", "/version", "/context"}, 2, "Tarvik CLI\n",
       "unsupported resumed slash command\n"},
      {"command outside the table", {"--resume", "session.json", "/model"}, 2, "",
       "unsupported resumed slash command\n"},
      {"not a slash command", {"--resume", "session.json", "/"}, 2, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = tarvik(c.args);
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << result.err;
  }
}

}  // namespace
}  // namespace tarvik
